#include "ShortText.h"

#include <algorithm>
#include <cstring>

#include "Messages.h"

namespace korv {

const char kEllipsis[] = "...";

namespace {

// What a secret shows as.
const char kMask[] = "****";
// Stands for each byte of a hidden secret.
constexpr char kHidden = '\x01';

bool IsLeadByte(unsigned char c) { return c >= 0x81 && c <= 0xFE; }

bool IsTrailByte(unsigned char c) {
    return (c >= 0x41 && c <= 0x5A) || (c >= 0x61 && c <= 0x7A) || (c >= 0x81 && c <= 0xFE);
}

bool EndsWith(const std::string& text, const char* tail) {
    size_t n = std::strlen(tail);
    return text.size() >= n && text.compare(text.size() - n, n, tail) == 0;
}

size_t Prefix(const char* text, size_t size, size_t maxBytes) {
    // A trail byte can look like a lead byte, so characters are only found from the start.
    size_t end = 0;
    while (end < size) {
        size_t next = end + 1;
        if (IsLeadByte(static_cast<unsigned char>(text[end])) && next < size &&
            IsTrailByte(static_cast<unsigned char>(text[next]))) {
            ++next;
        }
        if (next > maxBytes) break;
        end = next;
    }
    return end;
}

// The start of `size` bytes at `text` and "...", at most maxBytes in all; the caller
// has found them too long.
std::string Shortened(const char* text, size_t size, size_t maxBytes) {
    size_t room = maxBytes > std::strlen(kEllipsis) ? maxBytes - std::strlen(kEllipsis) : 0;
    return std::string(text, Prefix(text, size, room)) + kEllipsis;
}

}  // namespace

size_t Cp949Prefix(const std::string& text, size_t maxBytes) {
    return Prefix(text.data(), text.size(), maxBytes);
}

// Every occurrence of each secret, the longest first, replaced by what `cover` makes of it.
template <typename Cover>
std::string Covered(std::string text, std::vector<std::string> secrets, Cover cover) {
    std::sort(secrets.begin(), secrets.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    for (const std::string& secret : secrets) {
        if (secret.empty()) continue;
        const std::string covering = cover(secret);
        for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + covering.size())) {
            text.replace(at, secret.size(), covering);
        }
    }
    return text;
}

std::string MaskSecrets(std::string text, std::vector<std::string> secrets) {
    return Covered(std::move(text), std::move(secrets), [](const std::string&) { return std::string(kMask); });
}

std::string HideSecrets(std::string text, std::vector<std::string> secrets) {
    return Covered(std::move(text), std::move(secrets),
                   [](const std::string& secret) { return std::string(secret.size(), kHidden); });
}

std::string ShowHidden(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != kHidden) {
            out += text[i];
        } else if (i == 0 || text[i - 1] != kHidden) {
            out += kMask;
        }
    }
    return out;
}

std::string ShortenText(const std::string& text, size_t maxBytes) {
    return text.size() <= maxBytes ? text : Shortened(text.data(), text.size(), maxBytes);
}

bool FindPromptVersion(const std::string& text, size_t& start, size_t& size) {
    size_t head = std::strlen(text::kPromptHead);
    size_t tail = std::strlen(text::kPromptTail);
    if (text.compare(0, head, text::kPromptHead) != 0 || !EndsWith(text, text::kPromptTail)) return false;
    // The name is the package's file title and comes first: the first middle after the
    // head ends it, whatever the version (read from the modem) holds.
    size_t middle = text.find(text::kPromptMiddle, head);
    size_t versionStart = middle == std::string::npos ? middle : middle + std::strlen(text::kPromptMiddle);
    if (versionStart == std::string::npos || versionStart + tail > text.size()) return false;
    start = versionStart;
    size = text.size() - tail - versionStart;
    return true;
}

std::string ShortenPrompt(const std::string& text, size_t maxVersionBytes) {
    size_t start = 0, size = 0;
    if (!FindPromptVersion(text, start, size) || size <= maxVersionBytes) return text;
    // The version can run for megabytes: only what is kept is copied.
    return text.substr(0, start) + Shortened(text.data() + start, size, maxVersionBytes) +
           text.substr(start + size);
}

}  // namespace korv
