// korvcheck's verdict against what the utility does with the same modem and package: for
// every refusal korvcheck can see, it names the utility's message or refuses the package
// too, and it says "holds the package" only where the utility says "done".
#include <functional>

#include "Fixture.h"
#include "Manifest.h"
#include "ModemCheck.h"
#include "PackageTrust.h"

namespace korv {
namespace {

const std::string kServerWord = "\xBC\xAD\xB9\xF6";  // "서버", which leads a connect failure's text

struct Case {
    const char* name;
    std::function<void(UpdateRun&)> change;
    int message;       // the utility's box: a catalogue number, or 0 for a login box
    int checkStatus;   // korvcheck's exit status, given the package, on the modem the run left
    int checkMessage;  // the utility's message korvcheck names (0: none)
};

TEST(Agreement, KorvcheckSaysWhatTheUtilityDoes) {
    auto record = [](std::string bytes) {
        return [bytes](UpdateRun& r) { r.machine.modem.files["revision.txt"] = bytes; };
    };
    auto package = [](const char* file, std::string bytes) {
        return [file, bytes](UpdateRun& r) { r.machine.package[file] = bytes; };
    };
    auto without = [](const char* file) { return [file](UpdateRun& r) { r.machine.package.erase(file); }; };
    const Case cases[] = {
        {"fits", [](UpdateRun&) {}, IDS_UPDATE_DONE, 0, 0},
        {"wrong revision", record("r041101 [KV5120M][a][b][V1]\r\n"), IDS_NOT_UPDATABLE, 1, IDS_NOT_UPDATABLE},
        {"wrong model", record("R041101 [KV5130M][a][b][V1]\r\n"), IDS_WRONG_MODEL, 1, IDS_WRONG_MODEL},
        {"no VAN version within reach", record("R041101[KV5120M][][" + std::string(600, '.')), IDS_NOT_UPDATABLE, 1,
         IDS_NOT_UPDATABLE},
        {"record over 64 KiB", record(kGoodRecord + std::string(64 * 1024, 'x')), IDS_NO_MODEM_VERSION, 1,
         IDS_NO_MODEM_VERSION},
        {"no record", [](UpdateRun& r) { r.machine.modem.files.erase("revision.txt"); }, IDS_NO_MODEM_VERSION, 1,
         IDS_NO_MODEM_VERSION},
        {"modem silent", [](UpdateRun& r) { r.machine.modem.dropAfter = 0; }, IDS_NO_MODEM_VERSION, 2, 0},
        {"login refused",
         [](UpdateRun& r) { r.machine.modem.loginError = InternetException(kErrorInternetCannotConnect, kServerWord); },
         0, 2, 0},
        {"package ends with an error", [](UpdateRun& r) { r.machine.packageExitCode = 3; }, IDS_EXTRACT_FAILED, 2, 0},
        {"package cannot start", [](UpdateRun& r) { r.machine.startFails = true; }, IDS_EXTRACT_FAILED, 2, 0},
        {"signature fails",
         [](UpdateRun& r) {
             r.machine.package[pack::kManifestName] = "not a manifest";
             r.machine.package[pack::kSignatureName] = "not a signature";
         },
         IDS_EXTRACT_FAILED, 2, 0},
        {"no image", without("vxworks.z"), IDS_CHANGE_FAILED, 2, 0},
        {"empty image", package("vxworks.z", ""), IDS_CHANGE_FAILED, 2, 0},
        {"no certificate", without("SERVER2.PEM"), IDS_CHANGE_FAILED, 2, 0},
        {"record the next run refuses", package("REVISION.TXT", "R041101 [KV5130M][a][b][V1]"), IDS_CHANGE_FAILED, 2,
         0},
        {"VAN name in other letters", [](UpdateRun& r) { r.machine.currentFolder = {"nice.exe"}; }, IDS_CHANGE_FAILED,
         2, 0},
        {"upload fails", [](UpdateRun& r) { r.machine.modem.failPut = {"config.reg"}; }, IDS_CHANGE_FAILED, 1, 0},
        {"read-back differs", [](UpdateRun& r) { r.machine.modem.corruptPut = {"vxworks.z"}; }, IDS_CHANGE_FAILED, 1,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateRun run;
        c.change(run);
        run.PressOk();
        ASSERT_EQ(run.Messages(), std::vector<int>{c.message});
        const std::string box = run.view.boxes.back().text;

        // korvcheck on the machine the run left, given the package the run found.
        const std::string name = run.machine.currentFolder.at(0);
        run.machine.PutLocal("D:\\shop\\" + name, "the package");
        run.machine.MakeFolder("C:\\check");
        CheckRequest request;
        request.appName = "korvcheck";
        request.workFolder = "C:\\check";
        request.packagePath = "D:\\shop\\" + name;
        request.packageName = name;
        ModemReport report = CheckModem(run.machine, request);

        EXPECT_EQ(report.exitStatus, c.checkStatus) << report.problem;
        EXPECT_EQ(report.message, c.checkMessage);
        if (c.checkMessage) {
            EXPECT_EQ(report.messageText, box);
        }
        if (c.message == 0) {
            EXPECT_EQ(report.loginText, box);
        }
        // Whatever the utility refused for the package itself, korvcheck refuses too.
        bool packageRefused = c.message == IDS_EXTRACT_FAILED || (c.message == IDS_CHANGE_FAILED && c.checkStatus == 2);
        EXPECT_EQ(!report.faults.empty() || report.problem.rfind("the package", 0) == 0, packageRefused)
            << report.problem;
        EXPECT_EQ(report.exitStatus == 0, c.message == IDS_UPDATE_DONE);
    }
}

}  // namespace
}  // namespace korv
