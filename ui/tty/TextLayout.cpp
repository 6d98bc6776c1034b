#include "TextLayout.h"

#include <langinfo.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cwchar>

#include "ShortText.h"
#include "System.h"
#include "TextCodec.h"

namespace korv {
namespace tty {

namespace {

bool LocaleIsUtf8() {
    const char* codeset = nl_langinfo(CODESET);
    return codeset && (std::strcmp(codeset, "UTF-8") == 0 || std::strcmp(codeset, "utf8") == 0);
}

// Code page 949 to the locale's character set; what it cannot hold becomes '?'.
std::string ToLocale(const std::string& cp949) {
    if (LocaleIsUtf8()) return sys::Cp949ToUtf8(cp949);
    return posix::ConvertText(cp949, nl_langinfo(CODESET), "CP949");
}

}  // namespace

std::wstring FromLocale(const std::string& text) {
    std::wstring out;
    std::mbstate_t state{};
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        wchar_t c;
        size_t n = std::mbrtowc(&c, p, left, &state);
        if (n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2)) {
            out += L'?';
            state = std::mbstate_t{};
            n = 1;
        } else if (n == 0) {
            n = 1;  // an embedded zero byte
            c = L'?';
            out += c;
        } else if (c == L'\t') {
            out += L' ';
        } else if (c != L'\n' && (c < 0x20 || ::wcwidth(c) < 0)) {
            out += L'?';
        } else {
            out += c;
        }
        p += n;
        left -= n;
    }
    return out;
}

std::wstring ToDisplay(const std::string& cp949) {
    // A terminal shows a few thousand characters at most; a longer text (a modem's record
    // can make one) is cut first, at a character's start, so its length costs nothing.
    size_t end = 0;
    while (end < cp949.size() && end < kMaxShownBytes) {
        end += static_cast<unsigned char>(cp949[end]) >= 0x81 && end + 1 < cp949.size() ? 2 : 1;
    }
    return FromLocale(ToLocale(cp949.substr(0, end)));
}

int CharWidth(wchar_t c) {
    int w = ::wcwidth(c);
    return w < 0 ? 1 : w;
}

int DisplayWidth(const std::wstring& text) {
    int width = 0;
    for (wchar_t c : text) width += CharWidth(c);
    return width;
}

std::wstring Clip(const std::wstring& text, int width) {
    int used = 0;
    size_t i = 0;
    for (; i < text.size(); ++i) {
        int w = CharWidth(text[i]);
        if (used + w > width) break;
        used += w;
    }
    return text.substr(0, i);
}

std::wstring Ellipsize(const std::wstring& text, int width) {
    if (DisplayWidth(text) <= width) return text;
    const std::wstring dots = FromLocale(kEllipsis);
    return Clip(text, width - DisplayWidth(dots)) + dots;
}

std::vector<std::wstring> BoxLines(const std::string& cp949, int width, size_t maxRows) {
    // One line more than the rows tells that the text does not fit.
    auto wrap = [&](const std::string& text) { return WrapText(ToDisplay(text), width, maxRows + 1); };
    std::vector<std::wstring> lines = wrap(cp949);
    size_t start = 0, size = 0;
    if (lines.size() > maxRows && FindPromptVersion(cp949, start, size) && size > 0) {
        auto fits = [&](size_t maxVersionBytes) {
            std::vector<std::wstring> shorter = wrap(ShortenPrompt(cp949, maxVersionBytes));
            if (shorter.size() > maxRows) return false;
            lines = std::move(shorter);
            return true;
        };
        // A byte takes at least half a column, so more than this never fits; from there
        // the longest version that fits is found by halving.
        size_t tooLong = std::min(size, 2 * static_cast<size_t>(std::max(width, 1)) * maxRows + 4);
        // `lines` keeps the last version that fitted, the longest so far.
        if ((tooLong >= size || !fits(tooLong)) && fits(0)) {
            size_t fitting = 0;
            while (tooLong - fitting > 1) {
                size_t middle = fitting + (tooLong - fitting) / 2;
                (fits(middle) ? fitting : tooLong) = middle;
            }
        }
    }
    if (lines.size() > maxRows) lines.resize(maxRows);
    return lines;
}

std::vector<std::wstring> WrapText(const std::wstring& text, int width, size_t maxLines) {
    // Indices into `text`, never copies of what is left, so that a long text wraps in
    // time proportional to its length.
    std::vector<std::wstring> lines;
    if (width < 1) width = 1;
    size_t start = 0;
    while (lines.size() < maxLines) {
        size_t end = text.find(L'\n', start);
        if (end == std::wstring::npos) end = text.size();
        for (size_t pos = start; lines.size() < maxLines;) {
            // The longest run from pos that fits.
            size_t fit = pos;
            for (int used = 0; fit < end && used + CharWidth(text[fit]) <= width; ++fit) {
                used += CharWidth(text[fit]);
            }
            if (fit == end) {
                lines.push_back(text.substr(pos, end - pos));
                break;
            }
            // Break after the last space that fits, unless the line starts with spaces only.
            size_t firstWord = pos;
            while (firstWord <= fit && text[firstWord] == L' ') ++firstWord;
            size_t space = std::wstring::npos;
            for (size_t i = fit + (text[fit] == L' ' ? 1 : 0); i-- > firstWord + 1;) {
                if (text[i] == L' ') {
                    space = i;
                    break;
                }
            }
            // A character wider than the whole line still goes on a line of its own.
            size_t cut = fit == pos ? pos + 1 : fit;
            size_t next = cut;
            if (space != std::wstring::npos) {
                cut = space;
                while (text[cut - 1] == L' ') --cut;
                next = space;
                while (next < end && text[next] == L' ') ++next;
            }
            lines.push_back(text.substr(pos, cut - pos));
            if (next >= end) break;
            pos = next;
        }
        if (end == text.size()) break;
        start = end + 1;
    }
    return lines;
}

}  // namespace tty
}  // namespace korv
