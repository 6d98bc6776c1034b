// Code page 949 conversions through iconv ("CP949": "EUC-KR" would lose the extended pairs).
#include <iconv.h>

#include <cerrno>

#include "System.h"
#include "TextCodec.h"

namespace korv {
namespace posix {

namespace {
// A code page 949 pair: lead byte 81-FE, then a letter or 81-FE.
bool IsCp949Pair(const char* p, size_t left) {
    auto lead = static_cast<unsigned char>(p[0]);
    // The length is tested before the second byte is read, so a lone lead byte at the end of the
    // text is no pair.
    if (left < 2 || lead < 0x81 || lead == 0xFF) return false;
    auto trail = static_cast<unsigned char>(p[1]);
    return (trail >= 0x41 && trail <= 0x5A) || (trail >= 0x61 && trail <= 0x7A) ||
           (trail >= 0x81 && trail <= 0xFE);
}
}  // namespace

std::string ConvertText(const std::string& text, const char* to, const char* from) {
    iconv_t cd = iconv_open(to, from);
    // Without a converter for these two character sets the text comes back unchanged.
    if (cd == reinterpret_cast<iconv_t>(-1)) return text;
    const bool fromCp949 = std::string(from) == "CP949";
    std::string out;
    char* in = const_cast<char*>(text.data());
    size_t inLeft = text.size();
    char buffer[1024];
    // Each round fills the buffer at most once. E2BIG only means that it is full: iconv has moved
    // `in` and `inLeft` on, and the next round continues there.
    while (inLeft > 0) {
        char* outPtr = buffer;
        size_t outLeft = sizeof buffer;
        size_t r = iconv(cd, &in, &inLeft, &outPtr, &outLeft);
        out.append(buffer, static_cast<size_t>(outPtr - buffer));
        if (r == static_cast<size_t>(-1) && errno != E2BIG) {
            // From code page 949, C9 A1 is skipped whole for one '?', but of 81 20 only the 81
            // goes and the space is converted next. A pair needs two bytes left, so `inLeft`
            // cannot wrap.
            size_t skip = fromCp949 && IsCp949Pair(in, inLeft) ? 2 : 1;
            out += '?';
            in += skip;
            inLeft -= skip;
        }
    }
    iconv_close(cd);
    return out;
}

}  // namespace posix

namespace sys {

std::string Cp949ToUtf8(const std::string& cp949) { return posix::ConvertText(cp949, "UTF-8", "CP949"); }
std::string Utf8ToCp949(const std::string& utf8) { return posix::ConvertText(utf8, "CP949", "UTF-8"); }

}  // namespace sys
}  // namespace korv
