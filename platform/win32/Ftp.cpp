// The FTP component on WinInet: one session, one connection, active mode.
#include <windows.h>
#include <wininet.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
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
// How often a wait for a blocking call looks at the clock.
const DWORD kTickMs = 100;
// How long a call may go on after its handles were closed under it, and how long a close
// may take, before the caller stops waiting for it.
const DWORD kGraceMs = 2000;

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

// The watch of the operation under way, fed from the status callback on the thread that
// makes a call and read by the thread that waits for it.
struct SharedWatch {
    explicit SharedWatch(FtpTimeouts timeouts) : watch(timeouts) {}
    Lock lock;
    FtpWatch watch;
    std::atomic<bool> expired{false};
};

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
// server's last reply (`reply`, as the thread that made the call saw it); for an extended
// error, that reply. A time-out has the text both builds give it. The user name and
// password are hidden before the cut.
std::string ErrorText(DWORD code, const std::string& reply, const std::vector<std::string>& secrets) {
    std::string text;
    if (code == ERROR_INTERNET_TIMEOUT) {
        text = kFtpTextTimeout;
    } else if (code == ERROR_INTERNET_EXTENDED_ERROR) {
        text = reply;
    } else {
        if (HMODULE wininet = GetModuleHandleW(L"wininet.dll")) {
            text = FormatText(FORMAT_MESSAGE_FROM_HMODULE, wininet, code);
        }
        if (text.empty()) text = FormatText(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, code);
        // A system with no text for the code (Wine has none for a refused login) would
        // leave an empty box: the modem's own reply says more.
        if (text.empty()) text = reply;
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

// The replies WinInet waited for and received, from its status callback. They tell which
// of an operation's commands went out last and whether it was answered; the last reply
// alone may be an earlier command's.
struct ReplyCount {
    unsigned awaited = 0;
    unsigned received = 0;
};
std::atomic<bool> g_statusReported{false};  // the system does report; without, nothing can be told

// What one WinInet call left behind, taken on the thread that made it: WinInet keeps the
// last error and the server's last reply per thread.
struct CallResult {
    BOOL ok = FALSE;
    DWORD error = 0;
    DWORD_PTR out = 0;    // what the call gives besides its flag: a handle, or a byte count
    std::string reply;    // the server's last reply as that thread saw it (empty: none came)
    ReplyCount replies;   // during the call
};

// One blocking WinInet call on a thread of its own, shared by that thread and the caller.
// A call given up stays blocked with it until the process ends: it keeps this state (and
// the watch it feeds) alive, and touches nothing else of ours.
struct BlockingCall {
    std::function<BOOL(DWORD_PTR& out)> call;
    std::shared_ptr<SharedWatch> watch;  // fed by the status callback; may be null
    HANDLE done = nullptr;
    CallResult result;                   // read by the caller once `done` is set
    std::atomic<unsigned> awaited{0};    // read by the caller even while the call blocks
    std::atomic<unsigned> received{0};
    BlockingCall() = default;
    BlockingCall(const BlockingCall&) = delete;
    BlockingCall& operator=(const BlockingCall&) = delete;
    ~BlockingCall() {
        if (done) CloseHandle(done);
    }
};

// The call the current thread makes, for the status callback, which WinInet runs on it.
thread_local BlockingCall* t_call = nullptr;

void CALLBACK OnStatus(HINTERNET, DWORD_PTR, DWORD status, LPVOID, DWORD) {
    g_statusReported = true;
    BlockingCall* call = t_call;
    if (!call) return;
    const bool awaiting = status == INTERNET_STATUS_RECEIVING_RESPONSE;
    const bool received = status == INTERNET_STATUS_RESPONSE_RECEIVED;
    if (awaiting) ++call->awaited;
    if (received) ++call->received;
    // WinInet reads a reply's continuation lines within one wait: they never reach us, and
    // never stretch the reply's bound. After a reply the call still waits, for its next
    // reply or for the data connection, and that wait is bound the same way.
    if ((awaiting || received) && call->watch) {
        Hold hold(call->watch->lock);
        call->watch->watch.AwaitReply(NowMs());
    }
}

DWORD WINAPI RunCall(LPVOID param) {
    auto* handed = static_cast<std::shared_ptr<BlockingCall>*>(param);
    std::shared_ptr<BlockingCall> call = std::move(*handed);
    delete handed;
    t_call = call.get();
    SetLastError(0);
    CallResult& result = call->result;
    result.ok = call->call(result.out);
    result.error = result.ok ? 0 : GetLastError();
    result.reply = LastResponse();
    t_call = nullptr;
    SetEvent(call->done);
    return 0;
}

// Starts `call` on a thread of its own; null when no thread could be made.
std::shared_ptr<BlockingCall> StartCall(std::function<BOOL(DWORD_PTR&)> fn, std::shared_ptr<SharedWatch> watch) {
    auto call = std::make_shared<BlockingCall>();
    call->call = std::move(fn);
    call->watch = std::move(watch);
    call->done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!call->done) return nullptr;
    auto* handed = new std::shared_ptr<BlockingCall>(call);
    HANDLE thread = CreateThread(nullptr, 0, &RunCall, handed, 0, nullptr);
    if (!thread) {
        delete handed;
        return nullptr;
    }
    CloseHandle(thread);
    return call;
}

// Runs one blocking WinInet call and waits for it while `watch` allows (or, without a
// watch, `boundMs`): neither the system's time-out options nor, under Wine, a handle closed
// under it end every call. At its deadline `cancel` is closed, the documented way to end a
// blocked call; a call that has still not returned kGraceMs later is given up: false, and
// the caller must never use those handles again. Each wait re-asks the watch, so a reply's
// whole bound and the speed floor hold however the call's wait is made up.
bool Bounded(std::function<BOOL(DWORD_PTR&)> fn, const std::shared_ptr<SharedWatch>& watch, uint64_t boundMs,
             const std::vector<HINTERNET>& cancel, CallResult& result) {
    result = CallResult();
    std::shared_ptr<BlockingCall> call = StartCall(std::move(fn), watch);
    if (!call) {
        result.error = ERROR_NOT_ENOUGH_MEMORY;
        return true;
    }
    const uint64_t start = NowMs();
    for (;;) {
        if (WaitForSingleObject(call->done, kTickMs) == WAIT_OBJECT_0) {
            result = call->result;
            result.replies = {call->awaited, call->received};
            return true;
        }
        bool due;
        if (watch) {
            Hold hold(watch->lock);
            due = watch->watch.Check(NowMs()) != FtpExpiry::None;
        } else {
            due = NowMs() - start >= boundMs;
        }
        if (due) break;
    }
    if (watch) watch->expired = true;
    // Each close on a thread of its own too: one that blocks must not hold the caller.
    for (HINTERNET handle : cancel) {
        if (handle) StartCall([handle](DWORD_PTR&) { return InternetCloseHandle(handle); }, nullptr);
    }
    result.error = ERROR_INTERNET_TIMEOUT;
    if (WaitForSingleObject(call->done, kGraceMs) == WAIT_OBJECT_0) {
        result = call->result;
        result.replies = {call->awaited, call->received};
        return true;
    }
    // What the call went on to wait for tells which of its commands went out last.
    result.replies = {call->awaited, call->received};
    return false;
}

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
        : m_connection(connection), m_timeouts(timeouts), m_shared(std::make_shared<SharedWatch>(timeouts)),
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
    std::string LastReply() const override { return FtpShownText(m_reply, m_secrets, 4096); }

    bool PutFile(IByteStream& source, const std::string& remote, uint32_t type, IHash* sent) override {
        if (!Usable()) return false;
        Begin();
        DWORD error = 0;
        BOOL ok = LoopedPut(source, remote, type, sent, error);
        End({TypeCommand(type), "PORT", "STOR " + remote}, ok, error);
        return ok != FALSE;
    }

    bool Remove(const std::string& remote) override {
        if (!Usable()) return false;
        Begin();
        HINTERNET connection = m_connection;
        CallResult call = Call([connection, remote](DWORD_PTR&) { return FtpDeleteFileA(connection, remote.c_str()); },
                               Wait::Reply);
        End({"DELE " + remote}, call.ok, call.error);
        return call.ok != FALSE;
    }

    bool SessionAlive() override {
        if (!Usable()) return false;
        Begin();
        HINTERNET connection = m_connection;
        CallResult call = Call(
            [connection](DWORD_PTR&) {
                return FtpCommandA(connection, FALSE, FTP_TRANSFER_TYPE_BINARY, "NOOP", kContext, nullptr);
            },
            Wait::Reply);
        End({"NOOP"}, call.ok, call.error);
        // Any reply but 421 leaves the session in place: a modem may refuse NOOP itself.
        bool replied = call.ok || call.error == ERROR_INTERNET_EXTENDED_ERROR;
        bool alive = !m_lost && replied && m_reply.compare(0, 3, "421") != 0;
        if (!alive) m_lost = true;
        return alive;
    }

    void Close() override {
        if (!m_connection) return;
        // Windows' WinInet says QUIT as it closes the connection, Wine's does not: the
        // QUIT is traced only when a reply to it was awaited, that is when it went out.
        // Its reply is awaited as any other, for the I/O time-out at most.
        Begin();
        HINTERNET connection = m_connection;
        m_connection = nullptr;
        Call([connection](DWORD_PTR&) { return InternetCloseHandle(connection); }, Wait::Reply);
        if (m_replies.awaited > 0) {
            trace::Ftp("QUIT", m_replies.received >= m_replies.awaited ? m_reply : std::string());
        }
    }

private:
    enum class Wait {
        Reply,  // the call sends a command and waits for the modem's reply
        Data,   // the call moves data: the speed floor rules
        Final,  // the data has all moved and the final reply is awaited
    };

    // One blocking WinInet call of the operation under way, bound as the watch says (see
    // Bounded): at its deadline the connection and `transfer` are closed. A call still
    // blocked after that is given up, and the connection with it. Its replies count for
    // the operation; its last reply is the operation's last.
    CallResult Call(std::function<BOOL(DWORD_PTR&)> fn, Wait wait, HINTERNET transfer = nullptr) {
        CallResult result;
        if (m_shared->expired) {
            // The handles were closed at a deadline already: nothing more goes out.
            result.error = ERROR_INTERNET_TIMEOUT;
            return result;
        }
        if (wait == Wait::Reply) {
            Hold hold(m_shared->lock);
            m_shared->watch.AwaitReply(NowMs());
        }
        bool returned = Bounded(std::move(fn), m_shared, 0, {transfer, m_connection}, result);
        m_replies.awaited += result.replies.awaited;
        m_replies.received += result.replies.received;
        if (!result.reply.empty()) m_reply = result.reply;
        if (m_shared->expired) {
            // The handles are closed: the operation timed out, for good.
            result.ok = FALSE;
            result.error = ERROR_INTERNET_TIMEOUT;
            m_connection = nullptr;
            m_lost = true;
        }
        if (!returned) {
            // Left blocked on its thread, which may still use the handles' memory inside
            // WinInet: they are never closed again, and nothing more goes out.
            m_connection = nullptr;
            m_lost = true;
        }
        return result;
    }

    GetEnd Get(const std::string& remote, const std::string& local, bool failIfExists, uint32_t attributes,
               uint32_t type, uint64_t maxBytes) {
        if (!Usable()) return GetEnd::Lost;
        if (!SafeToWrite(local)) return GetEnd::Refused;
        Begin();
        bool overLimit = false;
        DWORD error = 0;
        BOOL ok = BoundedGet(remote, local, failIfExists, attributes, type, maxBytes, overLimit, error);
        End({TypeCommand(type), "PORT", "RETR " + remote}, ok, error);
        if (!ok && error == ERROR_INTERNET_EXTENDED_ERROR) m_lastGetReply = FtpShownText(m_reply, m_secrets, 4096);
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

    // The remote file opened for reading or writing (TYPE, PORT, RETR or STOR, up to the
    // reply that opens the data), or null with `error` set.
    HINTERNET OpenRemote(const std::string& remote, DWORD access, uint32_t type, DWORD& error) {
        HINTERNET connection = m_connection;
        CallResult open = Call(
            [connection, remote, access, type](DWORD_PTR& out) {
                HINTERNET file = FtpOpenFileA(connection, remote.c_str(), access, type, kContext);
                out = reinterpret_cast<DWORD_PTR>(file);
                return file != nullptr;
            },
            Wait::Reply);
        if (!open.ok) error = open.error;
        return open.ok ? reinterpret_cast<HINTERNET>(open.out) : nullptr;
    }

    // A download that stops, and fails, once the file would hold more than `maxBytes`.
    BOOL BoundedGet(const std::string& remote, const std::string& local, bool failIfExists, uint32_t attributes,
                    uint32_t type, uint64_t maxBytes, bool& overLimit, DWORD& error) {
        HINTERNET source = OpenRemote(remote, GENERIC_READ, type, error);
        if (!source) return FALSE;
        HANDLE file = CreateFileA(local.c_str(), GENERIC_WRITE, 0, nullptr, failIfExists ? CREATE_NEW : CREATE_ALWAYS,
                                  attributes, nullptr);
        error = file == INVALID_HANDLE_VALUE ? GetLastError() : 0;
        // Each read fills a buffer of its own call: a read given up may still write into it.
        auto buffer = std::make_shared<std::vector<char>>(kTransferChunk);
        uint64_t total = 0;
        DataStarted();
        BOOL ok = file != INVALID_HANDLE_VALUE;
        while (ok) {
            // Only what has arrived is asked for, so that each read returns as soon as
            // anything moved and the floor is measured however slow the modem is. With
            // nothing there yet (Wine then answers ERROR_IO_PENDING), one byte is awaited.
            CallResult read = Call(
                [source, buffer](DWORD_PTR& out) {
                    DWORD available = 0;
                    if (!InternetQueryDataAvailable(source, &available, 0, 0)) available = 0;
                    DWORD want = available == 0 ? 1 : available < kTransferChunk ? available : kTransferChunk;
                    DWORD got = 0;
                    BOOL done = InternetReadFile(source, buffer->data(), want, &got);
                    out = got;
                    return done;
                },
                Wait::Data, source);
            ok = read.ok;
            if (!ok) error = read.error;
            DWORD got = static_cast<DWORD>(read.out);
            if (!ok || got == 0) break;
            if (!DataMoved(got)) {
                ok = FALSE;
                error = ERROR_INTERNET_TIMEOUT;
                break;
            }
            total += got;
            overLimit = total > maxBytes;
            DWORD written = 0;
            ok = !overLimit && WriteFile(file, buffer->data(), got, &written, nullptr) && written == got;
            if (!ok && !overLimit) error = GetLastError();
        }
        if (file != INVALID_HANDLE_VALUE) ok = CloseHandle(file) && ok;
        DataEnded();
        // Closing the transfer waits for the modem's final reply.
        Call([source](DWORD_PTR&) { return InternetCloseHandle(source); }, Wait::Final, source);
        if (m_shared->expired) {
            ok = FALSE;
            error = ERROR_INTERNET_TIMEOUT;
        }
        return ok;
    }

    // The upload in pieces, measured against the floor, as the system's own upload does it:
    // open the remote file, write, close; closing waits for the modem's reply. Every byte
    // handed to WinInet is fed to `sent`, when given, from the one read of the held source.
    BOOL LoopedPut(IByteStream& source, const std::string& remote, uint32_t type, IHash* sent, DWORD& error) {
        if (!source.Rewind()) {
            error = ERROR_READ_FAULT;
            return FALSE;
        }
        const uint64_t length = source.Length();
        uint64_t total = 0;
        HINTERNET target = OpenRemote(remote, GENERIC_WRITE, type, error);
        if (!target) return FALSE;
        // Each write sends from a buffer its call shares: a write given up may still read it.
        auto buffer = std::make_shared<std::vector<char>>(kTransferChunk);
        DataStarted();
        BOOL ok = TRUE;
        bool writeFailed = false;
        for (;;) {
            DWORD got = static_cast<DWORD>(source.Read(buffer->data(), kTransferChunk));
            if (got == 0) {
                // A read that failed ends early: less than the whole source is no upload.
                if (total != length) {
                    ok = FALSE;
                    error = ERROR_READ_FAULT;
                }
                break;
            }
            total += got;
            if (sent) sent->Update(buffer->data(), got);
            CallResult write = Call(
                [target, buffer, got](DWORD_PTR& out) {
                    DWORD written = 0;
                    BOOL done = InternetWriteFile(target, buffer->data(), got, &written);
                    out = written;
                    return done;
                },
                Wait::Data, target);
            if (!write.ok || write.out != got) {
                ok = FALSE;
                writeFailed = true;
                error = write.ok ? ERROR_INTERNET_CONNECTION_ABORTED : write.error;
                break;
            }
            if (!DataMoved(got)) {
                ok = FALSE;
                error = ERROR_INTERNET_TIMEOUT;
                break;
            }
        }
        DataEnded();
        CallResult close = Call([target](DWORD_PTR&) { return InternetCloseHandle(target); }, Wait::Final, target);
        if (m_shared->expired) {
            error = ERROR_INTERNET_TIMEOUT;
            return FALSE;
        }
        const ReplyCount& count = close.replies;
        if (count.awaited > 0 && count.received >= count.awaited && !close.reply.empty()) {
            // The close waited for the modem's word on the upload, and got it (Wine's close
            // succeeds whatever it says). Only a 2xx reply says the modem took the file; any
            // other is its refusal. After a write that failed because the modem closed the
            // data connection (its disk full), its reply is the upload's answer: the modem
            // still answers, so the connection goes on.
            if ((ok || writeFailed) && (close.reply[0] != '2' || writeFailed)) {
                ok = FALSE;
                error = ERROR_INTERNET_EXTENDED_ERROR;
            }
        } else if (ok && (!close.ok || count.awaited > 0)) {
            // The close failed, or waited for a reply that never came.
            ok = FALSE;
            error = close.ok ? ERROR_INTERNET_CONNECTION_ABORTED : close.error;
            if (error == 0) error = ERROR_INTERNET_CONNECTION_ABORTED;
        }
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
        m_replies = ReplyCount();
        m_reply.clear();
        Hold hold(m_shared->lock);
        m_shared->watch.Idle();
        m_shared->expired = false;
    }

    // One trace event for the operation: the last of its commands that went out, with
    // that command's own reply, or none when it got none. `commands` are the ones the
    // operation sends, in order.
    void End(const std::vector<std::string>& commands, BOOL ok, DWORD error) {
        ReplyCount count = m_replies;
        // A reply arrived for this operation when it succeeded or the server refused it;
        // after a time-out or a lost connection the last reply is an earlier command's.
        bool replied = ok || error == ERROR_INTERNET_EXTENDED_ERROR;
        bool unanswered = count.received < count.awaited;
        if (ConnectionLost(error) || (!ok && unanswered)) m_lost = true;
        // Nothing went out (a local file that cannot be read or written fails first).
        if (g_statusReported && count.awaited == 0) return;
        size_t last = commands.size() - 1;
        // Without status reports the operation's own command takes the reply.
        if (count.awaited > 0 && count.awaited - 1 < last) last = count.awaited - 1;
        trace::Ftp(commands[last], replied && !unanswered ? m_reply : std::string());
    }

    HINTERNET m_connection;
    FtpTimeouts m_timeouts;
    std::shared_ptr<SharedWatch> m_shared;
    std::vector<std::string> m_secrets;
    bool m_lost = false;
    ReplyCount m_replies;  // of the operation under way
    std::string m_reply;   // the last reply the operation received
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
        // system keeps them: each call is bound from outside as well).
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
            throw InternetException(error, ErrorText(error, std::string(), {}));
        }
        unsigned resolved = 0;
        if (!ResolveModemPort(*CreatePlatform(), port, resolved)) throw FtpCannotConnectError();
        const std::vector<std::string> secrets = {user, password};
        // The login's replies are counted as an operation's are: the greeting, then USER's
        // and PASS's replies.
        InternetSetStatusCallbackA(m_session, OnStatus);
        // The login as a whole is bound by the connect time-out: past it the session is
        // closed, which ends the call even where the system's options are ignored.
        auto shared = std::make_shared<SharedWatch>(m_timeouts);
        shared->watch.BeginLogin(NowMs());
        HINTERNET session = m_session;
        const INTERNET_PORT at = static_cast<INTERNET_PORT>(resolved);
        CallResult login;
        bool returned = Bounded(
            [session, server, at, user, password](DWORD_PTR& out) {
                HINTERNET connection = InternetConnectA(session, server.c_str(), at, user.c_str(), password.c_str(),
                                                        INTERNET_SERVICE_FTP, 0, kContext);
                out = reinterpret_cast<DWORD_PTR>(connection);
                return connection != nullptr;
            },
            shared, 0, {m_session}, login);
        HINTERNET connection = login.ok ? reinterpret_cast<HINTERNET>(login.out) : nullptr;
        DWORD error = login.error;
        const bool expired = shared->expired || !returned;
        if (expired) {
            // The session is closed: nothing more can be done with it.
            if (connection) InternetCloseHandle(connection);
            connection = nullptr;
            m_session = nullptr;
            error = ERROR_INTERNET_TIMEOUT;
        } else {
            InternetSetStatusCallbackA(m_session, nullptr);
        }
        ReplyCount count = login.replies;
        // Settings are never traced, the password least of all. Without status reports
        // both commands are taken as sent unless the modem could not be reached.
        bool reached = error != ERROR_INTERNET_CANNOT_CONNECT && error != ERROR_INTERNET_NAME_NOT_RESOLVED;
        bool userSent = count.awaited ? count.awaited >= 2 : reached;
        bool passSent = count.awaited ? count.awaited >= 3 : reached;
        bool answered = count.received >= count.awaited;
        bool replied = connection || error == ERROR_INTERNET_EXTENDED_ERROR ||
                       error == ERROR_INTERNET_LOGIN_FAILURE;
        if (userSent) trace::Ftp("USER ****", "");
        if (passSent) trace::Ftp("PASS ****", replied && answered ? login.reply : std::string());
        // A greeting was awaited only on a connection the modem took.
        if (expired) throw FtpLoginExpiredError(count.awaited > 0);
        if (!connection) throw InternetException(error, ErrorText(error, login.reply, secrets));
        return std::make_unique<WinInetConnection>(connection, m_timeouts, secrets);
    }

    bool IsOpen() const override { return m_session != nullptr; }

    void Close() override {
        if (!m_session) return;
        // Bound as every call is: a connection left blocked inside WinInet must not hold
        // the end of the run.
        HINTERNET session = m_session;
        m_session = nullptr;
        CallResult closed;
        Bounded([session](DWORD_PTR&) { return InternetCloseHandle(session); }, nullptr, kGraceMs, {}, closed);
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
