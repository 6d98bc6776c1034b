#include "Wide.h"

#include <windows.h>

namespace korv {
namespace win {

namespace {
const UINT kKorean = 949;
}

std::wstring FromCp949(const std::string& cp949) {
    if (cp949.empty()) return std::wstring();
    int size = static_cast<int>(cp949.size());
    int n = MultiByteToWideChar(kKorean, 0, cp949.data(), size, nullptr, 0);
    if (n <= 0) return std::wstring();
    std::wstring wide(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(kKorean, 0, cp949.data(), size, &wide[0], n);
    return wide;
}

std::wstring ShownFromCp949(const std::string& cp949) {
    size_t end = 0;
    while (end < cp949.size() && end < kMaxShownBytes) {
        end += static_cast<unsigned char>(cp949[end]) >= 0x81 && end + 1 < cp949.size() ? 2 : 1;
    }
    return FromCp949(cp949.substr(0, end));
}

std::string ToCp949(const std::wstring& wide) {
    if (wide.empty()) return std::string();
    int size = static_cast<int>(wide.size());
    int n = WideCharToMultiByte(kKorean, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return std::string();
    std::string bytes(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(kKorean, 0, wide.data(), size, &bytes[0], n, nullptr, nullptr);
    return bytes;
}

}  // namespace win
}  // namespace korv
