// Code page 949 conversions through iconv ("CP949": "EUC-KR" would lose the extended pairs).
#include <iconv.h>

#include <cerrno>

#include "System.h"

namespace korv {
namespace sys {

namespace {
std::string Convert(const char* to, const char* from, const std::string& input) {
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return input;
    std::string out;
    char* in = const_cast<char*>(input.data());
    size_t inLeft = input.size();
    char buffer[1024];
    while (inLeft > 0) {
        char* outPtr = buffer;
        size_t outLeft = sizeof buffer;
        size_t r = iconv(cd, &in, &inLeft, &outPtr, &outLeft);
        out.append(buffer, static_cast<size_t>(outPtr - buffer));
        if (r == static_cast<size_t>(-1) && errno != E2BIG) {
            // A byte that the code page cannot hold shows as "?".
            out += '?';
            ++in;
            --inLeft;
        }
    }
    iconv_close(cd);
    return out;
}
}  // namespace

std::string Cp949ToUtf8(const std::string& cp949) { return Convert("UTF-8", "CP949", cp949); }
std::string Utf8ToCp949(const std::string& utf8) { return Convert("CP949", "UTF-8", utf8); }

}  // namespace sys
}  // namespace korv
