// Code page 949 conversions through UTF-16 (TextCodec.h).
#include <windows.h>

#include "System.h"
#include "TextCodec.h"

namespace korv {

namespace {
const UINT kKorean = 949;

// The first call only measures and the second fills the string. The length is passed explicitly,
// so zeros inside the text survive and no terminator is added. Empty input returns early because
// the API rejects a length of zero.
std::wstring ToWide(UINT from, const std::string& input) {
    if (input.empty()) return std::wstring();
    int size = static_cast<int>(input.size());
    int n = MultiByteToWideChar(from, 0, input.data(), size, nullptr, 0);
    if (n <= 0) return std::wstring();
    std::wstring wide(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(from, 0, input.data(), size, &wide[0], n);
    return wide;
}

// Mirrors ToWide. With flags of 0, a character that code page 949 lacks is replaced, not reported,
// so a round trip can lose text.
std::string FromWide(UINT to, const std::wstring& wide) {
    if (wide.empty()) return std::string();
    int size = static_cast<int>(wide.size());
    int n = WideCharToMultiByte(to, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return std::string();
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(to, 0, wide.data(), size, &out[0], n, nullptr, nullptr);
    return out;
}
}  // namespace

namespace win {

std::wstring FromCp949(const std::string& cp949) { return ToWide(kKorean, cp949); }
std::string ToCp949(const std::wstring& wide) { return FromWide(kKorean, wide); }

}  // namespace win

namespace sys {

// Goes through UTF-16, so lengths change: 가 is two bytes in code page 949, one UTF-16 unit and
// three bytes in UTF-8.
std::string Cp949ToUtf8(const std::string& cp949) { return FromWide(CP_UTF8, win::FromCp949(cp949)); }
std::string Utf8ToCp949(const std::string& utf8) { return win::ToCp949(ToWide(CP_UTF8, utf8)); }

}  // namespace sys
}  // namespace korv
