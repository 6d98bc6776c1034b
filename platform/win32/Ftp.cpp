// The FTP component on WinInet: one session, one connection, active mode.
#include <windows.h>
#include <wininet.h>

#include <cstdlib>

#include "Settings.h"
#include "System.h"
#include "Trace.h"

namespace korv {
namespace sys {

namespace {

const DWORD_PTR kContext = 1;
const size_t kErrorTextLimit = 254;  // what fits a 255-byte buffer with its zero

std::string ToCp949(const wchar_t* wide, size_t length) {
    if (length == 0) return std::string();
    int size = static_cast<int>(length);
    int n = WideCharToMultiByte(949, 0, wide, size, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return std::string();
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(949, 0, wide, size, &out[0], n, nullptr, nullptr);
    return out;
}

// Cuts a code page 949 text to `limit` bytes without splitting a double-byte character.
std::string CutText(const std::string& text, size_t limit) {
    size_t end = 0;
    while (end < text.size()) {
        size_t width = static_cast<unsigned char>(text[end]) >= 0x81 && end + 1 < text.size() ? 2 : 1;
        if (end + width > limit) break;
        end += width;
    }
    return text.substr(0, end);
}

// The server's last reply as WinInet kept it. The buffer is always given: some
// implementations copy into it without checking for a null one.
std::string LastResponse() {
    char reply[1024] = {};
    DWORD error = 0;
    DWORD length = sizeof reply - 1;
    if (!InternetGetLastResponseInfoA(&error, reply, &length)) return std::string();
    if (length > sizeof reply - 1) length = sizeof reply - 1;
    return std::string(reply, length);
}

std::string FormatText(DWORD flags, HMODULE module, DWORD code) {
    wchar_t* buffer = nullptr;
    DWORD n = FormatMessageW(flags | FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS,
                             module, code, 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
    std::string text = n ? ToCp949(buffer, n) : std::string();
    if (buffer) LocalFree(buffer);
    return text;
}

// The text of a failed call: WinInet's message table, else the system's, else the
// server's last reply; for an extended error, the server's last reply.
std::string ErrorText(DWORD code) {
    std::string text;
    if (code == ERROR_INTERNET_EXTENDED_ERROR) {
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
    return CutText(text, kErrorTextLimit);
}

INTERNET_PORT FtpPort(unsigned port) {
    if (port != 0) return static_cast<INTERNET_PORT>(port);
    std::string setting = GetSetting(kModemPort.name);
    char* end = nullptr;
    unsigned long value = std::strtoul(setting.c_str(), &end, 10);
    if (!setting.empty() && *end == '\0' && value > 0 && value <= 65535) {
        return static_cast<INTERNET_PORT>(value);
    }
    return INTERNET_DEFAULT_FTP_PORT;
}

DWORD NumberSetting(const Setting& setting) {
    std::string value = GetSetting(setting.name);
    char* end = nullptr;
    unsigned long number = std::strtoul(value.c_str(), &end, 10);
    if (value.empty() || *end != '\0' || number == 0 || value[0] == '-') {
        number = std::strtoul(setting.factory, nullptr, 10);
    }
    return static_cast<DWORD>(number);
}

class WinInetConnection : public IFtpConnection {
public:
    explicit WinInetConnection(HINTERNET connection) : m_connection(connection) {}
    ~WinInetConnection() override { Close(); }

    bool GetFile(const std::string& remote, const std::string& local, bool failIfExists,
                 uint32_t attributes, uint32_t type, uint64_t /*maxBytes*/) override {
        if (!m_connection) return false;
        BOOL ok = FtpGetFileA(m_connection, remote.c_str(), local.c_str(), failIfExists, attributes,
                              type, kContext);
        DWORD error = GetLastError();
        trace::Ftp("RETR " + remote, LastResponse());
        // A download that failed must not leave a part of the file behind.
        if (!ok && !(failIfExists && error == ERROR_FILE_EXISTS)) DeleteFileA(local.c_str());
        return ok != FALSE;
    }

    bool PutFile(const std::string& local, const std::string& remote, uint32_t type) override {
        if (!m_connection) return false;
        BOOL ok = FtpPutFileA(m_connection, local.c_str(), remote.c_str(), type, kContext);
        trace::Ftp("STOR " + remote, LastResponse());
        return ok != FALSE;
    }

    bool Remove(const std::string& remote) override {
        if (!m_connection) return false;
        BOOL ok = FtpDeleteFileA(m_connection, remote.c_str());
        trace::Ftp("DELE " + remote, LastResponse());
        return ok != FALSE;
    }

    void Close() override {
        if (!m_connection) return;
        InternetCloseHandle(m_connection);
        m_connection = nullptr;
        trace::Ftp("QUIT", "");
    }

private:
    HINTERNET m_connection;
};

class WinInetSession : public IInternetSession {
public:
    explicit WinInetSession(const std::string& agent)
        : m_session(InternetOpenA(agent.c_str(), INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0)),
          m_openError(m_session ? 0 : GetLastError()) {
        if (!m_session) return;
        // WinInet's own defaults wait for minutes; the settings bound every wait.
        DWORD connect = NumberSetting(kConnectTimeoutMs);
        DWORD io = NumberSetting(kIoTimeoutMs);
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
            throw InternetException(error, ErrorText(error));
        }
        HINTERNET connection = InternetConnectA(m_session, server.c_str(), FtpPort(port), user.c_str(),
                                                password.c_str(), INTERNET_SERVICE_FTP, 0, kContext);
        DWORD error = connection ? 0 : GetLastError();
        // Settings are never traced, the password least of all.
        trace::Ftp("USER ****", "");
        trace::Ftp("PASS ****", LastResponse());
        if (!connection) throw InternetException(error, ErrorText(error));
        return std::make_unique<WinInetConnection>(connection);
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
};

}  // namespace

std::unique_ptr<IInternetSession> OpenInternetSession(const std::string& agent) {
    return std::make_unique<WinInetSession>(agent);
}

}  // namespace sys
}  // namespace korv
