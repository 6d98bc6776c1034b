// The package check: a package's revision record passes exactly when the modem, holding
// it, would pass the next run's identity check and VAN-version read.
#include "Fixture.h"
#include "PackageCheck.h"

namespace korv {
namespace {

struct Record {
    const char* name;
    // A std::string with its own length, because one of the records holds a zero byte.
    std::string bytes;
    int nextRun;  // the message the next run shows for this record on the modem; 0: the prompt
};
// GoogleTest finds this through the argument's namespace and prints the name; otherwise a failure
// would show the struct's raw bytes.
void PrintTo(const Record& c, std::ostream* os) { *os << c.name; }

class RecordCheck : public testing::TestWithParam<Record> {};

// The same bytes are judged twice: by RecordFault as a file in the package folder, and by a full
// run that finds them on the modem. If either side starts to judge differently, a row fails here.
TEST_P(RecordCheck, AgreesWithTheNextRun) {
    const Record& c = GetParam();
    fake::Log log;
    fake::Platform machine(log);
    machine.PutLocal("C:\\pkg\\REVISION.TXT", c.bytes);
    const std::string fault = RecordFault(machine, "C:\\pkg\\REVISION.TXT");
    EXPECT_EQ(fault.empty(), c.nextRun == 0) << fault;

    UpdateRun next;
    next.machine.modem.files["revision.txt"] = c.bytes;
    next.PressOk();
    ASSERT_FALSE(next.view.boxes.empty());
    const auto& first = next.view.boxes.front();
    // Just the first box counts: the OK/Cancel prompt means the record was accepted and becomes 0,
    // and a refusal gives its message number.
    EXPECT_EQ(first.type == kMbOkCancel ? 0 : first.number, c.nextRun);
}

// Puts the fourth "[" at the given place, counted from 1. The start is 22 bytes long, so 501 adds
// 478 x's and the bracket becomes byte 501, at index 500. The argument must be at least 23, or the
// unsigned subtraction wraps round.
std::string Padded(size_t fourthBracketAt) {
    std::string r = "R041101[KV5120M][b][c]";
    r += std::string(fourthBracketAt - 1 - r.size(), 'x');
    return r + "[V1]";
}

// Rows come in pairs around a limit: a fourth bracket at byte 501 passes and at 502 does not. A
// short record may end without one, as "Shortest" does. Two literals are split because "\x1A101"
// and "\020" would each be read as a single escape. ZeroInModel gives its length, 17, since the
// text would otherwise end at the zero byte. The names become parts of test names, so they must be
// unique and hold just letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Records, RecordCheck,
    testing::Values(
        Record{"Good", kGoodRecord, 0},
        Record{"Shortest", "R041101[KV5120M", 0},
        Record{"LineEndBeforeBracket", "R041101\r\n[KV5120MX]", 0},
        Record{"FFEndsTheSkip", "R041101 \xFFKV5120M", 0},
        Record{"FourthBracketAt501", Padded(501), 0},
        Record{"FourthBracketAt502", Padded(502), IDS_NOT_UPDATABLE},
        Record{"ThreeBracketsIn600", "R041101[KV5120M][b]" + std::string(600, 'x'), IDS_NOT_UPDATABLE},
        Record{"Empty", "", IDS_NOT_UPDATABLE},
        Record{"Lowercase", "r041101 [KV5120M]", IDS_NOT_UPDATABLE},
        Record{"OtherRevision", "R041102 [KV5120M]", IDS_NOT_UPDATABLE},
        Record{"LeadingLineEnd", "\r\nR041101 [KV5120M]", IDS_NOT_UPDATABLE},
        Record{"CtrlZInRevision", "R041\x1A" "101 [KV5120M]", IDS_NOT_UPDATABLE},
        Record{"OtherModel", "R041101 [KV5130M][a][b][V1]", IDS_WRONG_MODEL},
        Record{"BlankBeforeModel", "R041101 [ KV5120M]", IDS_WRONG_MODEL},
        Record{"NoBracket", "R041101 KV5120M", IDS_WRONG_MODEL},
        Record{"ZeroInModel", std::string("R041101 [KV5\0" "20M]", 17), IDS_WRONG_MODEL},
        Record{"CtrlZBeforeModel", "R041101 \x1A[KV5120M]", IDS_WRONG_MODEL},
        Record{"Over64KiB", kGoodRecord + std::string(64 * 1024, ' '), IDS_NO_MODEM_VERSION}),
    [](const testing::TestParamInfo<Record>& info) { return std::string(info.param.name); });

// Each reason names its file; the letter-case name and a missing record (when required).
TEST(PackageCheck, NamesEveryReason) {
    fake::Log log;
    fake::Platform machine(log);
    machine.PutLocal("C:\\pkg\\vxworks.z", "");
    machine.PutLocal("C:\\pkg\\REVISION.TXT", "R041101 [KV5130M]");
    std::vector<std::string> got;
    // A fault of the package as a whole has an empty file, which is why the first expected text
    // starts with a colon.
    for (const PackageFault& f : CheckPackageFolder(machine, "C:\\pkg", "Nice")) got.push_back(f.file + ": " + f.reason);
    // One call reports all three faults, and their order is part of what is compared.
    EXPECT_EQ(got, (std::vector<std::string>{
                       ": the package's name differs from NICE only in letter case: no certificate would be sent",
                       "REVISION.TXT: the revision record REVISION.TXT does not name model KV5120M right after its "
                       "first \"[\": the next run would refuse the modem",
                       "vxworks.z: the firmware image vxworks.z is empty"}));

    machine.files.clear();
    machine.PutLocal("C:\\pkg\\vxworks.z", "image");
    got.clear();
    // The last argument makes the record required, so its absence is now a fault. Each absent
    // certificate gets a reason of its own.
    for (const PackageFault& f : CheckPackageFolder(machine, "C:\\pkg", "SMARTRO", true)) got.push_back(f.reason);
    EXPECT_EQ(got, (std::vector<std::string>{
                       "the revision record REVISION.TXT is missing",
                       "server.key is missing: a SMARTRO package must hold it (the update deletes the modem's "
                       "certificates)",
                       "server.pem is missing: a SMARTRO package must hold it (the update deletes the modem's "
                       "certificates)"}));
    // With the record added, a KIS package is complete: unlike SMARTRO it needs no certificates.
    machine.PutLocal("C:\\pkg\\REVISION.TXT", kGoodRecord);
    EXPECT_TRUE(CheckPackageFolder(machine, "C:\\pkg", "KIS", true).empty());
}

// A package whose name does not fit the certificates it holds was renamed on the way (a
// browser's second download): the update would delete the modem's certificates and send
// none. A record whose VAN version is empty is refused where packages are made.
TEST(PackageCheck, RenamedPackagesAndEmptyVersions) {
    struct Case {
        const char* van;
        std::vector<const char*> files;
        // Null stands for the good record.
        const char* record;
        bool recordRequired;
        std::vector<std::string> reasons;
    };
    const std::string good = kGoodRecord;
    // The lists are exact, so "nice" with SERVER2.PEM must give the letter-case reason alone, not
    // a second one about the certificate. The record without a fourth pair of brackets appears
    // twice: it passes when the record is not required and fails when it is. An empty fourth pair
    // fails in the same way as none.
    const std::vector<Case> cases = {
        {"NICE (1)", {"SERVER2.PEM"}, nullptr, false,
         {"SERVER2.PEM is a certificate of NICE packages, but the package is named \"NICE (1)\": the update would "
          "not send it (rename the package NICE.exe)"}},
        {"SMARTRO", {"server.key", "server.pem", "SERVER2.PEM"}, nullptr, false,
         {"SERVER2.PEM is a certificate of NICE packages, but the package is named \"SMARTRO\": the update would "
          "not send it (rename the package NICE.exe)"}},
        {"Smartro_x", {"server.pem"}, nullptr, false,
         {"server.pem is a certificate of SMARTRO packages, but the package is named \"Smartro_x\": the update "
          "would not send it (rename the package SMARTRO.exe)"}},
        {"nice", {"SERVER2.PEM"}, nullptr, false,
         {"the package's name differs from NICE only in letter case: no certificate would be sent"}},
        {"NICE", {"SERVER2.PEM"}, nullptr, false, {}},
        {"KIS", {}, nullptr, false, {}},
        {"KIS", {}, "R041101 [KV5120M ADSL]\r\n", false, {}},
        {"KIS", {}, "R041101 [KV5120M ADSL]\r\n", true,
         {"the revision record REVISION.TXT has no VAN version in its fourth pair of brackets "
          "([...][...][...][V2.31]): the prompt would show none"}},
        {"KIS", {}, "R041101 [KV5120M ADSL][VAN][LINE][]\r\n", true,
         {"the revision record REVISION.TXT has no VAN version in its fourth pair of brackets "
          "([...][...][...][V2.31]): the prompt would show none"}},
    };
    for (const Case& c : cases) {
        // A new machine for each case, or certificates put down for one would still lie in the
        // folder for the next.
        fake::Log log;
        fake::Platform machine(log);
        machine.PutLocal("C:\\pkg\\vxworks.z", "image");
        machine.PutLocal("C:\\pkg\\REVISION.TXT", c.record ? c.record : good);
        for (const char* file : c.files) machine.PutLocal(std::string("C:\\pkg\\") + file, "cert");
        std::vector<std::string> got;
        for (const PackageFault& f : CheckPackageFolder(machine, "C:\\pkg", c.van, c.recordRequired)) {
            got.push_back(f.reason);
        }
        EXPECT_EQ(got, c.reasons) << c.van << (c.record ? c.record : "");
    }
}

}  // namespace
}  // namespace korv
