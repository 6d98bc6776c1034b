// The transfer plan on the wire, the progress bar, and when an update counts as done.
#include <functional>

#include "Fixture.h"

namespace korv {
namespace {

// Gives the exact sequence that FtpLog must match. Only the certificate uploads differ between
// plans, so the caller passes just those, and they are placed after factory.reg and before the
// three web pages.
std::vector<std::string> ExpectedFtp(const std::vector<std::string>& certificates) {
    // All three certificate names are deleted in each plan, whichever of them is uploaded
    // afterwards. KIS therefore expects the removals with no certificate upload to follow.
    std::vector<std::string> ops = {
        "login 192.168.1.1 adsl birchlot 0",
        "get revision.txt C:\\KVtemp\\kv_re.tmp 0 128 1",
        "dele config.reg.bak",
        "dele SERVER2.PEM",
        "dele server.key",
        "dele server.pem",
        "put c:\\KVtemp\\SetFile\\REVISION.TXT REVISION.TXT 2",
        "put c:\\KVtemp\\SetFile\\vxworks.z vxworks.z 2",
        "put c:\\KVtemp\\SetFile\\config.reg config.reg 2",
        "put c:\\KVtemp\\SetFile\\dll.reg dll.reg 2",
        "put c:\\KVtemp\\SetFile\\modem.cfg modem.cfg 2",
        "put c:\\KVtemp\\SetFile\\factory.reg factory.reg 2"};
    // The position matters because the lists are compared element by element: a certificate sent
    // after homemain.hkv would fail the test.
    ops.insert(ops.end(), certificates.begin(), certificates.end());
    for (const char* name : {"homemain.hkv", "system.hkv", "korv.hkv"}) {
        ops.push_back(std::string("put c:\\KVtemp\\SetFile\\") + name + " \\doc\\" + name + " 2");
    }
    // The image is fetched back only after the last upload and before the connection closes. This
    // download is what the Verification cases below tamper with.
    ops.push_back("get vxworks.z C:\\KVtemp\\vxworks.z 0 128 2");
    ops.push_back("ftp close");
    return ops;
}

// Keeps the lines that begin with an FTP operation, in the order they were logged, and drops the
// rest, such as "progress" and "run" lines. No prefix here begins another one, so a line is copied
// at most once.
std::vector<std::string> FtpLog(const UpdateRun& run) {
    std::vector<std::string> ops;
    for (const auto& line : run.log) {
        for (const char* op : {"login ", "get ", "put ", "dele ", "ftp close"}) {
            if (line.rfind(op, 0) == 0) ops.push_back(line);
        }
    }
    return ops;
}

// `van` serves as the argument of UpdateRun, as the name of the package's .exe and as the test's
// name suffix. It may therefore hold only characters that GoogleTest accepts in a test name.
struct Plan {
    const char* van;
    std::vector<std::string> certificates;
};
// GoogleTest finds this by argument-dependent lookup. Without it a failing case would be reported
// as the raw bytes of the struct.
void PrintTo(const Plan& c, std::ostream* os) { *os << c.van; }

class PlanOnTheWire : public testing::TestWithParam<Plan> {};

TEST_P(PlanOnTheWire, SendsEveryOperationInOrder) {
    UpdateRun run(GetParam().van);
    run.PressOk();
    EXPECT_EQ(FtpLog(run), ExpectedFtp(GetParam().certificates));
    EXPECT_EQ(run.Messages(), std::vector<int>{IDS_UPDATE_DONE});
    // The same fifteen steps of 2 are expected whether the plan uploads no, one or two
    // certificates, so the bar must not move once per file sent.
    EXPECT_EQ(run.Lines("progress"),
              (std::vector<std::string>{"progress 2", "progress 4", "progress 6", "progress 8", "progress 10",
                                        "progress 12", "progress 14", "progress 16", "progress 18",
                                        "progress 20", "progress 22", "progress 24", "progress 26",
                                        "progress 28", "progress 30"}));
    // `at(0)` throws when nothing was run, which fails this test instead of reading past the end
    // of an empty vector.
    EXPECT_EQ(run.Lines("run").at(0), std::string("run D:\\shop\\") + GetParam().van +
                                          ".exe [ /Q /T:C:\\KVtemp\\SetFile\\ /C]");
}

INSTANTIATE_TEST_SUITE_P(
    Vans, PlanOnTheWire,
    testing::Values(Plan{"NICE", {"put c:\\KVtemp\\SetFile\\SERVER2.PEM \\SERVER2.PEM 2"}},
                    Plan{"SMARTRO",
                         {"put c:\\KVtemp\\SetFile\\server.key \\server.key 2",
                          "put c:\\KVtemp\\SetFile\\server.pem \\server.pem 2"}},
                    Plan{"KIS", {}}),
    [](const testing::TestParamInfo<Plan>& info) { return std::string(info.param.van); });

// What a package must hold is checked before the removals, which delete the modem's
// certificates, and before the record the next run reads is replaced: without it the modem
// keeps everything.
TEST(Transfer, UnfitPackageTouchesNothingOnTheModem) {
    // `change` edits the package after the run is set up and before OK is pressed, so each case
    // departs from a fresh package in one respect.
    struct Case {
        const char* name;
        const char* van;
        std::function<void(std::map<std::string, std::string>&)> change;
    };
    // The lambda keeps only the pointer, which is enough because the callers pass string literals.
    // `with` below copies its bytes instead, since that parameter is gone when the call returns.
    auto without = [](const char* file) { return [file](std::map<std::string, std::string>& p) { p.erase(file); }; };
    auto with = [](const char* file, std::string bytes) {
        return [file, bytes](std::map<std::string, std::string>& p) { p[file] = bytes; };
    };
    // The oversized record starts with a good one and adds 65536 spaces, so its length is the
    // reason to refuse it, not its text. The "nice" case puts a SERVER2.PEM in the package, so a
    // missing certificate cannot be what stops it and the spelling of the name is left.
    const std::vector<Case> cases = {
        {"no image", "NICE", without("vxworks.z")},
        {"empty image", "NICE", with("vxworks.z", "")},
        {"no SERVER2.PEM", "NICE", without("SERVER2.PEM")},
        {"no server.key", "SMARTRO", without("server.key")},
        {"no server.pem", "SMARTRO", without("server.pem")},
        {"record of another model", "NICE", with("REVISION.TXT", "R041101 [KV5130M][a][b][V1]")},
        {"record of another revision", "KIS", with("REVISION.TXT", "R041102 [KV5120M][a][b][V1]")},
        {"record over 64 KiB", "NICE", with("REVISION.TXT", kGoodRecord + std::string(64 * 1024, ' '))},
        {"VAN name nice", "nice", [](std::map<std::string, std::string>& p) { p["SERVER2.PEM"] = "cert"; }},
        {"VAN name Smartro", "Smartro", [](std::map<std::string, std::string>&) {}},
    };
    for (const Case& c : cases) {
        UpdateRun run(c.van);
        c.change(run.machine.package);
        // A copy, not a reference: it has to keep the modem's files as they were before the run
        // for the comparison below.
        auto before = run.machine.modem.files;
        run.PressOk();
        // The expectations do not end the loop, so the case's name is added to each of them to
        // tell which one failed.
        EXPECT_EQ(run.Messages(), std::vector<int>{IDS_CHANGE_FAILED}) << c.name;
        // The bar must still be at the first of its fifteen steps, which shows that the refusal
        // came early and not after part of the transfer.
        EXPECT_EQ(run.view.boxes.back().progressAt, 2) << c.name;
        EXPECT_FALSE(run.Logged("dele")) << c.name;
        EXPECT_EQ(run.machine.modem.files, before) << c.name;
    }
    // A company without certificates needs none, and a package without a record is passed over.
    UpdateRun other("KIS");
    other.machine.package.erase("REVISION.TXT");
    other.PressOk();
    EXPECT_EQ(other.Messages(), std::vector<int>{IDS_UPDATE_DONE});
}

// The record's download is capped at 65536 bytes. The image's cap is the size of the image in the
// package, so a modem that returns more than was sent cannot fill the disk.
TEST(Transfer, DownloadsAreBounded) {
    UpdateRun run;
    run.PressOk();
    EXPECT_EQ(run.machine.modem.getLimits["revision.txt"], 64u * 1024);
    EXPECT_EQ(run.machine.modem.getLimits["vxworks.z"], run.machine.package["vxworks.z"].size());
}

// When the result is message 9 and when 10 (the bar then stays at 28).
struct Verdict {
    const char* name;
    std::function<void(UpdateRun&)> arrange;
    int message;
};
void PrintTo(const Verdict& c, std::ostream* os) { *os << c.name; }

class Verification : public testing::TestWithParam<Verdict> {};

// Each case arranges one condition before OK is pressed. A run that fails ends with the bar at 28,
// one step short of the 30 that a finished run reaches.
TEST_P(Verification, ShowsDoneOnlyForAFaithfulCopy) {
    UpdateRun run;
    GetParam().arrange(run);
    run.PressOk();
    EXPECT_EQ(run.Messages(), std::vector<int>{GetParam().message});
    EXPECT_EQ(run.view.boxes.back().progressAt, GetParam().message == IDS_UPDATE_DONE ? 30 : 28);
}

// Three cases still count as done: an untouched run, a package without one of the web pages, and
// removals that fail. A failed or altered upload, a failed read-back or a lost connection must
// not.
INSTANTIATE_TEST_SUITE_P(
    Cases, Verification,
    testing::Values(
        Verdict{"Faithful", [](UpdateRun&) {}, IDS_UPDATE_DONE},
        Verdict{"PackageLacksAWebPage", [](UpdateRun& r) { r.machine.package.erase("korv.hkv"); }, IDS_UPDATE_DONE},
        Verdict{"RemovalsFail", [](UpdateRun& r) { r.machine.modem.failRemove = {"config.reg.bak", "server.pem"}; },
                IDS_UPDATE_DONE},
        Verdict{"ImageUploadFailsOverOldImageOfSameSize",
                [](UpdateRun& r) {
                    r.machine.modem.failPut = {"vxworks.z"};
                    // The old image has the new one's size but other bytes, so comparing sizes
                    // alone would wrongly report success.
                    r.machine.modem.files["vxworks.z"] = std::string(r.machine.package["vxworks.z"].size(), 'o');
                },
                IDS_CHANGE_FAILED},
        Verdict{"ImageUploadFailsOverIdenticalImage",
                [](UpdateRun& r) {
                    r.machine.modem.failPut = {"vxworks.z"};
                    // Here the image read back would match byte for byte. Only remembering that
                    // the upload itself failed can give the right result.
                    r.machine.modem.files["vxworks.z"] = r.machine.package["vxworks.z"];
                },
                IDS_CHANGE_FAILED},
        Verdict{"ConfigUploadFails", [](UpdateRun& r) { r.machine.modem.failPut = {"config.reg"}; }, IDS_CHANGE_FAILED},
        Verdict{"CertificateUploadFails", [](UpdateRun& r) { r.machine.modem.failPut = {"\\SERVER2.PEM"}; },
                IDS_CHANGE_FAILED},
        Verdict{"ReadBackFailsOverStaleCopy",
                [](UpdateRun& r) {
                    r.machine.folders.insert("C:\\KVtemp");
                    // The copy left on the PC equals the package's image. If the failed download
                    // went unnoticed, comparing this stale file would pass.
                    r.machine.PutLocal("C:\\KVtemp\\vxworks.z", r.machine.package["vxworks.z"]);
                    r.machine.modem.failGet = {"vxworks.z"};
                },
                IDS_CHANGE_FAILED},
        Verdict{"ReadBackSameSizeOtherBytes", [](UpdateRun& r) { r.machine.modem.corruptPut = {"vxworks.z"}; },
                IDS_CHANGE_FAILED},
        Verdict{"ConnectionDropsDuringUploads", [](UpdateRun& r) { r.machine.modem.dropAfter = 8; }, IDS_CHANGE_FAILED}),
    [](const testing::TestParamInfo<Verdict>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korv
