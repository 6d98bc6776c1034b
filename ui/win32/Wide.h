// Text at the edge of the Windows front end: the engine's code page 949 bytes to and
// from the UTF-16 the window functions take, never through the system's ANSI code page.
#pragma once

#include <cstddef>
#include <string>

#include "TextCodec.h"  // FromCp949, ToCp949

namespace korv {
namespace win {

// What a window shows of a text: its first kMaxShownBytes bytes (and the rest of a
// character cut there), ten times the longest text of the catalogue. A message box of
// more outgrows the screen, and the system lays out a text of megabytes (a modem's
// record can make one) for minutes.
constexpr size_t kMaxShownBytes = 1024;
std::wstring ShownFromCp949(const std::string& cp949);

}  // namespace win
}  // namespace korv
