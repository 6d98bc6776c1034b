// The FTP component on libcurl: one easy handle is one control connection and one login
// for the whole run, in active mode (PORT), with every remote name sent byte for byte.
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "DrivePath.h"
#include "FtpPolicy.h"
#include "Interrupt.h"
#include "Settings.h"
#include "System.h"
#include "Trace.h"

namespace korv {
namespace sys {

namespace {

constexpr uint32_t kErrorInternetIncorrectUserName = 12013;
constexpr uint32_t kErrorInternetIncorrectPassword = 12014;
constexpr uint32_t kErrorInternetConnectionAborted = 12030;

// What is kept of one reply line and of one whole reply: a modem that never ends a line,
// or sends continuation lines for ever, must not grow memory without bound.
constexpr size_t kMaxReplyLine = 4096;
constexpr size_t kMaxReply = 16384;
// How long the QUIT of a run cut short by a stop request may wait for its reply.
constexpr long kQuitAfterStopMs = 1000;
// How often an upload blocked on a full data connection looks at its deadlines and at a
// stop request.
constexpr int kSendPollMs = 100;

using Clock = std::chrono::steady_clock;

uint64_t NowMs() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count());
}

// A remote name that the modem gets as one argument: a line break would end the command
// and start another.
bool IsPlainName(const std::string& remote) {
    return !remote.empty() && remote.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

// A host name or address literal that cannot change what the URL means.
bool IsPlainHost(const std::string& host) {
    if (host.empty()) return false;
    for (unsigned char c : host) {
        if (!std::isalnum(c) && c != '.' && c != '-' && c != ':') return false;
    }
    return true;
}

// Closes a descriptor when it goes out of scope.
struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0) close(fd);
    }
};

class CurlConnection : public IFtpConnection {
public:
    CurlConnection(CURL* curl, std::string base, std::string user, std::string password,
                   FtpTimeouts timeouts)
        : m_curl(curl), m_base(std::move(base)), m_user(std::move(user)),
          m_password(std::move(password)), m_timeouts(timeouts), m_watch(timeouts) {}
    ~CurlConnection() override { Close(); }

    // Logs in with NOBODY on the root: USER, PASS, PWD and nothing more.
    void Login(const std::string& agent) {
        curl_easy_setopt(m_curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(m_curl, CURLOPT_USERAGENT, agent.c_str());
        curl_easy_setopt(m_curl, CURLOPT_URL, m_base.c_str());
        curl_easy_setopt(m_curl, CURLOPT_USERNAME, m_user.c_str());
        curl_easy_setopt(m_curl, CURLOPT_PASSWORD, m_password.c_str());
        curl_easy_setopt(m_curl, CURLOPT_FTPPORT, "-");
        curl_easy_setopt(m_curl, CURLOPT_FTP_USE_EPRT, 0L);
        curl_easy_setopt(m_curl, CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_NOCWD));
        // No SIZE before a download: a modem that refuses SIZE would make libcurl take
        // the file for missing. The read-back is checked by its length afterwards.
        curl_easy_setopt(m_curl, CURLOPT_IGNORE_CONTENT_LENGTH, 1L);
        // Every wait is bounded by the watch, from the progress callback; libcurl's own
        // limits only stand behind it.
        curl_easy_setopt(m_curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(m_timeouts.connectMs));
        curl_easy_setopt(m_curl, CURLOPT_ACCEPTTIMEOUT_MS, static_cast<long>(m_timeouts.ioMs));
        curl_easy_setopt(m_curl, CURLOPT_SERVER_RESPONSE_TIMEOUT,
                         static_cast<long>((m_timeouts.connectMs + m_timeouts.ioMs) / 1000 + 1));
        curl_easy_setopt(m_curl, CURLOPT_VERBOSE, 1L);
        curl_easy_setopt(m_curl, CURLOPT_DEBUGFUNCTION, &CurlConnection::OnDebug);
        curl_easy_setopt(m_curl, CURLOPT_DEBUGDATA, this);
        curl_easy_setopt(m_curl, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(m_curl, CURLOPT_XFERINFOFUNCTION, &CurlConnection::OnProgress);
        curl_easy_setopt(m_curl, CURLOPT_XFERINFODATA, this);
        curl_easy_setopt(m_curl, CURLOPT_OPENSOCKETFUNCTION, &CurlConnection::OnOpenSocket);
        curl_easy_setopt(m_curl, CURLOPT_OPENSOCKETDATA, this);
        curl_easy_setopt(m_curl, CURLOPT_SOCKOPTFUNCTION, &CurlConnection::OnSocketOptions);
        curl_easy_setopt(m_curl, CURLOPT_SOCKOPTDATA, this);
        curl_easy_setopt(m_curl, CURLOPT_NOBODY, 1L);

        m_watch.BeginLogin(NowMs());
        CURLcode rc = Perform();
        m_watch.EndLogin();
        if (rc != CURLE_OK) throw LoginError(rc);
        m_loggedIn = true;
    }

    bool GetFile(const std::string& remote, const std::string& local, bool failIfExists,
                 uint32_t attributes, uint32_t type, uint64_t maxBytes) override {
        m_lastGet = Get(remote, local, failIfExists, attributes, type, maxBytes);
        m_lastGetReply = m_lastGet == GetEnd::Refused && m_lastCode >= 400
                             ? FtpShownText(m_lastReply, {m_user, m_password}, kMaxReplyLine)
                             : std::string();
        return m_lastGet == GetEnd::Done;
    }

    GetEnd LastGetEnd() const override { return m_lastGet; }
    std::string LastGetReply() const override { return m_lastGetReply; }
    std::string LastReply() const override { return FtpShownText(m_lastReply, {m_user, m_password}, kMaxReplyLine); }

    bool PutFile(IByteStream& from, const std::string& remote, uint32_t type, IHash* sent) override {
        if (!IsPlainName(remote) || !Ready()) return false;
        Reset();
        if (!SetType(type)) return false;
        // The file goes from its first byte, and all of it must go.
        if (!from.Rewind()) return false;
        m_dataSocket = CURL_SOCKET_BAD;
        Source source{&from, sent, &m_watch, &m_dataSocket, &m_expired, 0, false};
        curl_easy_setopt(m_curl, CURLOPT_URL, RemoteUrl(remote).c_str());
        curl_easy_setopt(m_curl, CURLOPT_UPLOAD, 1L);
        // The size is not given: the data may end early on purpose (OnRead), and whether
        // the whole file went out is counted here.
        curl_easy_setopt(m_curl, CURLOPT_READFUNCTION, &CurlConnection::OnRead);
        curl_easy_setopt(m_curl, CURLOPT_READDATA, &source);
        bool ok = Perform() == CURLE_OK && !source.cut && source.handed == from.Length();
        curl_easy_setopt(m_curl, CURLOPT_READDATA, nullptr);
        m_dataSocket = CURL_SOCKET_BAD;
        return ok;
    }

    bool Remove(const std::string& remote) override {
        if (!IsPlainName(remote) || !Ready()) return false;
        Reset();
        // "*": a refused DELE must not make libcurl drop the connection.
        std::string command = "*DELE " + remote;
        curl_slist* quote = curl_slist_append(nullptr, command.c_str());
        if (!quote) return false;
        curl_easy_setopt(m_curl, CURLOPT_URL, m_base.c_str());
        curl_easy_setopt(m_curl, CURLOPT_NOBODY, 1L);
        curl_easy_setopt(m_curl, CURLOPT_QUOTE, quote);
        bool ok = Perform() == CURLE_OK && m_lastCode / 100 == 2;
        curl_easy_setopt(m_curl, CURLOPT_QUOTE, nullptr);
        curl_slist_free_all(quote);
        return ok;
    }

    bool SessionAlive() override {
        if (!Ready()) return false;
        Reset();
        // "*": a modem that does not know NOOP refuses it and still holds the session.
        curl_slist* quote = curl_slist_append(nullptr, "*NOOP");
        if (!quote) return false;
        curl_easy_setopt(m_curl, CURLOPT_URL, m_base.c_str());
        curl_easy_setopt(m_curl, CURLOPT_NOBODY, 1L);
        curl_easy_setopt(m_curl, CURLOPT_QUOTE, quote);
        // libcurl reports a 421 as a time-out; a connection the modem closed while idle
        // it would replace by a new one, which OnOpenSocket refuses.
        bool alive = Perform() == CURLE_OK && m_lastCode != 421;
        curl_easy_setopt(m_curl, CURLOPT_QUOTE, nullptr);
        curl_slist_free_all(quote);
        if (!alive) Abandon();
        return alive;
    }

    void Close() override {
        if (!m_curl) return;
        if (m_loggedIn && Alive()) {
            // QUIT as an operation of our own, so that the trace shows it and its reply.
            Reset();
            curl_slist* quote = curl_slist_append(nullptr, "QUIT");
            curl_easy_setopt(m_curl, CURLOPT_URL, m_base.c_str());
            curl_easy_setopt(m_curl, CURLOPT_NOBODY, 1L);
            curl_easy_setopt(m_curl, CURLOPT_QUOTE, quote);
            // After a stop request the QUIT is still sent, so that the modem frees its
            // session, but the ending does not wait long for its reply.
            if (StopRequested()) curl_easy_setopt(m_curl, CURLOPT_TIMEOUT_MS, kQuitAfterStopMs);
            m_closing = true;
            Perform();
            curl_easy_setopt(m_curl, CURLOPT_QUOTE, nullptr);
            curl_slist_free_all(quote);
        }
        curl_easy_cleanup(m_curl);
        m_curl = nullptr;
    }

private:
    GetEnd Get(const std::string& remote, const std::string& local, bool failIfExists,
               uint32_t /*attributes*/, uint32_t type, uint64_t maxBytes) {
        if (!Ready()) return GetEnd::Lost;
        if (!IsPlainName(remote)) return GetEnd::Refused;
        // The folder is reached without following a link, and the file is written beside
        // its name and renamed onto it: a link planted there is replaced, never written through.
        std::string leaf;
        Descriptor folder{posix::OpenParentFolder(local, leaf)};
        if (folder.fd < 0) return GetEnd::Refused;
        struct stat st;
        if (failIfExists && fstatat(folder.fd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            return GetEnd::Refused;
        }

        Reset();
        if (!SetType(type)) return GetEnd::Refused;
        // The download goes to a temporary name, so a failure leaves the old file alone.
        std::string temp;
        int fd = posix::CreateTempFile(folder.fd, leaf, temp);
        if (fd < 0) return GetEnd::Refused;
        curl_easy_setopt(m_curl, CURLOPT_URL, RemoteUrl(remote).c_str());
        Sink sink{fd, 0, maxBytes, false};
        curl_easy_setopt(m_curl, CURLOPT_WRITEFUNCTION, &CurlConnection::OnWrite);
        curl_easy_setopt(m_curl, CURLOPT_WRITEDATA, &sink);
        FtpFacts facts;
        facts.succeeded = Perform() == CURLE_OK;
        // A download cut at its bound leaves the rest of the file in flight.
        if (sink.overflow) Abandon();
        facts.overLimit = sink.overflow;
        bool kept = close(fd) == 0;
        curl_easy_setopt(m_curl, CURLOPT_WRITEDATA, nullptr);
        if (facts.succeeded && kept) kept = renameat(folder.fd, temp.c_str(), folder.fd, leaf.c_str()) == 0;
        facts.localFailed = facts.succeeded && !kept;
        facts.succeeded = facts.succeeded && kept;
        if (!facts.succeeded) unlinkat(folder.fd, temp.c_str(), 0);
        facts.answered = !m_awaitingReply;
        facts.replyCode = m_lastCode;
        facts.connectionKept = Ready();
        return ClassifyTransfer(facts);
    }

    // libcurl would silently connect and log in again on a lost connection; the
    // caller must see the loss instead. The socket check misses a connection the modem
    // closed while idle; OnOpenSocket stops that one.
    bool Alive() {
        if (!m_curl || m_lost) return false;
        curl_socket_t socket = CURL_SOCKET_BAD;
        if (curl_easy_getinfo(m_curl, CURLINFO_ACTIVESOCKET, &socket) != CURLE_OK ||
            socket == CURL_SOCKET_BAD) {
            return false;
        }
        return true;
    }

    // An operation may start only on a live connection, and not once a stop was requested.
    bool Ready() { return Alive() && !StopRequested(); }

    void Reset() {
        curl_easy_setopt(m_curl, CURLOPT_NOBODY, 0L);
        curl_easy_setopt(m_curl, CURLOPT_UPLOAD, 0L);
        curl_easy_setopt(m_curl, CURLOPT_QUOTE, nullptr);
        curl_easy_setopt(m_curl, CURLOPT_PREQUOTE, nullptr);
        curl_easy_setopt(m_curl, CURLOPT_TRANSFERTEXT, 0L);
        curl_easy_setopt(m_curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(-1));
    }

    // Every transfer sends its own TYPE right before RETR or STOR, and libcurl moves the
    // bytes as they are: its ASCII mode would turn CR LF and a lone CR into LF, and the
    // text-mode reader that reads the record does that itself. libcurl still sends a
    // TYPE I of its own before the first transfer; ours follows it.
    bool SetType(uint32_t type) {
        curl_slist* command = type == kFtpTransferAscii ? m_typeAscii.get() : m_typeBinary.get();
        return command && curl_easy_setopt(m_curl, CURLOPT_PREQUOTE, command) == CURLE_OK;
    }

    std::string RemoteUrl(const std::string& remote) {
        char* escaped = curl_easy_escape(m_curl, remote.data(), static_cast<int>(remote.size()));
        std::string url = m_base + (escaped ? escaped : "");
        curl_free(escaped);
        return url;
    }

    CURLcode Perform() {
        m_lastMoved = 0;
        m_lastCode = 0;
        m_awaitingReply = false;
        m_expired = FtpExpiry::None;
        CURLcode rc = curl_easy_perform(m_curl);
        m_watch.Idle();
        FlushTrace();
        if (m_loggedIn && (rc == CURLE_OPERATION_TIMEDOUT || rc == CURLE_ABORTED_BY_CALLBACK)) {
            Abandon();
        }
        return rc;
    }

    // A modem that stopped answering is given up for the rest of the run: its late
    // replies would be taken for the answers to later commands. Shutting the socket
    // down also spares the final QUIT another wait.
    void Abandon() {
        m_lost = true;
        curl_socket_t socket = CURL_SOCKET_BAD;
        if (curl_easy_getinfo(m_curl, CURLINFO_ACTIVESOCKET, &socket) == CURLE_OK &&
            socket != CURL_SOCKET_BAD) {
            shutdown(socket, SHUT_RDWR);
        }
    }

    bool TcpConnected() const {
        curl_off_t took = 0;
        return curl_easy_getinfo(m_curl, CURLINFO_CONNECT_TIME_T, &took) == CURLE_OK && took > 0;
    }

    InternetException LoginError(CURLcode rc) const {
        // libcurl reports a 421 reply as a time-out; it is the server's answer.
        if (rc == CURLE_OPERATION_TIMEDOUT && m_lastCode == 421 && !m_awaitingReply) {
            return InternetException(kErrorInternetExtendedError, ShownReply());
        }
        switch (rc) {
        case CURLE_OPERATION_TIMEDOUT:
        case CURLE_ABORTED_BY_CALLBACK:
            return FtpLoginExpiredError(StopRequested() || TcpConnected());
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_URL_MALFORMAT:
            return InternetException(kErrorInternetNameNotResolved, kFtpTextNotResolved);
        case CURLE_COULDNT_CONNECT:
            return FtpCannotConnectError();
        default:
            break;
        }
        // The modem hung up, or went silent, while a command waited for its reply.
        if (m_awaitingReply || m_lastReply.empty()) {
            return InternetException(kErrorInternetConnectionAborted, kFtpTextConnectionAborted);
        }
        return InternetException(kErrorInternetExtendedError, ShownReply());
    }

    // The last reply as an error carries it: masked, then cut.
    std::string ShownReply() const { return FtpShownText(m_lastReply, {m_user, m_password}); }

    // Reply lines and sent commands, for the last reply and the diagnostic trace.
    static int OnDebug(CURL*, curl_infotype type, char* data, size_t size, void* self) {
        auto* me = static_cast<CurlConnection*>(self);
        if (type == CURLINFO_HEADER_OUT) me->OnSent(std::string(data, size));
        if (type == CURLINFO_HEADER_IN) me->OnReceived(std::string(data, size));
        return 0;
    }

    void OnSent(std::string command) {
        FlushTrace();
        while (!command.empty() && (command.back() == '\n' || command.back() == '\r')) {
            command.pop_back();
        }
        // No setting's value but the address may reach the trace.
        if (command.compare(0, 5, "PASS ") == 0) command = "PASS ****";
        if (command.compare(0, 5, "USER ") == 0) command = "USER ****";
        m_sent = command;
        m_transferCommand = command.compare(0, 5, "RETR ") == 0 || command.compare(0, 5, "STOR ") == 0
                                ? command
                                : std::string();
        m_pending = true;
        m_awaitingReply = true;
        m_watch.AwaitReply(NowMs());
    }

    void OnReceived(const std::string& data) {
        for (char c : data) {
            if (c != '\n') {
                if (m_partial.size() < kMaxReplyLine) m_partial += c;
                continue;
            }
            std::string line;
            line.swap(m_partial);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (m_reply.size() < kMaxReply) m_reply += (m_reply.empty() ? "" : "\n") + line;
            m_pending = true;
            bool final = line.size() >= 3 && std::isdigit(static_cast<unsigned char>(line[0])) &&
                         (line.size() == 3 || line[3] == ' ');
            if (final) {
                // The reply that ends a transfer answers its RETR or STOR: traced with it.
                if (m_sent.empty() && !m_transferCommand.empty()) m_sent = m_transferCommand;
                m_lastReply = line;
                m_lastCode = std::atoi(line.substr(0, 3).c_str());
                m_awaitingReply = false;
                m_watch.ReplyLine(NowMs(), true, m_lastCode);
                FlushTrace();
            }
        }
    }

    void FlushTrace() {
        if (!m_pending) return;
        if (trace::IsOn()) trace::Ftp(m_sent, FtpShownText(m_reply, {m_user, m_password}, kMaxReply));
        m_sent.clear();
        m_reply.clear();
        m_pending = false;
    }

    // Feeds the watch with the bytes moved and ends the operation it gives up. libcurl
    // calls it at least once a second however silent the modem is, and at once when a
    // signal interrupts its wait; a stop request ends the operation here too.
    static int OnProgress(void* self, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                          curl_off_t ulnow) {
        (void)dltotal;
        (void)ultotal;
        auto* me = static_cast<CurlConnection*>(self);
        if (StopRequested() && !me->m_closing) return 1;
        uint64_t now = NowMs();
        curl_off_t moved = dlnow + ulnow;
        if (moved > me->m_lastMoved) {
            me->m_watch.DataMoved(now, static_cast<uint64_t>(moved - me->m_lastMoved));
            me->m_lastMoved = moved;
        }
        me->m_expired = me->m_watch.Check(now);
        return me->m_expired == FtpExpiry::None ? 0 : 1;
    }

    // After the login no second control connection may be opened behind the caller's back.
    // The listening socket for PORT is opened on port 0; a connection goes to the modem's port.
    static curl_socket_t OnOpenSocket(void* self, curlsocktype purpose, curl_sockaddr* address) {
        auto* me = static_cast<CurlConnection*>(self);
        if (me->m_loggedIn && purpose == CURLSOCKTYPE_IPCXN && SocketPort(address) != 0) {
            return CURL_SOCKET_BAD;
        }
        return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    }

    static unsigned SocketPort(const curl_sockaddr* address) {
        if (address->family == AF_INET) {
            return ntohs(reinterpret_cast<const sockaddr_in*>(&address->addr)->sin_port);
        }
        if (address->family == AF_INET6) {
            return ntohs(reinterpret_cast<const sockaddr_in6*>(&address->addr)->sin6_port);
        }
        return 1;
    }

    // Where a download goes: the file, and how much it may hold.
    struct Sink {
        int fd;
        uint64_t written;
        uint64_t limit;
        bool overflow;
    };

    static size_t OnWrite(char* data, size_t size, size_t count, void* user) {
        auto* sink = static_cast<Sink*>(user);
        size_t total = size * count;
        if (total > sink->limit - sink->written) {
            sink->overflow = true;
            return 0;
        }
        sink->written += total;
        for (size_t done = 0; done < total;) {
            ssize_t n = write(sink->fd, data + done, total - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return 0;
            done += static_cast<size_t>(n);
        }
        return total;
    }

    // The data connection of a transfer, which libcurl accepted from the modem.
    static int OnSocketOptions(void* self, curl_socket_t socket, curlsocktype purpose) {
        if (purpose == CURLSOCKTYPE_ACCEPT) static_cast<CurlConnection*>(self)->m_dataSocket = socket;
        return CURL_SOCKOPT_OK;
    }

    // An upload's held source, what hears of every byte taken from it to send, how many
    // bytes that was, and whether the modem closed the data connection before the end.
    struct Source {
        IByteStream* from;
        IHash* sent;
        FtpWatch* watch;
        const curl_socket_t* dataSocket;
        FtpExpiry* expired;
        uint64_t handed;
        bool cut;

        size_t Next(char* buffer, size_t size) {
            size_t n = from->Read(buffer, size);
            if (sent && n > 0) sent->Update(buffer, n);
            handed += n;
            return n;
        }
    };

    enum class Pushed { All, Closed, GivenUp };

    // The upload's data is sent here rather than by libcurl: a modem that refuses a file
    // mid-way (its disk full) closes or resets the data connection, and libcurl would take
    // that send error for a broken control connection and drop it unread, without QUIT.
    // Ending the data instead lets libcurl read the modem's reply, and the session goes on.
    static size_t OnRead(char* buffer, size_t size, size_t count, void* user) {
        Source* source = static_cast<Source*>(user);
        size_t room = size * count;
        if (*source->dataSocket == CURL_SOCKET_BAD) {
            // No data connection known (it cannot be, in active mode): libcurl sends.
            size_t n = source->Next(buffer, room);
            if (n == 0) source->watch->DataEnded(NowMs());
            return n;
        }
        for (size_t n; (n = source->Next(buffer, room)) > 0;) {
            Pushed pushed = Push(*source, buffer, n);
            if (pushed == Pushed::GivenUp) return CURL_READFUNC_ABORT;
            if (pushed == Pushed::Closed) {
                source->cut = true;
                break;
            }
        }
        // The data is all out, or the modem closed its connection: from here the modem's
        // word is awaited.
        source->watch->DataEnded(NowMs());
        return 0;
    }

    // Sends `size` bytes on the data connection, bounded as libcurl's own sending is: by
    // the watch (the speed floor) and by a stop request.
    static Pushed Push(Source& source, const char* data, size_t size) {
        for (size_t done = 0; done < size;) {
            if (StopRequested()) return Pushed::GivenUp;
            *source.expired = source.watch->Check(NowMs());
            if (*source.expired != FtpExpiry::None) return Pushed::GivenUp;
            pollfd ready{*source.dataSocket, POLLOUT, 0};
            if (poll(&ready, 1, kSendPollMs) <= 0) continue;
            ssize_t n = send(*source.dataSocket, data + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                done += static_cast<size_t>(n);
                source.watch->DataMoved(NowMs(), static_cast<uint64_t>(n));
            } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                return Pushed::Closed;
            }
        }
        return Pushed::All;
    }

    CURL* m_curl;
    std::string m_base;
    std::string m_user;
    std::string m_password;
    FtpTimeouts m_timeouts;
    FtpWatch m_watch;
    FtpExpiry m_expired = FtpExpiry::None;
    bool m_loggedIn = false;
    bool m_lost = false;
    bool m_closing = false;
    GetEnd m_lastGet = GetEnd::Refused;
    std::string m_lastGetReply;
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> m_typeAscii{
        curl_slist_append(nullptr, "TYPE A"), &curl_slist_free_all};
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> m_typeBinary{
        curl_slist_append(nullptr, "TYPE I"), &curl_slist_free_all};

    curl_off_t m_lastMoved = 0;
    curl_socket_t m_dataSocket = CURL_SOCKET_BAD;

    std::string m_lastReply;
    int m_lastCode = 0;
    bool m_awaitingReply = false;
    std::string m_sent, m_reply, m_partial, m_transferCommand;
    bool m_pending = false;
};

class CurlSession : public IInternetSession {
public:
    explicit CurlSession(std::string agent) : m_agent(std::move(agent)) {}

    std::unique_ptr<IFtpConnection> GetFtpConnection(const std::string& server,
                                                     const std::string& user,
                                                     const std::string& password,
                                                     unsigned port) override {
        auto platform = CreatePlatform();
        if (!ResolveModemPort(*platform, port, port)) throw FtpCannotConnectError();
        // A line break would end the USER or PASS command and start another.
        if (user.find_first_of("\r\n") != std::string::npos) {
            throw InternetException(kErrorInternetIncorrectUserName, kFtpTextBadLogin);
        }
        if (password.find_first_of("\r\n") != std::string::npos) {
            throw InternetException(kErrorInternetIncorrectPassword, kFtpTextBadLogin);
        }
        if (!IsPlainHost(server)) {
            throw InternetException(kErrorInternetNameNotResolved, kFtpTextNotResolved);
        }
        bool literal6 = server.find(':') != std::string::npos;
        std::string base = "ftp://" + (literal6 ? "[" + server + "]" : server) + ":" +
                           std::to_string(port) + "/";
        CURL* curl = curl_easy_init();
        if (!curl) throw FtpCannotConnectError();
        auto connection =
            std::make_unique<CurlConnection>(curl, base, user, password, ReadFtpTimeouts(*platform));
        connection->Login(m_agent);
        return connection;
    }

    bool IsOpen() const override { return m_open; }
    void Close() override { m_open = false; }

private:
    std::string m_agent;
    bool m_open = true;
};

}  // namespace

std::unique_ptr<IInternetSession> OpenInternetSession(const std::string& agent) {
    static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    if (!initialised) return nullptr;
    return std::make_unique<CurlSession>(agent);
}

}  // namespace sys
}  // namespace korv
