// The rules of every FTP operation, the same for both builds: how long each wait may
// last, how slow a transfer may be, how an operation ended and what its texts say. The
// platform's FTP component only moves bytes; it reports what happened here and asks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Platform.h"

namespace korv {

struct FtpTimeouts {
    uint64_t connectMs;  // TCP connect, greeting and login, all together
    uint64_t ioMs;       // each reply, and the window of the speed floor
};

// The time-out settings (their factory values when unset or not a number in range).
FtpTimeouts ReadFtpTimeouts(IPlatform& platform);

// The modem's FTP port: `port` itself unless it is 0, which means the port setting. False
// when the setting is no port number (the login then fails as one that cannot connect,
// before anything is contacted).
bool ResolveModemPort(IPlatform& platform, unsigned port, unsigned& resolved);

// A transfer must move at least 1 KiB a second over each whole window of the I/O time-out,
// counted from its start: window k, [start + k*T, start + (k+1)*T), must move at least
// 1024*T/1000 bytes, whatever the rhythm of the bytes inside it. A window is judged when
// it ends, even if no byte came.
class SpeedFloor {
public:
    SpeedFloor(uint64_t windowMs, uint64_t startMs);
    // `bytes` moved at `nowMs` (times never go back).
    void Moved(uint64_t nowMs, uint64_t bytes);
    // True once a window that ended at or before `nowMs` fell short.
    bool Failed(uint64_t nowMs);

private:
    void CloseWindows(uint64_t nowMs);
    uint64_t m_windowMs;
    uint64_t m_windowStart;
    uint64_t m_inWindow = 0;
    bool m_failed = false;
};

enum class FtpExpiry {
    None,
    Deadline,  // the login, or a reply, took longer than its time-out
    TooSlow,   // a transfer fell under the speed floor
};

// Watches one control connection: the transport tells it what happened, with the time in
// milliseconds of a steady clock, and asks whether the operation under way must be given
// up. The login is bound as a whole by the connect time-out; after it each awaited reply
// has the I/O time-out in all, counted from the command (or from the end of a transfer's
// data), so lines that continue a reply can never stretch it; while data moves, the speed
// floor rules instead.
class FtpWatch {
public:
    explicit FtpWatch(FtpTimeouts timeouts) : m_timeouts(timeouts) {}

    void BeginLogin(uint64_t nowMs);
    void EndLogin();
    // A command went out, or the transport waits for a reply of its own accord.
    void AwaitReply(uint64_t nowMs);
    // A reply line came; `last` when it ends the reply (a line continuing it changes nothing).
    // A last line with a 1xx code opens the transfer's data.
    void ReplyLine(uint64_t nowMs, bool last, int code);
    // The transfer's data starts moving (for a transport that hears no 1xx code).
    void DataStarted(uint64_t nowMs);
    void DataMoved(uint64_t nowMs, uint64_t bytes);
    // The data has all moved: the final reply is awaited, with the I/O time-out.
    void DataEnded(uint64_t nowMs);
    // Nothing is awaited any more (the operation ended).
    void Idle();

    FtpExpiry Check(uint64_t nowMs);

private:
    FtpTimeouts m_timeouts;
    uint64_t m_loginDeadline = UINT64_MAX;
    uint64_t m_replyDeadline = UINT64_MAX;
    bool m_inData = false;
    SpeedFloor m_floor{1, 0};
};

// What the transport knows once an operation has returned.
struct FtpFacts {
    bool succeeded = false;      // the transfer went through and its final reply was 2xx
    bool overLimit = false;      // the download would have held more than its bound
    bool localFailed = false;    // the local file could not be opened, read or written
    bool answered = false;       // the operation's last command got a final reply
    int replyCode = 0;           // that reply's code
    bool connectionKept = false; // the control connection is still usable afterwards
};

// How a download (or any transfer) ended, decided from the facts alone: refused only when
// the modem said so on a connection that is still there; a transfer cut short tells
// nothing of the file.
GetEnd ClassifyTransfer(const FtpFacts& facts);

// Texts of the system's own for the failures the component raises itself (code page 949,
// from messages/catalogue.toml).
extern const char kFtpTextTimeout[];
extern const char kFtpTextCannotConnect[];
extern const char kFtpTextNotResolved[];
extern const char kFtpTextConnectionAborted[];
extern const char kFtpTextBadLogin[];

// The most of a text an error can carry: what fits a 255-byte buffer with its zero.
constexpr size_t kFtpErrorTextBytes = 254;

// A text from the modem fit for an error or the trace: the user name and password shown
// as ****, then cut to `maxBytes` at a character boundary (never the other way round: a
// cut secret would no longer be found).
std::string FtpShownText(const std::string& cp949, const std::vector<std::string>& secrets,
                         size_t maxBytes = kFtpErrorTextBytes);

// The error a login gets when its deadline passed, in both builds.
InternetException FtpTimeoutError();
// The error a login gets when the modem could not be reached, or the port setting is bad.
InternetException FtpCannotConnectError();
// The error a login gets when the connect time-out passed: a modem that never answered the
// connection attempt could not be connected to, as the system says once its own attempts
// run out; only one that took the connection and then kept silent has timed out.
InternetException FtpLoginExpiredError(bool connected);

}  // namespace korv
