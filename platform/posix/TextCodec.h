// Text conversion between character sets through iconv.
#pragma once

#include <string>

namespace korv {
namespace posix {

// What the target cannot hold, or what is not valid in the source, becomes '?' (one for
// each character: an unknown code page 949 pair is one character).
std::string ConvertText(const std::string& text, const char* to, const char* from);

}  // namespace posix
}  // namespace korv
