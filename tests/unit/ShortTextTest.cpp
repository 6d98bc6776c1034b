// Shortening texts for the screen: never inside a double-byte character, and a
// confirmation prompt keeps everything but the end of its VAN version.
#include <string>

#include <gtest/gtest.h>

#include "Messages.h"
#include "ShortText.h"
#include "System.h"

namespace korv {
namespace {

std::string Prompt(const std::string& name, const std::string& version) {
    return text::kPromptHead + name + text::kPromptMiddle + version + text::kPromptTail;
}

TEST(ShortText, PrefixesEndOnACharacterBoundary) {
    struct Case {
        const char* what;
        std::string text;
        size_t maxBytes;
        size_t length;
    };
    const Case cases[] = {
        {"ASCII", "abcdef", 4, 4},
        {"all of it", "abc", 10, 3},
        {"nothing", "abc", 0, 0},
        // "가" is B0 A1: a limit between its two bytes keeps neither.
        {"before a pair", "a\xB0\xA1", 2, 1},
        {"after a pair", "a\xB0\xA1", 3, 3},
        // A trail byte in the lead range: "가가" cut after three bytes keeps one character.
        {"trail like a lead", "\xB0\xA1\xB0\xA1", 3, 2},
        {"trail like a lead, odd start", "a\xB0\xA1\xB0\xA1", 4, 3},
        // The extension's trail bytes include letters: "\x81\x41" is one character.
        {"letter as trail", "\x81\x41" "b", 1, 0},
        {"lowercase trail", "\xC6\x61x", 1, 0},
        // A lead byte without a valid trail stands alone and may be kept alone.
        {"lone lead before space", "\x81 b", 1, 1},
        {"lone lead at the end", "ab\x81", 3, 3},
        {"0x80 and 0xFF are single bytes", "\x80\xFF" "a", 2, 2},
    };
    for (const Case& c : cases) EXPECT_EQ(Cp949Prefix(c.text, c.maxBytes), c.length) << c.what;
}

TEST(ShortText, ALongTextKeepsItsStartAndEndsWithAnEllipsis) {
    struct Case {
        std::string text;
        size_t maxBytes;
        std::string shown;
    };
    const Case cases[] = {
        {"V3.12", 10, "V3.12"},
        {"V3.12", 5, "V3.12"},
        {"V3.123", 5, "V3..."},
        {"abcdef", 3, "..."},
        {"abcdef", 0, "..."},
        {"", 0, ""},
        // "버전버전" (B9 F6 C0 FC twice) in 8 bytes: three bytes of room keep one syllable.
        {"\xB9\xF6\xC0\xFC\xB9\xF6\xC0\xFC!", 6, "\xB9\xF6..."},
        {"\xB9\xF6\xC0\xFC\xB9\xF6\xC0\xFC!", 7, "\xB9\xF6\xC0\xFC..."},
    };
    for (const Case& c : cases) EXPECT_EQ(ShortenText(c.text, c.maxBytes), c.shown) << c.text << " " << c.maxBytes;
}

TEST(ShortText, APromptShortensOnlyItsVersion) {
    const std::string question = sys::Utf8ToCp949("\n위 버전으로 모뎀 펌웨어 업데이트를 실행하시겠습니까?");
    const std::string head = sys::Utf8ToCp949("VAN사 명 : NICE , VAN 버전 : ");
    struct Case {
        const char* what;
        std::string version;
        size_t maxVersionBytes;
        std::string shownVersion;
    };
    const std::string korean = sys::Utf8ToCp949("버전");
    const Case cases[] = {
        {"a version that fits", "V3.12", 16, "V3.12"},
        {"an empty version", "", 0, ""},
        {"3000 characters", std::string(3000, 'V'), 64, std::string(61, 'V') + "..."},
        // Korean never loses half a syllable: 61 bytes of room keep 30 syllables.
        {"3000 syllables", [&] { std::string s; for (int i = 0; i < 1500; ++i) s += korean; return s; }(),
         64, [&] { std::string s; for (int i = 0; i < 15; ++i) s += korean; return s; }() + "..."},
        // A version that repeats the prompt's own pieces is still only the version.
        {"pieces inside the version", text::kPromptMiddle + std::string(40, 'x') + text::kPromptTail, 20,
         text::kPromptMiddle + std::string("xxx...")},
    };
    for (const Case& c : cases) {
        std::string shown = ShortenPrompt(Prompt("NICE", c.version), c.maxVersionBytes);
        EXPECT_EQ(shown, head + c.shownVersion + question) << c.what;
        EXPECT_EQ(sys::Utf8ToCp949(sys::Cp949ToUtf8(shown)), shown) << c.what;
    }
}

TEST(ShortText, OtherTextsAreLeftAsTheyAre) {
    const std::string longText(3000, 'V');
    const std::string texts[] = {
        longText,
        LoadMessage(IDS_UPDATE_DONE) + longText,
        // Head and tail without the middle, or the pieces in another order.
        text::kPromptHead + longText + text::kPromptTail,
        text::kPromptMiddle + longText + text::kPromptHead + text::kPromptTail,
        Prompt("NICE", longText) + "x",
    };
    for (const std::string& text : texts) EXPECT_EQ(ShortenPrompt(text, 10), text);
    size_t start = 0, size = 0;
    EXPECT_FALSE(FindPromptVersion(text::kPromptHead + std::string(text::kPromptTail), start, size));
    ASSERT_TRUE(FindPromptVersion(Prompt("SMARTRO", "V1"), start, size));
    EXPECT_EQ(Prompt("SMARTRO", "V1").substr(start, size), "V1");
}

}  // namespace
}  // namespace korv
