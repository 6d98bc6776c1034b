// The catalogue holds the system's texts as code page 949 bytes.
#include <gtest/gtest.h>

#include <iterator>

#include "Messages.h"
#include "MessagesUtf8.h"
#include "System.h"

namespace korv {
namespace {

TEST(Catalogue, TextsAreTheCp949FormOfTheKoreanTexts) {
    // The catalogue's UTF-8 texts (messages/catalogue.toml), through the program's own converter.
    for (const auto& [id, utf8] : catalogue::kMessages) EXPECT_EQ(LoadMessage(id), sys::Utf8ToCp949(utf8)) << "message " << id;
    EXPECT_EQ(std::size(catalogue::kMessages), static_cast<size_t>(KORV_MESSAGE_COUNT));
    EXPECT_EQ(LoadMessage(0), "");
    EXPECT_EQ(LoadMessage(KORV_MESSAGE_COUNT + 1), "");

    for (const auto& [name, bytes, utf8] : catalogue::kTexts) EXPECT_EQ(std::string(bytes), sys::Utf8ToCp949(utf8)) << name;
    EXPECT_EQ(std::string(text::kLoginNetworkSettings), LoadMessage(IDS_PC_NETWORK_ERROR));
    EXPECT_EQ(std::string(text::kLoginModemUnreachable), LoadMessage(IDS_MODEM_UNREACHABLE));
    // The system's words that a login error starts with, whatever the catalogue says.
    EXPECT_EQ(std::string(text::kWordOperation), "\xC0\xDB\xBE\xF7");
    EXPECT_EQ(std::string(text::kWordServer), "\xBC\xAD\xB9\xF6");
}

TEST(Catalogue, ConversionKeepsExtendedPairs) {
    // 0x81 0x41 is a code page 949 extension that EUC-KR would misread.
    EXPECT_EQ(sys::Cp949ToUtf8("\x81\x41"), "갂");
    EXPECT_EQ(sys::Utf8ToCp949("갂"), "\x81\x41");
}

}  // namespace
}  // namespace korv
