// The read-only look at a modem, on the in-memory machine and modem.
#include <gtest/gtest.h>

#include <functional>

#include "CheckReport.h"
#include "Fixture.h"
#include "ModemCheck.h"
#include "RevisionRecord.h"
#include "System.h"
#include "TransferPlan.h"

namespace korv {
namespace {

// Runs CheckModem against an in-memory machine and checks the report, its text and JSON forms, and
// the log of what was done on the way. CheckRun starts with a modem that already holds the
// package, so a test alters one side, calls Run and looks for that one effect. Exit status 0
// stands for agreement, 1 for a difference or refusal found on the modem, and 2 for a check that
// could not be made. ExpectReadOnly then goes through the same log to show that nothing was
// written to or deleted from the modem.
const char kWork[] = "C:\\check";

// The modem's files after a whole update with `package`, by the plan's remote names.
std::map<std::string, std::string> UpdatedModem(const std::map<std::string, std::string>& package) {
    // The record is put in by hand, so it is there whatever the plan uploads.
    std::map<std::string, std::string> modem = {{"revision.txt", kGoodRecord}};
    for (const PlanStep& step : kTransferPlan) {
        auto it = package.find(LocalLeaf(step));
        // Steps that are not uploads, and files the package lacks, leave no entry. With the NICE
        // package, the SMARTRO certificate steps are skipped this way.
        if (step.op == PlanOp::Upload && it != package.end()) modem[step.remote] = it->second;
    }
    return modem;
}

// The onRun callback captures this, so a CheckRun must stay where it was constructed: a copy or a
// move would leave the callback pointing at the old object.
struct CheckRun {
    explicit CheckRun(bool withPackage = true) : machine(log) {
        machine.MakeFolder(kWork);
        package = FullPackage("NICE");
        package["REVISION.TXT"] = kGoodRecord;
        machine.modem.files = UpdatedModem(package);
        // Stands in for the package unpacking itself. It reads the package map when the program is
        // run, not now, so a file erased by a test after construction is missing from SetFile
        // while the modem, filled above, still has it.
        machine.onRun = [this] {
            for (const auto& [name, bytes] : package) machine.PutLocal(std::string(kWork) + "\\SetFile\\" + name, bytes);
            return true;
        };
        machine.settings = {{"KORV_FTP_USER", "tech"}, {"KORV_FTP_PASSWORD", "s3cret"}};
        request.appName = "korvcheck";
        request.workFolder = kWork;
        // With no package path in the request, CheckModem judges the modem's record alone and no
        // program is run.
        if (withPackage) {
            request.packagePath = "D:\\shop\\NICE.exe";
            request.packageName = "NICE.exe";
            // The content is only a marker; the unpacked files come from onRun. The entry matters
            // because a missing package is reported as a problem of its own.
            machine.PutLocal(request.packagePath, "the package");
        }
    }
    ModemReport Run() {
        // Clears what the set-up logged, so the log describes this check alone.
        log.clear();
        return CheckModem(machine, request);
    }
    // The reference points into the report passed in, so that report must outlive it. An absent
    // name throws, which fails the test with the name instead of reading past the list.
    const FileComparison& File(const ModemReport& report, const std::string& name) {
        for (const FileComparison& file : report.files) {
            if (file.file == name) return file;
        }
        throw std::runtime_error("no line for " + name);
    }
    std::vector<std::string> Lines(const std::string& prefix) const {
        std::vector<std::string> out;
        for (const auto& line : log) {
            if (line.rfind(prefix, 0) == 0) out.push_back(line);
        }
        return out;
    }
    bool Logged(const std::string& prefix) const { return !Lines(prefix).empty(); }
    // Everything it did on the modem and on the machine's disk is reading or its own folder.
    void ExpectReadOnly() const {
        for (const std::string& line : log) {
            // Searching backwards from position 0 can match only at the start, so a result of 0
            // means the line begins with the command.
            EXPECT_NE(line.rfind("put ", 0), 0u) << line;
            EXPECT_NE(line.rfind("dele ", 0), 0u) << line;
            // Looked for anywhere in the line, because a path can follow any command.
            EXPECT_EQ(line.find("KVtemp"), std::string::npos) << line;
        }
    }

    fake::Log log;
    fake::Platform machine;
    std::map<std::string, std::string> package;
    CheckRequest request;
};

TEST(ModemCheck, AModemThatHoldsThePackageChecksAsSame) {
    CheckRun run;
    ModemReport report = run.Run();
    EXPECT_EQ(report.exitStatus, 0) << report.problem;
    EXPECT_TRUE(report.updatable);
    EXPECT_EQ(report.revision, "R041101");
    EXPECT_EQ(report.model, "KV5120M");
    EXPECT_EQ(report.vanVersion, "V1.2.3");
    // Orders 5 to 16 for NICE: no SMARTRO certificate.
    ASSERT_EQ(report.files.size(), 10u);
    for (const FileComparison& file : report.files) EXPECT_EQ(file.state, FileState::Same) << file.file;
    EXPECT_EQ(run.File(report, "SERVER2.PEM").remote, "\\SERVER2.PEM");
    // Each download bounded: the record as the utility bounds it, each file one byte past the package's.
    EXPECT_EQ(run.machine.modem.getLimits["revision.txt"], kRevisionRecordLimit);
    // The image is 100003 bytes, so the limit is 100004: the one extra byte is enough to tell a
    // longer file from an equal one without fetching the rest.
    EXPECT_EQ(run.machine.modem.getLimits["vxworks.z"], run.package["vxworks.z"].size() + 1);
    run.ExpectReadOnly();
    // The session must be closed last, after every download.
    EXPECT_EQ(run.log.back(), "session close");
}

TEST(ModemCheck, ReportsEachDifference) {
    struct Case {
        const char* name;
        std::function<void(CheckRun&)> change;
        const char* file;
        FileState state;
        int exitStatus;
        bool offsetKnown;
        uint64_t firstDifference;
    };
    // Offsets count from 0. "cfg" against "cfX" first differs at 2; against "cf" both bytes agree,
    // so the difference is where the shorter file ends, again 2. A file missing or refused on the
    // modem has no offset. A file that only the package lacks is listed but leaves the exit status
    // at 0.
    const Case cases[] = {
        {"config changed", [](CheckRun& r) { r.machine.modem.files["config.reg"] = "cfX"; }, "config.reg",
         FileState::Differs, 1, true, 2},
        {"config shorter", [](CheckRun& r) { r.machine.modem.files["config.reg"] = "cf"; }, "config.reg",
         FileState::Differs, 1, true, 2},
        {"image byte", [](CheckRun& r) { r.machine.modem.files["vxworks.z"][5000] ^= 1; }, "vxworks.z",
         FileState::Differs, 1, true, 5000},
        {"page missing", [](CheckRun& r) { r.machine.modem.files.erase("\\doc\\korv.hkv"); }, "korv.hkv",
         FileState::MissingOnModem, 1, false, 0},
        {"not in package", [](CheckRun& r) { r.package.erase("dll.reg"); }, "dll.reg", FileState::NotInPackage, 0,
         false, 0},
        {"name refused",
         [](CheckRun& r) { r.machine.modem.refuseGet["\\doc\\korv.hkv"] = "553 Prohibited file name."; }, "korv.hkv",
         FileState::RefusedByModem, 1, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CheckRun run;
        // Applied after construction, so a change to the package does not reach the modem's copy,
        // and the other way round.
        c.change(run);
        ModemReport report = run.Run();
        EXPECT_EQ(report.exitStatus, c.exitStatus);
        const FileComparison& file = run.File(report, c.file);
        EXPECT_EQ(file.state, c.state);
        EXPECT_EQ(file.offsetKnown, c.offsetKnown);
        EXPECT_EQ(file.firstDifference, c.firstDifference);
        run.ExpectReadOnly();
    }
}

TEST(ModemCheck, ALongerFileDiffersAndTheRestIsStillCompared) {
    CheckRun run;
    // The modem's image is now 100007 bytes, past the 100004 limit, so the download is cut. The
    // report then says only that the modem's file is longer and gives no offset.
    run.machine.modem.files["vxworks.z"] += "more";
    ModemReport report = run.Run();
    EXPECT_EQ(report.exitStatus, 1);
    const FileComparison& image = run.File(report, "vxworks.z");
    EXPECT_EQ(image.state, FileState::Differs);
    EXPECT_TRUE(image.modemLonger);
    EXPECT_FALSE(image.offsetKnown);
    // The cut download gave the connection up: one more login for the files after it.
    EXPECT_EQ(run.Lines("login").size(), 2u);
    EXPECT_EQ(run.File(report, "korv.hkv").state, FileState::Same);
    run.ExpectReadOnly();
}

TEST(ModemCheck, WithoutAPackageSaysWhetherTheUtilityWouldUpdate) {
    struct Case {
        const char* record;
        int message;
    };
    const Case cases[] = {
        {kGoodRecord, 0},
        {"R041101 [KV5120X][a][b][V1]\r\n", IDS_WRONG_MODEL},
        {"r041101 [KV5120M][a][b][V1]\r\n", IDS_NOT_UPDATABLE},
        {nullptr, IDS_NO_MODEM_VERSION},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.record ? c.record : "no record");
        CheckRun run(false);
        if (c.record) {
            run.machine.modem.files["revision.txt"] = c.record;
        } else {
            run.machine.modem.files.erase("revision.txt");
        }
        ModemReport report = run.Run();
        EXPECT_EQ(report.exitStatus, c.message ? 1 : 0);
        EXPECT_EQ(report.message, c.message);
        // Message 0 loads as an empty text, so the accepted record is expected to carry no message
        // text at all.
        EXPECT_EQ(report.messageText, LoadMessage(c.message));
        EXPECT_TRUE(report.files.empty());
        // No line for a started program: without a package there is nothing to unpack.
        EXPECT_FALSE(run.Logged("run "));
        run.ExpectReadOnly();
    }
}

TEST(ModemCheck, NeverShowsTheLoginEvenWhenTheModemEchoesIt) {
    struct Case {
        const char* name;
        std::function<void(CheckRun&)> change;
        const char* revision;  // the field shown, when the record is read
        const char* model;
    };
    const Case cases[] = {
        {"login refusal", [](CheckRun& r) {
             r.machine.modem.loginError = InternetException(kErrorInternetExtendedError, "530 tech/s3cret refused");
         }, nullptr, nullptr},
        // Cut to seven characters before masking, the fields would show "pw-secr".
        {"record begins with the password",
         [](CheckRun& r) {
             r.machine.settings["KORV_FTP_PASSWORD"] = "pw-secret-1";
             // The record also carries the user name, in its VAN version field, so the search
             // further down covers that field as well.
             r.machine.modem.files["revision.txt"] = "pw-secret-1[KV5120M][a][b][tech-V1]\r\n";
         },
         "****", "KV5120M"},
        {"password in the model field",
         [](CheckRun& r) {
             r.machine.settings["KORV_FTP_PASSWORD"] = "pw-secret-1";
             r.machine.modem.files["revision.txt"] = "R041101 [pw-secret-1][a][b][V1]\r\n";
         },
         "R041101", "****"},
        {"reply refusing a file",
         [](CheckRun& r) { r.machine.modem.refuseGet["config.reg"] = "553 tech may not read that, s3cret."; },
         "R041101", "KV5120M"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Files are downloaded only to be compared with a package, so the refused config.reg needs
        // one; the other cases end at the login or the record.
        CheckRun run(std::string(c.name) == "reply refusing a file");
        c.change(run);
        ModemReport report = run.Run();
        // No expected revision means the login itself failed, so the login text is checked instead
        // of the record's fields.
        if (c.revision) {
            EXPECT_EQ(report.revision, c.revision);
            EXPECT_EQ(report.model, c.model);
        } else {
            EXPECT_EQ(report.loginText, "530 ****/**** refused");
        }
        std::string shown = FormatReport(report, run.machine) + FormatJson(report, run.machine);
        // Besides the whole login, the list holds fragments from both ends of the longer password,
        // which catch one that was cut before it was masked.
        for (const char* piece : {"s3cret", "tech", "pw-secr", "secret-1"}) {
            EXPECT_EQ(shown.find(piece), std::string::npos) << piece << " in " << shown;
        }
    }
}

// A machine whose texts from the modem are code page 949, as on the real systems.
class KoreanMachine : public fake::Platform {
public:
    using fake::Platform::Platform;
    // Uses the program's own converter, so the bytes B8 F0 B5 A8 must come out as EB AA A8 EB 8D
    // B8.
    std::string ToUtf8(const std::string& cp949) override { return sys::Cp949ToUtf8(cp949); }
};

// The modem's texts are code page 949, the package's names and reasons UTF-8: each is
// shown as what it is, and a name refused by the modem shows its reply.
TEST(ModemCheck, ShowsEachTextInItsOwnEncoding) {
    fake::Log log;
    KoreanMachine machine(log);
    // Filled in by hand, with no check run, so that only the formatting is tested.
    ModemReport report;
    report.withPackage = true;
    report.packageName = "NICE.exe";
    report.vanName = "NICE";
    // The bytes C3 A9 are one UTF-8 letter but would also pass as a code page 949 character, so
    // converting this name by mistake would change it without any error.
    report.faults.push_back({"doc/caf\xc3\xa9.txt", "is in the package but not in the manifest"});
    report.loggedIn = true;
    report.recordRead = true;
    report.revision = "R041101";
    report.model = "KV5120M";
    report.vanVersion = "\xb8\xf0\xb5\xa8";  // "모델"
    FileComparison refused;
    refused.file = "korv.hkv";
    refused.remote = "\\doc\\korv.hkv";
    refused.state = FileState::RefusedByModem;
    refused.reply = "553 Prohibited file name.";
    report.files.push_back(refused);
    report.exitStatus = 1;

    const std::string text = FormatReport(report, machine);
    EXPECT_NE(text.find("refused: doc/caf\xc3\xa9.txt: is in the package"), std::string::npos) << text;
    EXPECT_NE(text.find("refused         \\doc\\korv.hkv (refused by the modem: 553 Prohibited file name.)"),
              std::string::npos)
        << text;
    // The VAN version is looked for in a text made without the fault. The fault then goes back in,
    // because the JSON is expected to hold both.
    report.faults.clear();
    const std::string asked = FormatReport(report, machine);
    EXPECT_NE(asked.find("VAN version: \xeb\xaa\xa8\xeb\x8d\xb8\n"), std::string::npos) << asked;
    report.faults.push_back({"doc/caf\xc3\xa9.txt", "is in the package but not in the manifest"});
    const std::string json = FormatJson(report, machine);
    EXPECT_NE(json.find("{\"file\":\"doc/caf\xc3\xa9.txt\","), std::string::npos) << json;
    EXPECT_NE(json.find("\"state\":\"refused\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"reply\":\"553 Prohibited file name.\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"van_version\":\"\xeb\xaa\xa8\xeb\x8d\xb8\""), std::string::npos) << json;
}

TEST(ModemCheck, CannotCheckWhenThePackageIsRefusedOrTheModemGoesAway) {
    struct Case {
        const char* name;
        std::function<void(CheckRun&)> change;
        bool loggedIn;
        const char* problem;  // null: any
    };
    const Case cases[] = {
        {"no image", [](CheckRun& r) { r.package.erase("vxworks.z"); }, false, "the utility would refuse this package"},
        {"package fails", [](CheckRun& r) { r.machine.packageExitCode = 1; }, false, nullptr},
        {"package cannot start", [](CheckRun& r) { r.machine.startFails = true; }, false, "the package cannot be run"},
        {"no such package",
         [](CheckRun& r) {
             // The file map is indexed by the form Key gives a path, so the raw path might not
             // find the entry. The start is made to fail too, which shows that the missing file is
             // reported in preference to "the package cannot be run".
             r.machine.files.erase(fake::Platform::Key(r.request.packagePath));
             r.machine.startFails = true;
         },
         false, "the package does not exist or cannot be read"},
        {"connection drops", [](CheckRun& r) { r.machine.modem.dropAfter = 3; }, true,
         "the modem stopped answering, or sent too slowly"},
        {"stopped", [](CheckRun& r) { r.request.stopRequested = [] { return true; }; }, false, "stopped"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CheckRun run;
        c.change(run);
        ModemReport report = run.Run();
        EXPECT_EQ(report.exitStatus, 2);
        EXPECT_FALSE(report.problem.empty());
        if (c.problem) {
            EXPECT_EQ(report.problem, c.problem);
        }
        EXPECT_EQ(report.loggedIn, c.loggedIn);
        // The package is examined before the modem is contacted, so a refused package must leave
        // no login in the log. The report's own flag has to agree with what was logged.
        EXPECT_EQ(run.Logged("login"), c.loggedIn);
        run.ExpectReadOnly();
    }
}

TEST(ModemCheck, TheJsonObjectHoldsTheReport) {
    CheckRun run;
    run.machine.modem.files["config.reg"] = "cfX";
    run.machine.modem.files.erase("\\doc\\korv.hkv");
    std::string json = FormatJson(run.Run(), run.machine);
    // The match is at position 0: status and problem come first, and a difference is not a
    // problem, so that field is null.
    EXPECT_EQ(json.rfind("{\"status\":1,\"problem\":null,", 0), 0u) << json;
    // Both sizes are 3, "cfg" against "cfX", and the first difference is at offset 2. With no
    // refusal from the modem, reply is null, not an empty string.
    EXPECT_NE(json.find("{\"file\":\"config.reg\",\"remote\":\"config.reg\",\"state\":\"differs\",\"package_size\":3,"
                        "\"modem_size\":3,\"modem_longer\":false,\"first_difference\":2,\"reply\":null}"),
              std::string::npos)
        << json;
    // JSON doubles each backslash of the remote name and the C++ literal doubles them again, hence
    // four for one.
    EXPECT_NE(json.find("\"remote\":\"\\\\doc\\\\korv.hkv\",\"state\":\"missing\""), std::string::npos) << json;
    // A missing file keeps the modem's own reply in the report.
    EXPECT_NE(json.find("\"reply\":\"550 No such file.\"}"), std::string::npos) << json;
    // The object ends with a line break, so the output is a complete line.
    EXPECT_EQ(json.back(), '\n');
}

}  // namespace
}  // namespace korv
