/*
 * Turns the times and events a transport reports into verdicts on an FTP operation; the clock is
 * the caller's. FtpWatch holds the login's deadline first, then a reply deadline, then a
 * SpeedFloor while data flows, and a reply deadline again once the data ends; Check tests
 * whichever is in force. When the operation is over, ClassifyTransfer derives its ending from the
 * collected facts.
 */
#include "FtpPolicy.h"

#include <algorithm>

#include "MessageTexts.h"
#include "Settings.h"
#include "ShortText.h"

namespace korv {

namespace {
// A day: no wait of the component may be longer, and a millisecond count stays in 32 bits.
constexpr unsigned long kMaxTimeoutMs = 86400000;

uint64_t Timeout(IPlatform& platform, const Setting& setting) {
    // The factory text must start with a number: std::stoul throws on anything else.
    unsigned long value = std::stoul(setting.factory);
    ReadNumberSetting(platform, setting, 1, kMaxTimeoutMs, value);
    return value;
}
}  // namespace

FtpTimeouts ReadFtpTimeouts(IPlatform& platform) {
    return {Timeout(platform, kConnectTimeoutMs), Timeout(platform, kIoTimeoutMs)};
}

bool ResolveModemPort(IPlatform& platform, unsigned port, unsigned& resolved) {
    if (port != 0) {
        // Written even when the port is above 65535, so the result must be checked before
        // `resolved` is used.
        resolved = port;
        return port <= 65535;
    }
    unsigned long value = 0;
    if (!ReadNumberSetting(platform, kModemPort, 1, 65535, value)) return false;
    resolved = static_cast<unsigned>(value);
    return true;
}

// The window is at least 1 ms: with 0, CloseWindows would never advance m_windowStart and would
// loop forever.
SpeedFloor::SpeedFloor(uint64_t windowMs, uint64_t startMs)
    : m_windowMs(std::max<uint64_t>(windowMs, 1)), m_windowStart(startMs) {}

void SpeedFloor::CloseWindows(uint64_t nowMs) {
    // Once a window has failed the later ones change nothing.
    while (!m_failed && nowMs >= m_windowStart + m_windowMs) {
        // At least 1 KiB a second over the whole window: bytes / (T / 1000) >= 1024.
        if (m_inWindow * 1000 < kSpeedFloorBytesPerSecond * m_windowMs) m_failed = true;
        // One call may close several windows. With T = 1000 and start 0, 5000 bytes counted and a
        // call at 2000, the first window passes, then the second is judged with 0 bytes and fails.
        m_windowStart += m_windowMs;
        m_inWindow = 0;
    }
}

void SpeedFloor::Moved(uint64_t nowMs, uint64_t bytes) {
    // Finished windows are judged first, so bytes arriving exactly at a window's end count for the
    // next one.
    CloseWindows(nowMs);
    m_inWindow += bytes;
}

bool SpeedFloor::Failed(uint64_t nowMs) {
    CloseWindows(nowMs);
    return m_failed;
}

void FtpWatch::BeginLogin(uint64_t nowMs) {
    Idle();
    m_loginDeadline = nowMs + m_timeouts.connectMs;
}

void FtpWatch::EndLogin() {
    m_loginDeadline = UINT64_MAX;
    Idle();
}

void FtpWatch::AwaitReply(uint64_t nowMs) {
    m_inData = false;
    m_replyDeadline = nowMs + m_timeouts.ioMs;
}

void FtpWatch::ReplyLine(uint64_t nowMs, bool last, int code) {
    if (!last) return;
    m_replyDeadline = UINT64_MAX;
    if (code >= 100 && code < 200) DataStarted(nowMs);
    else m_inData = false;
}

void FtpWatch::DataStarted(uint64_t nowMs) {
    m_replyDeadline = UINT64_MAX;
    m_inData = true;
    m_floor = SpeedFloor(m_timeouts.ioMs, nowMs);
}

void FtpWatch::DataMoved(uint64_t nowMs, uint64_t bytes) {
    if (m_inData) m_floor.Moved(nowMs, bytes);
}

void FtpWatch::DataEnded(uint64_t nowMs) {
    // If the final reply came before the end of the data, ReplyLine has already cleared m_inData;
    // setting a deadline here would then await a reply that is not due.
    if (!m_inData) return;
    m_inData = false;
    m_replyDeadline = nowMs + m_timeouts.ioMs;
}

void FtpWatch::Idle() {
    m_replyDeadline = UINT64_MAX;
    m_inData = false;
}

// Not const: asking the floor closes the windows that have ended by `nowMs`. A deadline counts as
// passed at its very millisecond.
FtpExpiry FtpWatch::Check(uint64_t nowMs) {
    if (nowMs >= m_loginDeadline) return FtpExpiry::Deadline;
    if (m_loginDeadline != UINT64_MAX) return FtpExpiry::None;  // the login's bound is the only one
    if (nowMs >= m_replyDeadline) return FtpExpiry::Deadline;
    if (m_inData && m_floor.Failed(nowMs)) return FtpExpiry::TooSlow;
    return FtpExpiry::None;
}

// The first matching rule wins. A 550 on a kept connection gives Refused; the same 550 with the
// connection gone gives Lost, as does a failure whose last reply is below 400.
GetEnd ClassifyTransfer(const FtpFacts& facts) {
    if (facts.succeeded) return GetEnd::Done;
    if (facts.overLimit) return GetEnd::OverLimit;
    if (facts.localFailed && facts.connectionKept) return GetEnd::Refused;
    if (facts.connectionKept && facts.answered && facts.replyCode >= 400) return GetEnd::Refused;
    return GetEnd::Lost;
}

const char kFtpTextTimeout[] = KORV_TEXT_FTP_TIMEOUT;
const char kFtpTextCannotConnect[] = KORV_TEXT_FTP_CANNOT_CONNECT;
const char kFtpTextNotResolved[] = KORV_TEXT_FTP_NOT_RESOLVED;
const char kFtpTextConnectionAborted[] = KORV_TEXT_FTP_CONNECTION_ABORTED;
const char kFtpTextBadLogin[] = KORV_TEXT_FTP_BAD_LOGIN;

std::string FtpShownText(const std::string& cp949, const std::vector<std::string>& secrets,
                         size_t maxBytes) {
    const std::string masked = MaskSecrets(cp949, secrets);
    return masked.substr(0, Cp949Prefix(masked, maxBytes));
}

InternetException FtpTimeoutError() { return InternetException(kErrorInternetTimeout, kFtpTextTimeout); }

InternetException FtpCannotConnectError() {
    return InternetException(kErrorInternetCannotConnect, kFtpTextCannotConnect);
}

InternetException FtpLoginExpiredError(bool connected) {
    return connected ? FtpTimeoutError() : FtpCannotConnectError();
}

}  // namespace korv
