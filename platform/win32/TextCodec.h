// Code page 949 to and from the UTF-16 of the Windows functions, named explicitly so that
// the system's ANSI code page never matters: the one converter of the Windows build.
#pragma once

#include <string>

namespace korv {
namespace win {

std::wstring FromCp949(const std::string& cp949);
std::string ToCp949(const std::wstring& wide);

}  // namespace win
}  // namespace korv
