// Code page 949 conversions through UTF-16, named explicitly so that the system's ANSI
// code page never matters.
#include <windows.h>

#include "System.h"

namespace korv {
namespace sys {

namespace {
const UINT kKorean = 949;

std::string Convert(UINT from, UINT to, const std::string& input) {
    if (input.empty()) return std::string();
    int size = static_cast<int>(input.size());
    int wideLength = MultiByteToWideChar(from, 0, input.data(), size, nullptr, 0);
    if (wideLength <= 0) return std::string();
    std::wstring wide(static_cast<size_t>(wideLength), L'\0');
    MultiByteToWideChar(from, 0, input.data(), size, &wide[0], wideLength);
    int n = WideCharToMultiByte(to, 0, wide.data(), wideLength, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return std::string();
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(to, 0, wide.data(), wideLength, &out[0], n, nullptr, nullptr);
    return out;
}
}  // namespace

std::string Cp949ToUtf8(const std::string& cp949) { return Convert(kKorean, CP_UTF8, cp949); }
std::string Utf8ToCp949(const std::string& utf8) { return Convert(CP_UTF8, kKorean, utf8); }

}  // namespace sys
}  // namespace korv
