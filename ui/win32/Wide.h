// Text at the edge of the Windows front end: the engine's code page 949 bytes to and
// from the UTF-16 the window functions take, never through the system's ANSI code page.
#pragma once

#include <string>

namespace korv {
namespace win {

std::wstring FromCp949(const std::string& cp949);
std::string ToCp949(const std::wstring& wide);

}  // namespace win
}  // namespace korv
