// A modem that ended the session while the prompt was up: one more login and a second
// read of the record, before anything on the modem is removed.
#include <functional>

#include "Fixture.h"
#include "RevisionRecord.h"

namespace korv {
namespace {

// Runs whole updates against the fake modem and checks what happens between the prompt and the
// first delete. Raising the fake's session counter from the prompt hook makes the login taken
// before the prompt stale, so OK must lead through noop, close, a new login and a second get of
// the record before any dele. AfterPrompt cuts the run's log down to these operations so their
// order can be compared. The refusal cases change the modem in that same hook, once the first
// checks have passed, so only the second look can stop them.
const char kOtherVersion[] = "R041101 free text [KV5120M x][two][three][V1.2.4]rest\r\n";
const char kOtherModel[] = "R041101 free text [KV5121M x][two][three][V1.2.3]rest\r\n";

// The FTP operations and the boxes, in order, from the prompt on.
std::vector<std::string> AfterPrompt(const UpdateRun& run) {
    std::vector<std::string> ops;
    bool prompted = false;
    for (const auto& line : run.log) {
        // Stays true once the prompt's own line is met, so that line is ops[0] and what follows it
        // starts at ops[1].
        prompted = prompted || line == "box 0 1";
        if (!prompted) continue;
        for (const char* op : {"noop", "login ", "get ", "dele ", "put ", "ftp close", "box "}) {
            if (line.rfind(op, 0) == 0) ops.push_back(line);
        }
    }
    return ops;
}

TEST(Resume, LiveSessionIsAskedOnceAndKept) {
    UpdateRun run;
    run.PressOk();
    std::vector<std::string> ops = AfterPrompt(run);
    // Ends the test here when the list is shorter, since the next lines index into it.
    ASSERT_GE(ops.size(), 3u);
    EXPECT_EQ(ops[1], "noop");
    EXPECT_EQ(ops[2], "dele config.reg.bak");
    // The one login is the one made before the prompt; a live session goes from noop straight to
    // the first delete.
    EXPECT_EQ(run.Lines("login").size(), 1u);
    EXPECT_EQ(run.Messages(), std::vector<int>{IDS_UPDATE_DONE});
}

TEST(Resume, EndedSessionLogsInAgainAndRereadsTheRecord) {
    UpdateRun run;
    run.view.onPrompt = [&] { ++run.machine.modem.session; };
    run.PressOk();
    std::vector<std::string> ops = AfterPrompt(run);
    ASSERT_GE(ops.size(), 6u);
    EXPECT_EQ(std::vector<std::string>(ops.begin(), ops.begin() + 6),
              (std::vector<std::string>{"box 0 1", "noop", "ftp close", "login 192.168.1.1 adsl birchlot 0",
                                        "get revision.txt C:\\KVtemp\\kv_re.tmp 0 128 1", "dele config.reg.bak"}));
    EXPECT_EQ(run.machine.modem.getLimits["revision.txt"], kRevisionRecordLimit);
    EXPECT_EQ(run.Messages(), std::vector<int>{IDS_UPDATE_DONE});
    EXPECT_EQ(run.machine.modem.files["vxworks.z"], run.machine.package["vxworks.z"]);
    EXPECT_EQ(run.machine.sessionsOpen, 0);
}

// What the modem holds when it is logged into again: each refuses the update with
// message 10, nothing removed or sent, the status still the connecting text.
struct Changed {
    const char* name;
    // Called from the prompt hook, so the first login and the first record checks still see the
    // unchanged modem.
    std::function<void(UpdateRun&)> meanwhile;
};
// googletest prints a parameter through this overload; without it a failure would show the
// struct's raw bytes.
void PrintTo(const Changed& c, std::ostream* os) { *os << c.name; }

class ResumeRefused : public testing::TestWithParam<Changed> {};

TEST_P(ResumeRefused, EndsWithMessage10AndTouchesNothing) {
    UpdateRun run;
    run.view.onPrompt = [&] {
        ++run.machine.modem.session;
        GetParam().meanwhile(run);
    };
    auto before = run.machine.modem.files;
    // Some cases replace or erase the record themselves, so it is left out of both copies and
    // every other file must match.
    before.erase("revision.txt");
    run.PressOk();
    EXPECT_EQ(run.Messages(), std::vector<int>{IDS_CHANGE_FAILED});
    EXPECT_EQ(run.view.boxes.back().status, LoadMessage(IDS_CONNECTING));
    EXPECT_EQ(run.view.boxes.back().progressAt, -1);
    EXPECT_FALSE(run.Logged("dele"));
    EXPECT_FALSE(run.Logged("put"));
    auto after = run.machine.modem.files;
    after.erase("revision.txt");
    EXPECT_EQ(after, before);
    EXPECT_EQ(run.log.back(), "end 2");
    EXPECT_TRUE(run.machine.folders.empty());
    EXPECT_EQ(run.machine.sessionsOpen, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Meanwhile, ResumeRefused,
    testing::Values(
        Changed{"OtherVanVersion", [](UpdateRun& r) { r.machine.modem.files["revision.txt"] = kOtherVersion; }},
        Changed{"OtherModel", [](UpdateRun& r) { r.machine.modem.files["revision.txt"] = kOtherModel; }},
        Changed{"OtherRevision",
                [](UpdateRun& r) { r.machine.modem.files["revision.txt"] = "R041102 [KV5120M][a][b][V1.2.3]"; }},
        Changed{"RecordGone", [](UpdateRun& r) { r.machine.modem.files.erase("revision.txt"); }},
        Changed{"LoginRefused",
                [](UpdateRun& r) { r.machine.modem.loginError = InternetException(12014, "530 Login incorrect."); }}),
    [](const testing::TestParamInfo<Changed>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korv
