// The FTP component's rules, the same for both builds: the speed floor, the deadline of
// each wait, how an operation ended, the texts it raises and the settings it reads.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "FakeMachine.h"
#include "FtpPolicy.h"

namespace korv {
namespace {

// Bytes moved at given times (ms from the transfer's start), with a window of 10 s: each
// window must move 10240 bytes.
TEST(FtpPolicy, SpeedFloorJudgesEachWholeWindowWhateverTheRhythm) {
    struct Case {
        const char* what;
        std::vector<std::pair<uint64_t, uint64_t>> moves;  // (ms, bytes)
        uint64_t askedAt;
        bool failed;
    } cases[] = {
        {"nothing yet, window open", {}, 9999, false},
        {"nothing at all: judged at the window's end without a byte", {}, 10000, true},
        {"exactly the floor", {{5000, 10240}}, 10000, false},
        {"a byte short", {{5000, 10239}}, 10000, true},
        {"fast at first, then nothing for a window", {{0, 1 << 20}}, 19999, false},
        {"fast at first, then nothing for a window (judged)", {{0, 1 << 20}}, 20000, true},
        // 6 KiB every 9 s (683 bytes a second) in bursts: the second window holds one burst.
        {"bursts under the floor", {{0, 6144}, {9000, 6144}, {18000, 6144}}, 20000, true},
        {"bursts under the floor, first window", {{0, 6144}, {9000, 6144}}, 19999, false},
        // A byte at the very end of a window belongs to the next one.
        {"the window's last moment", {{9999, 10240}}, 10000, false},
        {"the next window's first moment", {{10000, 10240}}, 10000, true},
        // One burst cannot carry later windows.
        {"a big burst late", {{9000, 100000}}, 20000, true},
        {"steady 1 KiB a second", {{1000, 1024}, {2000, 1024}, {3000, 1024}, {4000, 1024}, {5000, 1024},
                                   {6000, 1024}, {7000, 1024}, {8000, 1024}, {9000, 1024}, {9500, 1024}},
         10000, false},
    };
    for (const Case& c : cases) {
        SpeedFloor floor(10000, 50000);
        for (const auto& move : c.moves) floor.Moved(50000 + move.first, move.second);
        EXPECT_EQ(floor.Failed(50000 + c.askedAt), c.failed) << c.what;
    }
}

// Events on one control connection, with connect time-out 3 s and I/O time-out 10 s.
TEST(FtpPolicy, WatchBoundsTheLoginAndEachReplyInAll) {
    enum Ev { Login, LoginDone, Sent, Continued, Final, Prelim, Moved, DataEnd };
    struct Case {
        const char* what;
        std::vector<std::pair<uint64_t, Ev>> events;
        uint64_t askedAt;
        FtpExpiry expiry;
    } cases[] = {
        {"login within its bound", {{0, Login}, {100, Sent}}, 2999, FtpExpiry::None},
        {"login past its bound", {{0, Login}, {100, Sent}}, 3000, FtpExpiry::Deadline},
        {"a greeting that goes on for ever", {{0, Login}, {1000, Continued}, {2000, Continued}, {2900, Continued}},
         3000, FtpExpiry::Deadline},
        {"idle after the login", {{0, Login}, {500, LoginDone}}, 100000, FtpExpiry::None},
        {"a reply in time", {{0, Sent}, {9999, Final}}, 50000, FtpExpiry::None},
        {"a reply awaited", {{0, Sent}}, 9999, FtpExpiry::None},
        {"a reply late", {{0, Sent}}, 10000, FtpExpiry::Deadline},
        {"continuation lines never stretch a reply",
         {{0, Sent}, {3000, Continued}, {6000, Continued}, {9000, Continued}}, 10000, FtpExpiry::Deadline},
        {"the next command has its own bound", {{0, Sent}, {9000, Final}, {9500, Sent}}, 19000, FtpExpiry::None},
        {"data moving fast", {{0, Sent}, {10, Prelim}, {5000, Moved}, {15000, Moved}}, 20009, FtpExpiry::None},
        {"data that stopped", {{0, Sent}, {10, Prelim}, {5000, Moved}}, 20010, FtpExpiry::TooSlow},
        {"the final reply after the data", {{0, Sent}, {10, Prelim}, {100, Moved}, {200, DataEnd}}, 10199,
         FtpExpiry::None},
        {"the final reply late after the data", {{0, Sent}, {10, Prelim}, {100, Moved}, {200, DataEnd}}, 10200,
         FtpExpiry::Deadline},
    };
    for (const Case& c : cases) {
        FtpWatch watch({3000, 10000});
        for (const auto& event : c.events) {
            uint64_t at = 1000000 + event.first;
            switch (event.second) {
            case Login: watch.BeginLogin(at); break;
            case LoginDone: watch.EndLogin(); break;
            case Sent: watch.AwaitReply(at); break;
            case Continued: watch.ReplyLine(at, false, 220); break;
            case Final: watch.ReplyLine(at, true, 200); break;
            case Prelim: watch.ReplyLine(at, true, 150); break;
            case Moved: watch.DataMoved(at, 1 << 20); break;
            case DataEnd: watch.DataEnded(at); break;
            }
        }
        EXPECT_EQ(watch.Check(1000000 + c.askedAt), c.expiry) << c.what;
    }
}

TEST(FtpPolicy, HowATransferEndedComesFromTheFactsAlone) {
    auto facts = [](bool succeeded, bool overLimit, bool localFailed, bool answered, int code, bool kept) {
        FtpFacts f;
        f.succeeded = succeeded;
        f.overLimit = overLimit;
        f.localFailed = localFailed;
        f.answered = answered;
        f.replyCode = code;
        f.connectionKept = kept;
        return f;
    };
    struct Case {
        const char* what;
        FtpFacts facts;
        GetEnd end;
    } cases[] = {
        {"done", facts(true, false, false, true, 226, true), GetEnd::Done},
        {"over its bound", facts(false, true, false, false, 150, false), GetEnd::OverLimit},
        {"refused by the modem", facts(false, false, false, true, 550, true), GetEnd::Refused},
        {"refused after its data (disk full)", facts(false, false, false, true, 451, true), GetEnd::Refused},
        {"local file not written", facts(false, false, true, true, 226, true), GetEnd::Refused},
        {"a refusal on a connection then lost", facts(false, false, false, true, 550, false), GetEnd::Lost},
        {"cut short with an old reply", facts(false, false, false, false, 550, true), GetEnd::Lost},
        {"timed out", facts(false, false, false, false, 0, false), GetEnd::Lost},
    };
    for (const Case& c : cases) EXPECT_EQ(ClassifyTransfer(c.facts), c.end) << c.what;
}

TEST(FtpPolicy, TextsAreMaskedBeforeTheyAreCutAtACharacterBoundary) {
    const std::vector<std::string> secrets = {"adsl", "birchlot-secret"};
    struct Case {
        const char* what;
        std::string text;
        size_t maxBytes;
        std::string shown;
    } cases[] = {
        {"short", "530 adsl birchlot-secret", 254, "530 **** ****"},
        // Cut first, "birchlot-s" would be left: no secret to find any more.
        {"secret across the cut", std::string(240, 'x') + " birchlot-secret done", 254,
         std::string(240, 'x') + " **** done"},
        {"secret past the cut", std::string(250, 'x') + " birchlot-secret", 254, std::string(250, 'x') + " ***"},
        // "가" is B0 A1: never cut between its two bytes.
        {"double-byte character at the cut", "5" + std::string(2, '\xB0') + "\xA1\xB0\xA1", 4, "5\xB0\xB0"},
        {"cut inside a pair", "ab\xB0\xA1", 3, "ab"},
        {"two secrets side by side", "adslbirchlot-secret", 254, "********"},
    };
    for (const Case& c : cases) EXPECT_EQ(FtpShownText(c.text, secrets, c.maxBytes), c.shown) << c.what;

    EXPECT_EQ(FtpTimeoutError().m_dwError, 12002u);
    EXPECT_EQ(FtpTimeoutError().GetErrorMessage(255).substr(0, 4), "\xC0\xDB\xBE\xF7");  // "작업"
    // A login past its deadline: silent after the connection was taken (the network-settings
    // box), or never answered at all (the modem-unreachable box), alike in both builds.
    EXPECT_EQ(FtpLoginExpiredError(true).m_dwError, 12002u);
    EXPECT_EQ(FtpLoginExpiredError(false).m_dwError, 12029u);
    EXPECT_EQ(FtpLoginExpiredError(false).GetErrorMessage(255).substr(0, 4), "\xBC\xAD\xB9\xF6");  // "서버"
    // The error's own cut keeps whole characters too.
    EXPECT_EQ(InternetException(1, "a\xB0\xA1").GetErrorMessage(3), "a");
}

TEST(FtpPolicy, SettingsAreReadOnceWithTheirRanges) {
    struct Case {
        const char* port;  // nullptr: unset
        bool ok;
        unsigned resolved;
    } ports[] = {
        {nullptr, true, 21}, {"", true, 21}, {"2121", true, 2121}, {"65535", true, 65535},
        {"65536", false, 0}, {"0", false, 0}, {"-1", false, 0}, {"21x", false, 0},
        {" 21", false, 0}, {"99999999999999999999", false, 0}, {"+21", false, 0},
    };
    for (const Case& c : ports) {
        fake::Log log;
        fake::Platform machine(log);
        if (c.port) machine.settings["KORV_MODEM_PORT"] = c.port;
        unsigned resolved = 0;
        EXPECT_EQ(ResolveModemPort(machine, 0, resolved), c.ok) << (c.port ? c.port : "unset");
        if (c.ok) {
            EXPECT_EQ(resolved, c.resolved);
        }
    }

    fake::Log log;
    fake::Platform machine(log);
    machine.settings["KORV_CONNECT_TIMEOUT_MS"] = "1500";
    machine.settings["KORV_IO_TIMEOUT_MS"] = "0";  // no number in range: the factory value
    FtpTimeouts timeouts = ReadFtpTimeouts(machine);
    EXPECT_EQ(timeouts.connectMs, 1500u);
    EXPECT_EQ(timeouts.ioMs, 60000u);
}

}  // namespace
}  // namespace korv
