// The catalogue holds the system's texts as code page 949 bytes.
#include <gtest/gtest.h>

#include "Messages.h"
#include "System.h"

namespace korv {
namespace {

TEST(Catalogue, TextsAreTheCp949FormOfTheKoreanTexts) {
    const std::vector<std::pair<int, const char*>> table = {
        {IDS_UPDATING, "\n모뎀의 펌웨어를 업데이트 중입니다.\n잠시만 기다려 주십시요."},
        {IDS_EXTRACT_FAILED, "압축을 풀 수 없습니다!"},
        {IDS_WRONG_MODEL, "Sella Line용 모뎀이 아닙니다!\n\n 모델명을 확인하세요."},
        {IDS_MODEM_UNREACHABLE, "모뎀에 연결할 수 없습니다.\n\n모뎀과의 랜(케이블)연결을 확인후 다시 시도 하십시오!"},
        {IDS_PC_NETWORK_ERROR, "PC의 네크워크 설정 오류입니다.\n\n재설정후 다시 시도 하십시오!"},
        {IDS_FILE_NOT_FOUND, "파일을 찾지 못했습니다!"},
        {IDS_NO_MODEM_VERSION, "모뎀 버전을 확인할 수 없습니다."},
        {IDS_NOT_UPDATABLE, "업데이트 할 수 없는 모뎀입니다."},
        {IDS_UPDATE_DONE, "펌웨어 업데이트를 완료했습니다.\n모뎀의 전원스위치를 껐다가 다시 켜세요!"},
        {IDS_CHANGE_FAILED, "변경 실패!\n펌웨어 업데이트 유틸리티를 다시 실행해 주십시요!"},
        {IDS_NETWORK_SETUP,
         "\nPC의 랜카드 주소는 192.168.1.2\n\n게이트웨이는 192.168.1.1\n\n서브넷 마스크는 255.255.255.0 으로\n\n설정되어 있어야 합니다."},
        {IDS_CONNECTING, "\n모뎀 연결 중입니다....기다려 주세요...."},
    };
    for (const auto& [id, utf8] : table) EXPECT_EQ(LoadMessage(id), sys::Utf8ToCp949(utf8)) << "message " << id;
    EXPECT_EQ(LoadMessage(0), "");
    EXPECT_EQ(LoadMessage(13), "");

    const std::vector<std::pair<const char*, const char*>> inlineTexts = {
        {text::kPackageMissing, "펌웨어 업데이트에 필요한 파일을 찾을수 없습니다."},
        {text::kPromptHead, "VAN사 명 : "},
        {text::kPromptMiddle, " , VAN 버전 : "},
        {text::kPromptTail, "\n위 버전으로 모뎀 펌웨어 업데이트를 실행하시겠습니까?"},
        {text::kWordOperation, "작업"},
        {text::kWordServer, "서버"},
    };
    for (const auto& [bytes, utf8] : inlineTexts) EXPECT_EQ(std::string(bytes), sys::Utf8ToCp949(utf8));
    EXPECT_EQ(std::string(text::kLoginNetworkSettings), LoadMessage(IDS_PC_NETWORK_ERROR));
    EXPECT_EQ(std::string(text::kLoginModemUnreachable), LoadMessage(IDS_MODEM_UNREACHABLE));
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
