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

}  // namespace
}  // namespace korv
