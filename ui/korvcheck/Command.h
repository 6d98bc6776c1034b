// korvcheck's command line, the same in both builds: `korvcheck [--json] [PACKAGE]`.
#pragma once

#include <string>
#include <vector>

namespace korv {
namespace check {

extern const char kUsage[];

struct Arguments {
    bool json = false;
    bool help = false;
    std::string package;  // empty: look at the modem alone
};

// False with one line saying why for an unknown option or a second package.
bool ParseArguments(const std::vector<std::string>& args, Arguments& out, std::string& error);

// The package's file name: what follows the last of `separators` in `path`.
std::string FileName(const std::string& path, const char* separators);

}  // namespace check
}  // namespace korv
