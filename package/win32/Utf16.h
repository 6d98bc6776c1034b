// UTF-8, the package library's names, to and from the UTF-16 of Windows' wide calls.
#pragma once

#include <string>

namespace korv {
namespace pack {

std::wstring Wide(const std::string& utf8);
std::string Utf8(const std::wstring& wide);
// A Windows error code as a reason in a message.
std::string Reason(unsigned long code);

}  // namespace pack
}  // namespace korv
