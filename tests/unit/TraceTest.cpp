// The diagnostic trace never holds the user name or the password, wherever they show up.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "DialogView.h"
#include "FakeMachine.h"
#include "Trace.h"
#include "resource.h"

namespace korv {
namespace {

TEST(Trace, MasksUserAndPasswordWhereverTheyOccur) {
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    trace::Open(file, [](const std::string& s) { return s; });
    trace::SetSecrets({"adsl", "pa\"ss\\x", ""});

    trace::Ftp("PASS pa\"ss\\x", "230 User adsl logged in");
    trace::Process("/tmp/adsl/NICE.exe", " /Q");
    fake::Log log;
    fake::View inner(log);
    TracingView view(inner);
    view.ShowMessageBox("530 Login incorrect for adsl/pa\"ss\\x", kMbOk, 0);
    view.SetItemText(IDC_VAN_VERSION, "adsladsl");

    std::fflush(file);
    std::rewind(file);
    std::string text;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, n);
    trace::SetSecrets({});
    trace::Close();

    EXPECT_EQ(text.find("adsl"), std::string::npos) << text;
    EXPECT_EQ(text.find("pa\\\"ss"), std::string::npos) << text;
    EXPECT_NE(text.find("\"PASS ****\""), std::string::npos) << text;
    EXPECT_NE(text.find("230 User **** logged in"), std::string::npos) << text;
    EXPECT_NE(text.find("/tmp/****/NICE.exe"), std::string::npos) << text;
    EXPECT_NE(text.find("incorrect for ****/****"), std::string::npos) << text;
    EXPECT_NE(text.find("\"********\""), std::string::npos) << text;
    // What the user sees is the modem's text, unmasked.
    ASSERT_EQ(inner.boxes.size(), 1u);
    EXPECT_EQ(inner.boxes[0].text, "530 Login incorrect for adsl/pa\"ss\\x");
}

// Whatever bytes reach the trace or korvcheck's JSON (a manifest's line, a modem's reply),
// the JSON string is strict UTF-8: each byte that is not part of a well-formed sequence
// is escaped on its own.
TEST(Trace, QuotesOnlyWellFormedUtf8) {
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"ASCII and escapes", "a\"b\\c\n\r\x01", "\"a\\\"b\\\\c\\n\\r\\u0001\""},
        {"two, three and four bytes", "\xc3\xa9\xea\xb0\x80\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf",
         "\"\xc3\xa9\xea\xb0\x80\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf\""},
        {"surrogate", "x\xed\xa0\x80y", "\"x\\u00ed\\u00a0\\u0080y\""},
        {"overlong slash", "\xc0\xaf", "\"\\u00c0\\u00af\""},
        {"overlong three bytes", "\xe0\x80\xaf", "\"\\u00e0\\u0080\\u00af\""},
        {"overlong four bytes", "\xf0\x8f\xbf\xbf", "\"\\u00f0\\u008f\\u00bf\\u00bf\""},
        {"past U+10FFFF", "\xf4\x90\x80\x80", "\"\\u00f4\\u0090\\u0080\\u0080\""},
        {"lead bytes F5 to FF", "\xf5\x80\x80\x80\xff", "\"\\u00f5\\u0080\\u0080\\u0080\\u00ff\""},
        {"cut sequence at the end", "ok\xe2\x82", "\"ok\\u00e2\\u0082\""},
        {"lone continuation", "\x80\xc3\xa9", "\"\\u0080\xc3\xa9\""},
        {"code page 949 bytes", "\xb8\xf0\xb5\xa8", "\"\\u00b8\\u00f0\\u00b5\\u00a8\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(trace::Quote(c.in), c.out);
    }
}

}  // namespace
}  // namespace korv
