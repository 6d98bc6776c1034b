// The update sequence: what the user sees in each state, every ending, the clean-up.
#include <functional>

#include "Fixture.h"
#include "Settings.h"

namespace korv {
namespace {

// Drives the dialog through complete updates on the fake machine and checks the windows, the
// modem's files and the order of the log. A run goes from login through removing and making the
// work root, getting the record, checking revision and model, starting the package and reading the
// version to the prompt; only after OK does the modem change. Wherever a run stops, it passes
// through one clean-up, whose order is listed here for runs that had a connection. The Endings
// table arranges one failure at a time and checks its message, the clean-up and the single "end"
// line.
const std::vector<std::string> kCleanUpWithConnection = {"rmtree C:\\KVtemp", "ftp close",
                                                         "session close", "destroy", "end 2"};

// Takes the whole log when it holds fewer than n lines, so a short log fails the comparison
// instead of moving the iterator before its beginning.
std::vector<std::string> Tail(const std::vector<std::string>& log, size_t n) {
    return std::vector<std::string>(log.end() - static_cast<long>(std::min(n, log.size())), log.end());
}

TEST(Sequence, WholeUpdateShowsEachStateAndCleansUp) {
    UpdateRun run;
    // Init and OnOK are called apart here so that the window can be checked before the update
    // starts.
    run.Init();
    EXPECT_EQ(run.view.text[IDC_STATUS], LoadMessage(IDS_NETWORK_SETUP));
    EXPECT_EQ(run.view.text[IDC_VAN_NAME], "");
    EXPECT_FALSE(run.view.progressVisible);
    EXPECT_EQ(run.machine.agent, "KorvUpdate");

    run.dlg->OnOK();

    // Both boxes are read by index below, so the test stops here if either is absent.
    ASSERT_EQ(run.view.boxes.size(), 2u);
    const auto& prompt = run.view.boxes[0];
    EXPECT_EQ(prompt.type, kMbOkCancel);
    EXPECT_EQ(prompt.status, LoadMessage(IDS_CONNECTING)) << "the prompt never reaches the status field";
    EXPECT_EQ(prompt.progressAt, -1);
    EXPECT_EQ(prompt.text, std::string(text::kPromptHead) + "NICE" + text::kPromptMiddle + "V1.2.3" +
                               text::kPromptTail);
    EXPECT_EQ(run.view.boxes[1].number, IDS_UPDATE_DONE);
    // Each box records the status text and progress at the moment it opened, so these are the
    // values the user sees behind the closing message.
    EXPECT_EQ(run.view.boxes[1].progressAt, 30);
    EXPECT_EQ(run.view.boxes[1].status, LoadMessage(IDS_UPDATING));

    // The VAN fields are filled together, name first, right before the prompt.
    auto fields = std::find(run.log.begin(), run.log.end(), "text 1005 NICE");
    // The next lines dereference this position and the two after it, which is only valid if the
    // line was found.
    ASSERT_NE(fields, run.log.end());
    EXPECT_EQ(*(fields + 1), "text 1006 V1.2.3");
    EXPECT_EQ(*(fields + 2), "box 0 1");
    // The name is written once in the whole run, so no earlier or later step fills or clears the
    // field.
    EXPECT_EQ(run.Lines("text 1005").size(), 1u);

    EXPECT_EQ(run.Lines("login").at(0), "login 192.168.1.1 adsl birchlot 0");
    EXPECT_EQ(Tail(run.log, 5), kCleanUpWithConnection);
    EXPECT_EQ(run.Lines("end").size(), 1u);
    EXPECT_TRUE(run.machine.folders.empty());
    // The record and the unpacked package lay below the work root, so removing that tree has to
    // leave no local file.
    EXPECT_TRUE(run.machine.files.empty());
    EXPECT_EQ(run.machine.modem.files["vxworks.z"], run.machine.package["vxworks.z"]);

    run.dlg->OnCancel();  // a late Cancel finds the run ended
    EXPECT_EQ(run.Lines("end").size(), 1u);
}

TEST(Sequence, SettingsReplaceFactoryValues) {
    UpdateRun run;
    // Set before the run starts, as the login line is built from them; each of the three values
    // must replace its own factory value.
    run.machine.settings = {{"KORV_MODEM_ADDRESS", "127.0.0.1"},
                            {"KORV_FTP_USER", "u"},
                            {"KORV_FTP_PASSWORD", "p"}};
    run.PressOk();
    EXPECT_EQ(run.Lines("login").at(0), "login 127.0.0.1 u p 0");
}

// The package is started with the utility's environment but the login, however its
// names are spelt (Windows reads them in any letter case).
TEST(Sequence, PackageEnvironmentLeavesOutTheLoginOnly) {
    // The name ends at the first "=", so "KORV_FTP_PASSWORD=x=y" is dropped, and so are entries
    // with no "=" at all. Whole names are compared, which keeps KORV_FTP_USERS. An entry that
    // begins with "=", as Windows uses for the current folder of a drive, is kept too. Five of the
    // ten remain, in their old order.
    const std::vector<std::string> current = {
        "PATH=/bin", "KORV_FTP_USER=tech", "=C:=C:\\work", "korv_ftp_password=s3cret",
        "KORV_FTP_PASSWORD=x=y", "KORV_FTP_USERS=kept", "KORV_MODEM_PORT=2121", "Korv_Ftp_User",
        "KORV_FTP_PASSWORD", "LANG=ko_KR.UTF-8"};
    EXPECT_EQ(PackageEnvironment(current),
              (std::vector<std::string>{"PATH=/bin", "=C:=C:\\work", "KORV_FTP_USERS=kept",
                                        "KORV_MODEM_PORT=2121", "LANG=ko_KR.UTF-8"}));
}

TEST(Sequence, PromptWithEmptyVersionEndsInTheQuestion) {
    UpdateRun run;
    // The fourth bracket is closed at once, so the version is empty; that is a valid result, and
    // the prompt still appears.
    run.machine.modem.files["revision.txt"] = "R041101[KV5120M][][][]";
    run.PressOk();
    EXPECT_EQ(run.view.boxes.at(0).text,
              std::string(text::kPromptHead) + "NICE" + text::kPromptMiddle + text::kPromptTail);
}

TEST(Sequence, CancelBeforeOkDeletesAnOldWorkRootAndClosesOnlyTheSession) {
    UpdateRun run;
    run.machine.folders = {"C:\\KVtemp"};
    // A file inside the old folder shows that the tree is removed with its contents and not only
    // when empty.
    run.machine.PutLocal("C:\\KVtemp\\kv_re.tmp", "left over");
    run.Init();
    run.dlg->OnCancel();
    run.dlg->OnCancel();
    // The log is compared whole: the second Cancel adds nothing, and there is no "ftp close"
    // because no connection was opened.
    EXPECT_EQ(run.log, (std::vector<std::string>{"rmtree C:\\KVtemp", "session close", "destroy", "end 2"}));
    EXPECT_TRUE(run.machine.files.empty());
    EXPECT_TRUE(run.view.boxes.empty());
}

TEST(Sequence, CancelAtThePromptTouchesNothingOnTheModem) {
    UpdateRun run;
    run.view.answer = kIdCancel;
    auto before = run.machine.modem.files;
    run.PressOk();
    // Messages() leaves the prompt out, so an empty list means that no further box followed the
    // Cancel.
    EXPECT_EQ(run.Messages(), std::vector<int>{});
    EXPECT_FALSE(run.Logged("dele"));
    EXPECT_FALSE(run.Logged("put"));
    EXPECT_EQ(run.machine.modem.files, before);
    EXPECT_EQ(Tail(run.log, 5), kCleanUpWithConnection);
    EXPECT_TRUE(run.machine.folders.empty());
}

// Every way a run can end, with the one message the user sees.
struct Ending {
    const char* name;
    // Applied to a fresh run before OK is pressed; it may set hooks that act later, while the run
    // is under way.
    std::function<void(UpdateRun&)> arrange;
    int message;              // catalogue number, 0 for an inline text, -1 for none
    std::string inlineText;   // for message 0
    // Checked through "ftp close": a connection that was opened must be closed, and one that never
    // was must not be.
    bool connectionOpen;
    bool promptShown;
};
void PrintTo(const Ending& c, std::ostream* os) { *os << c.name; }

// Spelt as code page 949 bytes, so the values do not depend on the encoding of this source file.
const std::string kOperation = "\xC0\xDB\xBE\xF7";  // "작업"
const std::string kServer = "\xBC\xAD\xB9\xF6";     // "서버"

// The missing package's box names the folder searched (the fake's "D:\shop") and what for.
std::string PackageMissingBox() {
    std::string paragraph = text::kCausePackageMissing;
    for (auto [key, value] : {std::pair<std::string, std::string>{"{folder}", "D:\\shop"}, {"{pattern}", "*.exe"},
                              {"{updater}", "KorvUpdate.exe"}}) {
        // Replaces the first occurrence only. If the text lacks a placeholder, find gives npos and
        // replace throws std::out_of_range, so all three must stay in the catalogue text.
        paragraph.replace(paragraph.find(key), key.size(), value);
    }
    return std::string(text::kPackageMissing) + "\n\n" + paragraph;
}

class Endings : public testing::TestWithParam<Ending> {};

TEST_P(Endings, ShowExactlyTheirOneMessage) {
    const Ending& e = GetParam();
    UpdateRun run;
    e.arrange(run);
    run.PressOk();

    // Stays empty for -1, which demands that no message appears; for 0 and above exactly one
    // number is expected.
    std::vector<int> expected;
    if (e.message >= 0) expected.push_back(e.message);
    EXPECT_EQ(run.Messages(), expected);
    if (e.message >= 0) {
        // Every inline text has the number 0, so only this comparison tells one of them from
        // another.
        EXPECT_EQ(run.view.boxes.back().text, e.message == 0 ? e.inlineText : LoadMessage(e.message));
    }
    // The prompt is logged as "box 0 1", the 1 being its OK/Cancel type, so an inline message does
    // not count as a prompt.
    EXPECT_EQ(run.Logged("box 0 1"), e.promptShown);
    EXPECT_EQ(run.Logged("ftp close"), e.connectionOpen);
    EXPECT_EQ(run.Lines("end").size(), 1u);
    EXPECT_EQ(run.log.back(), "end 2");
    EXPECT_TRUE(run.machine.folders.empty()) << "the work root outlived the run";
    EXPECT_EQ(run.machine.sessionsOpen, 0);
}

// The rows follow the course of a run: seven login failures with no connection, then failures
// before the prompt, then the four endings that reach it. A login text holding both words gets the
// network settings message, since that word is tested first; three of its four bytes do not match
// and are shown unchanged. Of 400 characters 254 are shown. RecordGoneBeforeVersionRead deletes
// the record while the package runs, after revision and model have passed, so only the version
// read can miss it.
INSTANTIATE_TEST_SUITE_P(
    EveryFailure, Endings,
    testing::Values(
        Ending{"LoginOperationError",
               [](UpdateRun& r) { r.machine.modem.loginError = InternetException(12002, kOperation + " timed out"); },
               0, text::kLoginNetworkSettings, false, false},
        Ending{"LoginServerError",
               [](UpdateRun& r) { r.machine.modem.loginError = InternetException(12029, kServer + " refused"); },
               0, text::kLoginModemUnreachable, false, false},
        Ending{"LoginServerWordIsTestedSecond",
               [](UpdateRun& r) { r.machine.modem.loginError = InternetException(12029, kOperation + kServer); },
               0, text::kLoginNetworkSettings, false, false},
        Ending{"LoginExtendedErrorShownAsItIs",
               [](UpdateRun& r) { r.machine.modem.loginError = InternetException(12003, "530 Login incorrect."); },
               0, "530 Login incorrect.", false, false},
        Ending{"LoginShortTextShownAsItIs",
               [](UpdateRun& r) { r.machine.modem.loginError = InternetException(1, "\xC0\xDB\xBE"); },
               0, "\xC0\xDB\xBE", false, false},
        Ending{"LoginEmptyText",
               [](UpdateRun& r) { r.machine.modem.loginError = InternetException(12003, ""); },
               0, "", false, false},
        Ending{"LoginLongTextCutTo254",
               [](UpdateRun& r) { r.machine.modem.loginError = InternetException(12003, std::string(400, 'x')); },
               0, std::string(254, 'x'), false, false},
        Ending{"RecordNotDownloaded", [](UpdateRun& r) { r.machine.modem.files.erase("revision.txt"); },
               IDS_NO_MODEM_VERSION, "", true, false},
        Ending{"WorkRootBlockedByAFile",
               [](UpdateRun& r) { r.machine.PutLocal("C:\\KVtemp", "a file"); },
               IDS_NO_MODEM_VERSION, "", true, false},
        Ending{"WrongRevision", [](UpdateRun& r) { r.machine.modem.files["revision.txt"] = "r041101[KV5120M]"; },
               IDS_NOT_UPDATABLE, "", true, false},
        Ending{"WrongModel", [](UpdateRun& r) { r.machine.modem.files["revision.txt"] = "R041101[ KV5120M]"; },
               IDS_WRONG_MODEL, "", true, false},
        Ending{"NoPackage", [](UpdateRun& r) { r.machine.currentFolder.clear(); }, 0, PackageMissingBox(), true, false},
        Ending{"OnlyTheUpdater", [](UpdateRun& r) { r.machine.currentFolder = {"KorvUpdate.exe"}; }, 0,
               PackageMissingBox(), true, false},
        Ending{"PackageCannotStart", [](UpdateRun& r) { r.machine.startFails = true; }, IDS_EXTRACT_FAILED, "", true, false},
        Ending{"PackageExitsWithAnError", [](UpdateRun& r) { r.machine.packageExitCode = 3; }, IDS_EXTRACT_FAILED, "",
               true, false},
        Ending{"RecordPastItsLimit",
               [](UpdateRun& r) { r.machine.modem.files["revision.txt"] = kGoodRecord + std::string(64 * 1024, 'x'); },
               IDS_NO_MODEM_VERSION, "", true, false},
        Ending{"RecordGoneBeforeVersionRead",
               [](UpdateRun& r) { r.machine.onRun = [&r] { return r.machine.RemoveFile("C:\\KVtemp\\kv_re.tmp"); }; },
               IDS_FILE_NOT_FOUND, "", true, false},
        Ending{"VersionSearchPastLimit",
               [](UpdateRun& r) { r.machine.modem.files["revision.txt"] = "R041101[KV5120M][][" + std::string(600, '.'); },
               IDS_NOT_UPDATABLE, "", true, false},
        Ending{"CancelAtPrompt", [](UpdateRun& r) { r.view.answer = kIdCancel; }, -1, "", true, true},
        Ending{"LocalImageMissing", [](UpdateRun& r) { r.machine.package.erase("vxworks.z"); }, IDS_CHANGE_FAILED, "",
               true, true},
        Ending{"ReadBackFails", [](UpdateRun& r) { r.machine.modem.failGet = {"vxworks.z"}; }, IDS_CHANGE_FAILED, "",
               true, true},
        Ending{"Success", [](UpdateRun&) {}, IDS_UPDATE_DONE, "", true, true}),
    [](const testing::TestParamInfo<Ending>& info) { return std::string(info.param.name); });

TEST(Sequence, PackageThatFailsTouchesNothingOnTheModem) {
    UpdateRun run;
    run.machine.packageExitCode = 1;  // it unpacked everything, then failed
    auto before = run.machine.modem.files;
    run.PressOk();
    // The exit code decides even though all files were unpacked: the run ends before the prompt.
    EXPECT_EQ(run.Messages(), std::vector<int>{IDS_EXTRACT_FAILED});
    EXPECT_FALSE(run.Logged("dele"));
    EXPECT_FALSE(run.Logged("put"));
    EXPECT_EQ(run.machine.modem.files, before);
}

// What an earlier, killed run left behind is never uploaded: the work root is removed
// right after the login, before it is created again.
TEST(Sequence, LeftoversOfAnEarlierRunAreRemovedFirst) {
    UpdateRun run;
    run.machine.folders = {"C:\\KVtemp", "C:\\KVtemp\\SetFile"};
    // A complete, usable package: if the old folder survived, the update could go through with
    // these files and the test would notice.
    for (const auto& [name, bytes] : FullPackage("NICE")) run.machine.PutLocal("C:\\KVtemp\\SetFile\\" + name, bytes);
    run.machine.onRun = [] { return true; };  // a damaged package that unpacks nothing
    auto before = run.machine.modem.files;
    run.PressOk();
    // The two lines right after the login are checked by position, so nothing may be logged
    // between login, removal and creation.
    auto login = std::find_if(run.log.begin(), run.log.end(), [](const std::string& l) { return l.rfind("login", 0) == 0; });
    ASSERT_NE(login, run.log.end());
    EXPECT_EQ(*(login + 1), "rmtree C:\\KVtemp");
    EXPECT_EQ(*(login + 2), "mkdir C:\\KVtemp");
    EXPECT_EQ(run.Messages(), std::vector<int>{IDS_CHANGE_FAILED});
    // The bar had only reached 2 of the 30 that a finished update shows, so the run stopped at the
    // start of the change.
    EXPECT_EQ(run.view.boxes.back().progressAt, 2);
    EXPECT_EQ(run.machine.modem.files, before);
}

// A work area that is ours or none: a work root that cannot be removed whole (a file in it
// held open by another program) is never reused, and a folder that does not read back as
// ours once made is never used. Each ends the update with message 7 before anything is read
// into that folder, with the modem untouched.
TEST(Sequence, WorkAreaThatIsNotOursAloneIsNeverUsed) {
    struct Case {
        const char* what;
        std::function<void(fake::Platform&)> arrange;
        // Whether the record was already fetched: the work root is needed before that download,
        // the package folder only after it.
        bool recordRead;
    };
    // One held file is enough to keep the old tree from being removed whole. A foreign folder is
    // created without an error and fails only when it is read back. In the third case the work
    // root is good, so the record is read and the run stops just before the package would start.
    const Case cases[] = {
        {"work root holding a file held open",
         [](fake::Platform& m) {
             m.folders = {"C:\\KVtemp", "C:\\KVtemp\\SetFile"};
             for (const auto& [name, bytes] : FullPackage("NICE")) m.PutLocal("C:\\KVtemp\\SetFile\\" + name, "stale");
             m.heldOpen = {"C:\\KVtemp\\SetFile\\config.reg"};
         },
         false},
        {"work root made, but not ours alone", [](fake::Platform& m) { m.foreignFolders = {"C:\\KVtemp"}; }, false},
        {"package folder made, but not ours alone",
         [](fake::Platform& m) { m.foreignFolders = {"C:\\KVtemp\\SetFile"}; }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new run for each case, so no folder, held file or log line carries over into the next.
        UpdateRun run;
        c.arrange(run.machine);
        const auto before = run.machine.modem.files;
        run.PressOk();
        EXPECT_EQ(run.Messages(), std::vector<int>{IDS_NO_MODEM_VERSION});
        EXPECT_FALSE(run.Logged("box 0 1")) << "no prompt";
        // Tells the two stages apart, as all three cases end with the same message.
        EXPECT_EQ(run.Logged("get revision.txt"), c.recordRead);
        EXPECT_FALSE(run.Logged("run") || run.Logged("unpack"));
        EXPECT_FALSE(run.Logged("dele") || run.Logged("put"));
        EXPECT_EQ(run.machine.modem.files, before);
        EXPECT_EQ(run.Lines("end").size(), 1u);
    }
}

TEST(Sequence, ModemFailureSearchesNoPackage) {
    UpdateRun run;
    // One digit off the accepted R041101. The revision is checked before the package search, so
    // neither "find" nor "run" may be logged.
    run.machine.modem.files["revision.txt"] = "R041102[KV5120M]";
    run.PressOk();
    EXPECT_FALSE(run.Logged("find"));
    EXPECT_FALSE(run.Logged("run"));
}

TEST(Sequence, LoginFailureCreatesNoWorkRoot) {
    UpdateRun run;
    run.machine.modem.loginError = InternetException(12029, kServer);
    run.PressOk();
    EXPECT_FALSE(run.Logged("mkdir"));
    // Four lines, not five: without a connection there is no "ftp close". The removal of the work
    // root is still logged, although this run never made one.
    EXPECT_EQ(Tail(run.log, 4), (std::vector<std::string>{"rmtree C:\\KVtemp", "session close", "destroy", "end 2"}));
}

}  // namespace
}  // namespace korv
