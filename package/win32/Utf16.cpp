/*
 * Converts text between UTF-8 and UTF-16 by calling the Windows converter twice, first to measure
 * and then to fill a string of that size.
 */
#include "Utf16.h"

#include <windows.h>

namespace korv {
namespace pack {

std::wstring Wide(const std::string& utf8) {
    // MultiByteToWideChar treats a length of zero as an error, so empty text is answered here.
    if (utf8.empty()) return L"";
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0) MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), &out[0], n);
    return out;
}

std::string Utf8(const std::wstring& wide) {
    if (wide.empty()) return "";
    // The explicit length keeps embedded nulls and counts no terminator.
    const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
    if (n > 0) WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), &out[0], n, nullptr, nullptr);
    return out;
}

std::string Reason(unsigned long code) { return "Windows error " + std::to_string(code); }

}  // namespace pack
}  // namespace korv
