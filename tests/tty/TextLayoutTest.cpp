// Layout of the engine's Korean texts on a character terminal.
#include <clocale>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "AppName.h"
#include "TextLayout.h"

namespace korv {
namespace tty {
namespace {

class Utf8Locale : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NE(std::setlocale(LC_ALL, "C.UTF-8"), nullptr); }
    void TearDown() override { std::setlocale(LC_ALL, "C"); }
};

TEST_F(Utf8Locale, Cp949TextsBecomeWideCharactersOfTheirWidth) {
    // "VAN사 명 :" as the dialog's label holds it.
    std::wstring label = ToDisplay("VAN\xBB\xE7 \xB8\xED :");
    EXPECT_EQ(label, L"VAN\uC0AC \uBA85 :");
    EXPECT_EQ(DisplayWidth(label), 10);
    // A control character, a byte that is no CP949 character, and a tab.
    EXPECT_EQ(ToDisplay("a\x01" "b\xFF" "c\td\n"), L"a?b?c d\n");
}

TEST(TextLayout, KoreanThatTheLocaleCannotShowBecomesQuestionMarks) {
    std::setlocale(LC_ALL, "C");
    std::wstring shown = ToDisplay("OK \xB8\xF0\xB5\xA9");  // "OK 모뎀"
    EXPECT_EQ(shown.substr(0, 3), L"OK ");
    EXPECT_EQ(shown.find_first_not_of(L'?', 3), std::wstring::npos);
    EXPECT_FALSE(shown.empty() || shown.size() == 3);
}

TEST_F(Utf8Locale, WrapsAtSpacesWithinTheWidth) {
    struct Case {
        std::wstring text;
        int width;
        std::vector<std::wstring> lines;
    };
    const Case cases[] = {
        {L"", 10, {L""}},
        // Line feeds, leading empty lines and an empty line between two lines stay.
        {L"\nab\n\ncd", 10, {L"", L"ab", L"", L"cd"}},
        // The spaces at a break are dropped; a leading space of a line is kept.
        {L"ab  cd ef", 5, {L"ab", L"cd ef"}},
        {L" \uBAA8\uB378\uBA85\uC744 \uD655\uC778", 10, {L" \uBAA8\uB378\uBA85\uC744", L"\uD655\uC778"}},
        // A break right after the last character that fits.
        {L"abcde fgh", 5, {L"abcde", L"fgh"}},
        // Korean takes two columns: four syllables need eight.
        {L"\uAC00\uB098 \uB2E4\uB77C\uB9C8\uBC14", 7, {L"\uAC00\uB098", L"\uB2E4\uB77C\uB9C8", L"\uBC14"}},
        // A word wider than the line is broken between characters, never inside one.
        {L"\uAC00\uB098\uB2E4", 5, {L"\uAC00\uB098", L"\uB2E4"}},
        {L"\uAC00\uB098", 1, {L"\uAC00", L"\uB098"}},
        {L"ab   ", 3, {L"ab"}},
    };
    for (const Case& c : cases) {
        std::vector<std::wstring> lines = WrapText(c.text, c.width);
        EXPECT_EQ(lines, c.lines) << "width " << c.width;
    }
}

TEST_F(Utf8Locale, LongTextsWrapInOnePassAndOnlyAsFarAsAsked) {
    // A modem's record can make a text of megabytes: one long word, or long runs of blanks.
    std::vector<std::wstring> lines = WrapText(std::wstring(10000000, L'V'), 50);
    ASSERT_EQ(lines.size(), 200000u);
    EXPECT_EQ(lines.back(), std::wstring(50, L'V'));
    lines = WrapText(L"a" + std::wstring(5000000, L' ') + L"b", 10);
    EXPECT_EQ(lines, (std::vector<std::wstring>{L"a", L"b"}));
    lines = WrapText(std::wstring(5000000, L' ') + L"b", 10, 3);
    EXPECT_EQ(lines, std::vector<std::wstring>(3, std::wstring(10, L' ')));
    EXPECT_EQ(WrapText(L"ab cd\nef", 2, 2), (std::vector<std::wstring>{L"ab", L"cd"}));
    EXPECT_TRUE(WrapText(L"ab", 2, 0).empty());
}

TEST_F(Utf8Locale, OnlyWhatATerminalCanShowIsConverted) {
    EXPECT_EQ(ToDisplay(std::string(10 << 20, 'V')), std::wstring(kMaxShownBytes, L'V'));
    // A double-byte character across the limit is kept whole: "모" after the limit's last byte.
    std::wstring shown = ToDisplay(std::string(kMaxShownBytes - 1, 'a') + "\xB8\xF0tail");
    EXPECT_EQ(shown.size(), kMaxShownBytes);
    EXPECT_EQ(shown.back(), L'\uBAA8');
}

TEST_F(Utf8Locale, EveryCatalogueLineFitsTheStatusField) {
    // Message 11 as the status field shows it before OK: eight lines of at most 34 columns.
    std::wstring text = ToDisplay(
        "\nPC\xC0\xC7 \xB7\xA3\xC4\xAB\xB5\xE5 \xC1\xD6\xBC\xD2\xB4\xC2 192.168.1.2\n\n"
        "\xB0\xD4\xC0\xCC\xC6\xAE\xBF\xFE\xC0\xCC\xB4\xC2 192.168.1.1\n\n"
        "\xBC\xAD\xBA\xEA\xB3\xDD \xB8\xB6\xBD\xBA\xC5\xA9\xB4\xC2 255.255.255.0 \xC0\xB8\xB7\xCE\n\n"
        "\xBC\xB3\xC1\xA4\xB5\xC7\xBE\xEE \xC0\xD6\xBE\xEE\xBE\xDF \xC7\xD5\xB4\xCF\xB4\xD9.");
    std::vector<std::wstring> lines = WrapText(text, 34);
    ASSERT_EQ(lines.size(), 8u);
    for (const std::wstring& line : lines) EXPECT_LE(DisplayWidth(line), 34);
    EXPECT_EQ(lines[1], L"PC\uC758 \uB79C\uCE74\uB4DC \uC8FC\uC18C\uB294 192.168.1.2");
}

TEST_F(Utf8Locale, AFieldShowsTheStartOfWhatDoesNotFitAndAnEllipsis) {
    const std::pair<std::wstring, std::wstring> cases[] = {
        {L"V2.31", L"V2.31"},
        {std::wstring(19, L'V'), std::wstring(19, L'V')},
        {std::wstring(3000, L'V'), std::wstring(16, L'V') + L"..."},
        // Ten syllables take 20 columns: eight columns hold four, never half of one.
        {std::wstring(10, L'\uAC00'), std::wstring(8, L'\uAC00') + L"..."},
        {L"a" + std::wstring(10, L'\uAC00'), L"a" + std::wstring(7, L'\uAC00') + L"..."},
    };
    for (const auto& c : cases) EXPECT_EQ(Ellipsize(c.first, 19), c.second) << c.first.size();
}

// The confirmation prompt as the engine builds it, for the VAN name NICE.
std::string Prompt(const std::string& version) {
    return "VAN\xBB\xE7 \xB8\xED : NICE , VAN \xB9\xF6\xC0\xFC : " + version +
           "\n\xC0\xA7 \xB9\xF6\xC0\xFC\xC0\xB8\xB7\xCE \xB8\xF0\xB5\xA9 \xC6\xDF\xBF\xFE\xBE\xEE "
           "\xBE\xF7\xB5\xA5\xC0\xCC\xC6\xAE\xB8\xA6 \xBD\xC7\xC7\xE0\xC7\xCF\xBD\xC3\xB0\xDA\xBD\xC0\xB4\xCF\xB1\xEE?";
}
const std::wstring kHeadLine = L"VAN\uC0AC \uBA85 : NICE , VAN \uBC84\uC804 :";  // 28 columns
const std::wstring kQuestion =
    L"\uC704 \uBC84\uC804\uC73C\uB85C \uBAA8\uB380 \uD38C\uC6E8\uC5B4 "
    L"\uC5C5\uB370\uC774\uD2B8\uB97C \uC2E4\uD589\uD558\uC2DC\uACA0\uC2B5\uB2C8\uAE4C?";

TEST_F(Utf8Locale, APromptThatDoesNotFitShortensOnlyItsVersion) {
    // An 80x24 terminal's box: 60 columns, 20 rows. The head, 18 rows of version and the
    // question: as much of the version as the rows hold, and "...".
    std::vector<std::wstring> lines = BoxLines(Prompt(std::string(3000, 'V')), 60, 20);
    std::vector<std::wstring> expected{kHeadLine};
    for (int i = 0; i < 17; ++i) expected.push_back(std::wstring(60, L'V'));
    expected.push_back(std::wstring(57, L'V') + L"...");
    expected.push_back(kQuestion);
    EXPECT_EQ(lines, expected);

    // Korean: whole syllables only, the question still on the last row.
    std::string korean;
    for (int i = 0; i < 3000; ++i) korean += "\xB9\xF6";  // "버"
    lines = BoxLines(Prompt(korean), 60, 20);
    ASSERT_EQ(lines.size(), 20u);
    EXPECT_EQ(lines.front(), kHeadLine);
    EXPECT_EQ(lines[18], std::wstring(28, L'\uBC84') + L"...");
    EXPECT_EQ(lines.back(), kQuestion);

    // Two rows: the version shares the head's row.
    lines = BoxLines(Prompt(std::string(3000, 'V')), 60, 2);
    EXPECT_EQ(lines, (std::vector<std::wstring>{kHeadLine + L" " + std::wstring(28, L'V') + L"...", kQuestion}));
}

TEST_F(Utf8Locale, OtherBoxTextsAreWrappedAsTheyAre) {
    // A prompt that fits, any other text that does not (its first rows), and a prompt
    // with fewer rows than its fixed words need.
    EXPECT_EQ(BoxLines(Prompt("V2.31"), 60, 20),
              (std::vector<std::wstring>{kHeadLine + L" V2.31", kQuestion}));
    EXPECT_EQ(BoxLines(std::string(3000, 'V'), 60, 20), std::vector<std::wstring>(20, std::wstring(60, L'V')));
    EXPECT_EQ(BoxLines(Prompt(std::string(3000, 'V')), 60, 1), std::vector<std::wstring>{kHeadLine});
}

TEST(AppName, IsTheExecutablesFileNameWithoutFolderOrExtension) {
    const std::pair<const char*, const char*> cases[] = {
        {"/opt/korv/KorvUpdate", "KorvUpdate"},
        {"/opt/korv/KorvUpdate.exe", "KorvUpdate"},
        {"./Update.v2.bin", "Update.v2"},
        {"KorvUpdate", "KorvUpdate"},
        {"/tmp/.hidden", ".hidden"},
        {"/opt/korv/KorvUpdate (deleted)", "KorvUpdate"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(AppNameFromPath(c.first), c.second) << c.first;
}

}  // namespace
}  // namespace tty
}  // namespace korv
