// The FTP component on WinInet: one session, one connection, active mode.
#include <windows.h>
#include <wininet.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <vector>

#include "FtpPolicy.h"
#include "Settings.h"
#include "System.h"
#include "TextCodec.h"
#include "Trace.h"

namespace korv {
namespace sys {

namespace {

const DWORD_PTR kContext = 1;
// How often the watchdog looks at the clock.
const DWORD kWatchdogTickMs = 100;

uint64_t NowMs() { return GetTickCount64(); }

// A lock for the watch (this toolchain's threads have no std::mutex).
class Lock {
public:
    Lock() { InitializeCriticalSection(&m_section); }
    ~Lock() { DeleteCriticalSection(&m_section); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    void lock() { EnterCriticalSection(&m_section); }
    void unlock() { LeaveCriticalSection(&m_section); }

private:
    CRITICAL_SECTION m_section;
};

class Hold {
public:
    explicit Hold(Lock& lock) : m_lock(lock) { m_lock.lock(); }
    ~Hold() { m_lock.unlock(); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

private:
    Lock& m_lock;
};

// The watch of the operation under way, fed from the status callback on the calling
// thread and read by the watchdog thread.
struct SharedWatch {
    explicit SharedWatch(FtpTimeouts timeouts) : watch(timeouts) {}
    Lock lock;
    FtpWatch watch;
    std::atomic<bool> expired{false};
};
std::shared_ptr<SharedWatch> g_watch;

// The server's last reply as WinInet kept it. The buffer is always given and zeroed
// with room for a final zero: some implementations copy into it without checking for
// a null one, or end the text only where they find a zero. It grows when the reply
// does not fit.
std::string LastResponse() {
    std::vector<char> reply(1024);
    for (int tries = 0; tries < 4; ++tries) {
        std::fill(reply.begin(), reply.end(), '\0');
        DWORD error = 0;
        DWORD length = static_cast<DWORD>(reply.size() - 1);
        if (InternetGetLastResponseInfoA(&error, reply.data(), &length)) {
            if (length > reply.size() - 1) length = static_cast<DWORD>(reply.size() - 1);
            return std::string(reply.data(), length);
        }
        if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) break;
        reply.resize(std::max<size_t>(static_cast<size_t>(length) + 1, reply.size() * 2));
    }
    return std::string();
}

std::string FormatText(DWORD flags, HMODULE module, DWORD code) {
    wchar_t* buffer = nullptr;
    // The system's language, not the thread's: the caller tells errors apart by their words.
    DWORD n = FormatMessageW(flags | FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS,
                             module, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_SYS_DEFAULT),
                             reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
    std::string text = n ? win::ToCp949(std::wstring(buffer, n)) : std::string();
    if (buffer) LocalFree(buffer);
    return text;
}

// The text of a failed call: WinInet's message table, else the system's, else the
// server's last reply; for an extended error, the server's last reply. A time-out has
// the text both builds give it. The user name and password are hidden before the cut.
std::string ErrorText(DWORD code, const std::vector<std::string>& secrets) {
    std::string text;
    if (code == ERROR_INTERNET_TIMEOUT) {
        text = kFtpTextTimeout;
    } else if (code == ERROR_INTERNET_EXTENDED_ERROR) {
        text = LastResponse();
    } else {
        if (HMODULE wininet = GetModuleHandleW(L"wininet.dll")) {
            text = FormatText(FORMAT_MESSAGE_FROM_HMODULE, wininet, code);
        }
        if (text.empty()) text = FormatText(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, code);
        // A system with no text for the code (Wine has none for a refused login) would
        // leave an empty box: the modem's own reply says more.
        if (text.empty()) text = LastResponse();
    }
    return FtpShownText(text, secrets);
}

// Errors after which the connection is no use: the modem went silent or hung up, and a
// late reply would be taken for the answer to a later command.
bool ConnectionLost(DWORD error) {
    switch (error) {
    case ERROR_INTERNET_TIMEOUT:
    case ERROR_INTERNET_OPERATION_CANCELLED:
    case ERROR_INTERNET_CONNECTION_ABORTED:
    case ERROR_INTERNET_CONNECTION_RESET:
    case ERROR_INTERNET_CANNOT_CONNECT:
    case ERROR_FTP_DROPPED:
        return true;
    default:
        return false;
    }
}

// The replies WinInet waited for and received during the operation under way, from its
// status callback. They tell which of an operation's commands went out last and whether
// it was answered; WinInet's last reply alone may be an earlier command's.
struct ReplyCount {
    unsigned awaited = 0;
    unsigned received = 0;
};
ReplyCount g_replies;
bool g_statusReported = false;  // the system does report; without, nothing can be told

void CALLBACK OnStatus(HINTERNET, DWORD_PTR, DWORD status, LPVOID, DWORD) {
    if (status == INTERNET_STATUS_RECEIVING_RESPONSE) ++g_replies.awaited;
    if (status == INTERNET_STATUS_RESPONSE_RECEIVED) ++g_replies.received;
    g_statusReported = true;
    // WinInet reads a reply's continuation lines within one wait: they never reach us, and
    // never stretch the reply's bound.
    if (std::shared_ptr<SharedWatch> shared = g_watch) {
        Hold hold(shared->lock);
        if (status == INTERNET_STATUS_RECEIVING_RESPONSE) shared->watch.AwaitReply(NowMs());
        if (status == INTERNET_STATUS_RESPONSE_RECEIVED) shared->watch.ReplyLine(NowMs(), true, 0);
    }
}

// Closes `handle` from a thread of its own once the watch gives the operation up: a
// WinInet call blocked on a silent or endless modem then returns (the system's time-out
// options do not bound a reply, and Wine ignores them).
class Watchdog {
public:
    Watchdog(std::shared_ptr<SharedWatch> shared, HINTERNET handle)
        : m_shared(std::move(shared)), m_handle(handle), m_stop(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
        g_watch = m_shared;
        if (m_stop) m_thread = CreateThread(nullptr, 0, &Watchdog::Run, this, 0, nullptr);
    }
    ~Watchdog() {
        g_watch.reset();
        if (m_thread) {
            SetEvent(m_stop);
            WaitForSingleObject(m_thread, INFINITE);
            CloseHandle(m_thread);
        }
        if (m_stop) CloseHandle(m_stop);
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    static DWORD WINAPI Run(LPVOID self) {
        auto* me = static_cast<Watchdog*>(self);
        while (WaitForSingleObject(me->m_stop, kWatchdogTickMs) == WAIT_TIMEOUT) {
            FtpExpiry expiry;
            {
                Hold hold(me->m_shared->lock);
                expiry = me->m_shared->watch.Check(NowMs());
            }
            if (expiry != FtpExpiry::None) {
                me->m_shared->expired = true;
                InternetCloseHandle(me->m_handle);
                break;
            }
        }
        return 0;
    }

    std::shared_ptr<SharedWatch> m_shared;
    HINTERNET m_handle;
    HANDLE m_stop;
    HANDLE m_thread = nullptr;
};

// True when the system reaches `path` as it is written: the final path it resolves for
// the entry equals the path, and the entry is no link or junction itself.
bool ReachedDirectly(const std::wstring& path) {
    HANDLE entry = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (entry == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
    }
    FILE_ATTRIBUTE_TAG_INFO info;
    bool direct = GetFileInformationByHandleEx(entry, FileAttributeTagInfo, &info, sizeof info) &&
                  !(info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
    DWORD size = direct ? GetFinalPathNameByHandleW(entry, nullptr, 0, FILE_NAME_NORMALIZED) : 0;
    std::wstring final(size, L'\0');
    DWORD n = size ? GetFinalPathNameByHandleW(entry, &final[0], size, FILE_NAME_NORMALIZED) : 0;
    CloseHandle(entry);
    return direct && n > 0 && n < size &&
           CompareStringOrdinal(final.data(), static_cast<int>(n), path.data(), static_cast<int>(path.size()),
                                TRUE) == CSTR_EQUAL;
}

// A download never writes through a link: not where the local file should be, nor in
// place of its folder or of any folder above it. (Wine can remove no Unix link that
// stands in for a file or a folder, so one may outlive the clean-up of the work area.)
bool SafeToWrite(const std::string& local) {
    int n = MultiByteToWideChar(CP_ACP, 0, local.data(), static_cast<int>(local.size()), nullptr, 0);
    if (n <= 0) return false;
    std::wstring wide(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_ACP, 0, local.data(), static_cast<int>(local.size()), &wide[0], n);
    DWORD size = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (size == 0) return false;
    std::wstring full(size, L'\0');
    size = GetFullPathNameW(wide.c_str(), size, &full[0], nullptr);
    full.resize(size);
    if (full.compare(0, 2, L"\\\\") == 0) return false;  // the work area is on a drive
    full = L"\\\\?\\" + full;
    size_t slash = full.rfind(L'\\');
    std::wstring folder = full.substr(0, slash);
    if (folder.size() == 6) folder += L'\\';  // a drive's root keeps its backslash
    return ReachedDirectly(folder) && ReachedDirectly(full);
}

const DWORD kTransferChunk = 64 * 1024;

class WinInetConnection : public IFtpConnection {
public:
    WinInetConnection(HINTERNET connection, FtpTimeouts timeouts, std::vector<std::string> secrets)
        : m_connection(connection), m_shared(std::make_shared<SharedWatch>(timeouts)),
          m_secrets(std::move(secrets)) {
        InternetSetStatusCallbackA(m_connection, OnStatus);
    }
    ~WinInetConnection() override { Close(); }

    bool GetFile(const std::string& remote, const std::string& local, bool failIfExists,
                 uint32_t attributes, uint32_t type, uint64_t maxBytes) override {
        m_lastGetReply.clear();
        m_lastGet = Get(remote, local, failIfExists, attributes, type, maxBytes);
        return m_lastGet == GetEnd::Done;
    }

    GetEnd LastGetEnd() const override { return m_lastGet; }
    std::string LastGetReply() const override { return m_lastGetReply; }

    bool PutFile(IByteStream& source, const std::string& remote, uint32_t type, IHash* sent) override {
        if (!Usable()) return false;
        Begin();
        BOOL ok;
        {
            Watchdog watchdog(m_shared, m_connection);
            ok = LoopedPut(source, remote, type, sent);
        }
        End({TypeCommand(type), "PORT", "STOR " + remote}, ok, ok ? 0 : GetLastError());
        return ok != FALSE;
    }

    bool Remove(const std::string& remote) override {
        if (!Usable()) return false;
        Begin();
        BOOL ok;
        {
            Watchdog watchdog(m_shared, m_connection);
            ok = FtpDeleteFileA(m_connection, remote.c_str());
        }
        End({"DELE " + remote}, ok, ok ? 0 : GetLastError());
        return ok != FALSE;
    }

    bool SessionAlive() override {
        if (!Usable()) return false;
        Begin();
        BOOL ok;
        {
            Watchdog watchdog(m_shared, m_connection);
            ok = FtpCommandA(m_connection, FALSE, FTP_TRANSFER_TYPE_BINARY, "NOOP", kContext, nullptr);
        }
        DWORD error = ok ? 0 : GetLastError();
        End({"NOOP"}, ok, error);
        // Any reply but 421 leaves the session in place: a modem may refuse NOOP itself.
        bool replied = ok || error == ERROR_INTERNET_EXTENDED_ERROR;
        bool alive = !m_lost && replied && LastResponse().compare(0, 3, "421") != 0;
        if (!alive) m_lost = true;
        return alive;
    }

    void Close() override {
        if (!m_connection) return;
        // Windows' WinInet says QUIT as it closes the connection, Wine's does not: the
        // QUIT is traced only when a reply to it was awaited, that is when it went out.
        Begin();
        InternetCloseHandle(m_connection);
        m_connection = nullptr;
        ReplyCount count = g_replies;
        if (count.awaited > 0) {
            trace::Ftp("QUIT", count.received >= count.awaited ? LastResponse() : std::string());
        }
    }

private:
    GetEnd Get(const std::string& remote, const std::string& local, bool failIfExists, uint32_t attributes,
               uint32_t type, uint64_t maxBytes) {
        if (!Usable()) return GetEnd::Lost;
        if (!SafeToWrite(local)) return GetEnd::Refused;
        Begin();
        bool overLimit = false;
        BOOL ok;
        {
            Watchdog watchdog(m_shared, m_connection);
            ok = BoundedGet(remote, local, failIfExists, attributes, type, maxBytes, overLimit);
        }
        DWORD error = ok ? 0 : GetLastError();
        End({TypeCommand(type), "PORT", "RETR " + remote}, ok, error);
        if (!ok && error == ERROR_INTERNET_EXTENDED_ERROR) m_lastGetReply = FtpShownText(LastResponse(), m_secrets, 4096);
        // A download that failed must not leave a part of the file behind.
        if (!ok && !(failIfExists && error == ERROR_FILE_EXISTS)) DeleteFileA(local.c_str());
        // The rest of a file past its bound is still in flight: the connection is given up.
        if (overLimit) m_lost = true;
        FtpFacts facts;
        facts.succeeded = ok != FALSE;
        facts.overLimit = overLimit;
        facts.answered = error == ERROR_INTERNET_EXTENDED_ERROR;
        facts.replyCode = facts.answered ? 500 : 0;
        facts.connectionKept = Usable();
        return ClassifyTransfer(facts);
    }

    // A download that stops, and fails, once the file would hold more than `maxBytes`.
    BOOL BoundedGet(const std::string& remote, const std::string& local, bool failIfExists, uint32_t attributes,
                    uint32_t type, uint64_t maxBytes, bool& overLimit) {
        HINTERNET source = FtpOpenFileA(m_connection, remote.c_str(), GENERIC_READ, type, kContext);
        if (!source) return FALSE;
        HANDLE file = CreateFileA(local.c_str(), GENERIC_WRITE, 0, nullptr, failIfExists ? CREATE_NEW : CREATE_ALWAYS,
                                  attributes, nullptr);
        DWORD error = file == INVALID_HANDLE_VALUE ? GetLastError() : 0;
        std::vector<char> buffer(kTransferChunk);
        uint64_t total = 0;
        DataStarted();
        BOOL ok = file != INVALID_HANDLE_VALUE;
        while (ok) {
            // Only what has arrived is asked for, so that each read returns as soon as
            // anything moved and the floor is measured however slow the modem is. With
            // nothing there yet (Wine then answers ERROR_IO_PENDING), one byte is awaited.
            DWORD available = 0;
            if (!InternetQueryDataAvailable(source, &available, 0, 0)) available = 0;
            DWORD got = 0;
            DWORD want = available == 0 ? 1 : available < kTransferChunk ? available : kTransferChunk;
            ok = InternetReadFile(source, buffer.data(), want, &got);
            if (!ok) error = GetLastError();
            if (!ok || got == 0) break;
            if (!DataMoved(got)) {
                ok = FALSE;
                error = ERROR_INTERNET_TIMEOUT;
                break;
            }
            total += got;
            overLimit = total > maxBytes;
            DWORD written = 0;
            ok = !overLimit && WriteFile(file, buffer.data(), got, &written, nullptr) && written == got;
            if (!ok && !overLimit) error = GetLastError();
        }
        if (file != INVALID_HANDLE_VALUE) ok = CloseHandle(file) && ok;
        DataEnded();
        InternetCloseHandle(source);
        if (m_shared->expired) {
            ok = FALSE;
            error = ERROR_INTERNET_TIMEOUT;
        }
        SetLastError(error);
        return ok;
    }

    // The upload in pieces, measured against the floor, as the system's own upload does it:
    // open the remote file, write, close; closing waits for the modem's reply. Every byte
    // handed to WinInet is fed to `sent`, when given, from the one read of the held source.
    BOOL LoopedPut(IByteStream& source, const std::string& remote, uint32_t type, IHash* sent) {
        if (!source.Rewind()) {
            SetLastError(ERROR_READ_FAULT);
            return FALSE;
        }
        const uint64_t length = source.Length();
        uint64_t total = 0;
        HINTERNET target = FtpOpenFileA(m_connection, remote.c_str(), GENERIC_WRITE, type, kContext);
        if (!target) return FALSE;
        std::vector<char> buffer(kTransferChunk);
        DataStarted();
        BOOL ok = TRUE;
        DWORD error = 0;
        for (;;) {
            DWORD got = static_cast<DWORD>(source.Read(buffer.data(), kTransferChunk));
            if (got == 0) {
                // A read that failed ends early: less than the whole source is no upload.
                if (total != length) {
                    ok = FALSE;
                    error = ERROR_READ_FAULT;
                }
                break;
            }
            total += got;
            if (sent) sent->Update(buffer.data(), got);
            DWORD written = 0;
            if (!InternetWriteFile(target, buffer.data(), got, &written) || written != got) {
                ok = FALSE;
                error = GetLastError();
                break;
            }
            if (!DataMoved(got)) {
                ok = FALSE;
                error = ERROR_INTERNET_TIMEOUT;
                break;
            }
        }
        DataEnded();
        ReplyCount before = g_replies;
        BOOL closed = InternetCloseHandle(target);
        DWORD closeError = closed ? 0 : GetLastError();
        ReplyCount after = g_replies;
        if (ok && !closed) {
            ok = FALSE;
            error = closeError ? closeError : ERROR_INTERNET_CONNECTION_ABORTED;
        } else if (ok && after.awaited > before.awaited) {
            // The close waited for the modem's word on the upload (Wine's close succeeds
            // whatever it says): only a 2xx reply says the modem took the file.
            std::string reply = after.received >= after.awaited ? LastResponse() : std::string();
            if (reply.empty() || reply[0] != '2') {
                ok = FALSE;
                error = reply.empty() ? ERROR_INTERNET_CONNECTION_ABORTED : ERROR_INTERNET_EXTENDED_ERROR;
            }
        }
        if (m_shared->expired) {
            ok = FALSE;
            error = ERROR_INTERNET_TIMEOUT;
        }
        SetLastError(error);
        return ok;
    }

    void DataStarted() {
        Hold hold(m_shared->lock);
        m_shared->watch.DataStarted(NowMs());
    }
    // False once the transfer has fallen under the speed floor.
    bool DataMoved(DWORD bytes) {
        Hold hold(m_shared->lock);
        m_shared->watch.DataMoved(NowMs(), bytes);
        return m_shared->watch.Check(NowMs()) != FtpExpiry::TooSlow && !m_shared->expired;
    }
    void DataEnded() {
        Hold hold(m_shared->lock);
        m_shared->watch.DataEnded(NowMs());
    }

    static std::string TypeCommand(uint32_t type) {
        return type == FTP_TRANSFER_TYPE_ASCII ? "TYPE A" : "TYPE I";
    }

    // A connection given up fails every later operation at once, sending nothing.
    bool Usable() const { return m_connection && !m_lost; }

    void Begin() {
        g_replies = ReplyCount();
        SetLastError(0);
        Hold hold(m_shared->lock);
        m_shared->watch.Idle();
        m_shared->expired = false;
    }

    // One trace event for the operation: the last of its commands that went out, with
    // that command's own reply, or none when it got none. `commands` are the ones the
    // operation sends, in order.
    void End(const std::vector<std::string>& commands, BOOL ok, DWORD error) {
        ReplyCount count = g_replies;
        // A reply arrived for this operation when it succeeded or the server refused it;
        // after a time-out or a lost connection WinInet still holds an earlier reply.
        bool replied = ok || error == ERROR_INTERNET_EXTENDED_ERROR;
        bool unanswered = count.received < count.awaited;
        // The watchdog closed the connection: the operation timed out, for good.
        if (m_shared->expired) {
            m_connection = nullptr;
            m_lost = true;
        }
        if (ConnectionLost(error) || (!ok && unanswered)) m_lost = true;
        // Nothing went out (a local file that cannot be read or written fails first).
        if (g_statusReported && count.awaited == 0) return;
        size_t last = commands.size() - 1;
        // Without status reports the operation's own command takes the reply.
        if (count.awaited > 0 && count.awaited - 1 < last) last = count.awaited - 1;
        trace::Ftp(commands[last], replied && !unanswered ? LastResponse() : std::string());
    }

    HINTERNET m_connection;
    std::shared_ptr<SharedWatch> m_shared;
    std::vector<std::string> m_secrets;
    bool m_lost = false;
    GetEnd m_lastGet = GetEnd::Refused;
    std::string m_lastGetReply;
};

class WinInetSession : public IInternetSession {
public:
    explicit WinInetSession(const std::string& agent)
        : m_session(InternetOpenA(agent.c_str(), INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0)),
          m_openError(m_session ? 0 : GetLastError()) {
        if (!m_session) return;
        // WinInet's own defaults wait for minutes; the settings bound every wait (where the
        // system keeps them: the watchdog bounds the rest).
        m_timeouts = ReadFtpTimeouts(*CreatePlatform());
        DWORD connect = static_cast<DWORD>(m_timeouts.connectMs);
        DWORD io = static_cast<DWORD>(m_timeouts.ioMs);
        InternetSetOptionA(m_session, INTERNET_OPTION_CONNECT_TIMEOUT, &connect, sizeof connect);
        InternetSetOptionA(m_session, INTERNET_OPTION_RECEIVE_TIMEOUT, &io, sizeof io);
        InternetSetOptionA(m_session, INTERNET_OPTION_SEND_TIMEOUT, &io, sizeof io);
        InternetSetOptionA(m_session, INTERNET_OPTION_DATA_RECEIVE_TIMEOUT, &io, sizeof io);
        InternetSetOptionA(m_session, INTERNET_OPTION_DATA_SEND_TIMEOUT, &io, sizeof io);
    }
    ~WinInetSession() override { Close(); }

    std::unique_ptr<IFtpConnection> GetFtpConnection(const std::string& server, const std::string&
                                                     user, const std::string& password,
                                                     unsigned port) override {
        if (!m_session) {
            DWORD error = m_openError ? m_openError : ERROR_INVALID_HANDLE;
            throw InternetException(error, ErrorText(error, {}));
        }
        unsigned resolved = 0;
        if (!ResolveModemPort(*CreatePlatform(), port, resolved)) throw FtpCannotConnectError();
        const std::vector<std::string> secrets = {user, password};
        // The login's replies are counted as an operation's are: the greeting, then USER's
        // and PASS's replies.
        InternetSetStatusCallbackA(m_session, OnStatus);
        g_replies = ReplyCount();
        SetLastError(0);
        // The login as a whole is bound by the connect time-out: past it the watchdog closes
        // the session, which ends the call even where the system's options are ignored.
        auto shared = std::make_shared<SharedWatch>(m_timeouts);
        shared->watch.BeginLogin(NowMs());
        HINTERNET connection;
        DWORD error;
        {
            Watchdog watchdog(shared, m_session);
            connection = InternetConnectA(m_session, server.c_str(), static_cast<INTERNET_PORT>(resolved),
                                          user.c_str(), password.c_str(), INTERNET_SERVICE_FTP, 0, kContext);
            error = connection ? 0 : GetLastError();
        }
        if (shared->expired) {
            // The session is closed: nothing more can be done with it.
            if (connection) InternetCloseHandle(connection);
            connection = nullptr;
            m_session = nullptr;
            error = ERROR_INTERNET_TIMEOUT;
        }
        ReplyCount count = g_replies;
        InternetSetStatusCallbackA(m_session, nullptr);
        // Settings are never traced, the password least of all. Without status reports
        // both commands are taken as sent unless the modem could not be reached.
        bool reached = error != ERROR_INTERNET_CANNOT_CONNECT && error != ERROR_INTERNET_NAME_NOT_RESOLVED;
        bool userSent = count.awaited ? count.awaited >= 2 : reached;
        bool passSent = count.awaited ? count.awaited >= 3 : reached;
        bool answered = count.received >= count.awaited;
        bool replied = connection || error == ERROR_INTERNET_EXTENDED_ERROR ||
                       error == ERROR_INTERNET_LOGIN_FAILURE;
        if (userSent) trace::Ftp("USER ****", "");
        if (passSent) trace::Ftp("PASS ****", replied && answered ? LastResponse() : std::string());
        if (!connection) throw InternetException(error, ErrorText(error, secrets));
        return std::make_unique<WinInetConnection>(connection, m_timeouts, secrets);
    }

    bool IsOpen() const override { return m_session != nullptr; }

    void Close() override {
        if (!m_session) return;
        InternetCloseHandle(m_session);
        m_session = nullptr;
    }

private:
    HINTERNET m_session;
    DWORD m_openError;
    FtpTimeouts m_timeouts{60000, 60000};
};

}  // namespace

std::unique_ptr<IInternetSession> OpenInternetSession(const std::string& agent) {
    return std::make_unique<WinInetSession>(agent);
}

}  // namespace sys
}  // namespace korv
