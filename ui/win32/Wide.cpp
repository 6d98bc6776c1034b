/*
 * Cuts text for display on a character boundary before widening it.
 */
#include "Wide.h"

namespace korv {
namespace win {

std::wstring ShownFromCp949(const std::string& cp949) {
    size_t end = 0;
    while (end < cp949.size() && end < kMaxShownBytes) {
        // A pair starting at offset 1023 is kept whole, giving 1025 bytes.
        end += static_cast<unsigned char>(cp949[end]) >= 0x81 && end + 1 < cp949.size() ? 2 : 1;
    }
    return FromCp949(cp949.substr(0, end));
}

}  // namespace win
}  // namespace korv
