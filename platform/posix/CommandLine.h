#pragma once

#include <string>
#include <vector>

namespace korv {
namespace posix {

// Splits a command line the way a Windows C runtime builds argv from it, so a program
// started here sees the arguments it would see there.
std::vector<std::string> SplitCommandLine(const std::string& commandLine);

}  // namespace posix
}  // namespace korv
