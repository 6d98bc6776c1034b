// What the engine needs of the machine. platform/posix and platform/win32 implement it
// in files of the same names; the tests bring an in-memory one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "NetworkCause.h"
#include "ShortText.h"

namespace korv {

constexpr uint32_t kFtpTransferAscii = 1;
constexpr uint32_t kFtpTransferBinary = 2;
constexpr uint32_t kFileAttributeNormal = 0x80;
constexpr uint64_t kNoDownloadLimit = UINT64_MAX;

// Error codes as the Windows internet functions number them.
constexpr uint32_t kErrorInternetTimeout = 12002;
constexpr uint32_t kErrorInternetExtendedError = 12003;
constexpr uint32_t kErrorInternetNameNotResolved = 12007;
constexpr uint32_t kErrorInternetCannotConnect = 12029;

// Raised by a failed login: the system's error code and its text (code page 949).
class InternetException {
public:
    InternetException(uint32_t code, std::string text) : m_dwError(code), m_text(std::move(text)) {}
    uint32_t m_dwError;
    // The text as a caller with a buffer of `size` bytes gets it: cut to at most size - 1
    // bytes, never inside a double-byte character.
    std::string GetErrorMessage(size_t size = 255) const {
        return size == 0 ? std::string() : m_text.substr(0, Cp949Prefix(m_text, size - 1));
    }

private:
    std::string m_text;
};

// How a download ended, for a caller that must tell a missing file from the rest.
enum class GetEnd {
    Done,
    Refused,    // the modem refused it (no such file), or the local file could not be written
    OverLimit,  // it would have held more than its bound; the connection is given up
    Lost,       // the connection was lost, timed out or stopped, now or before
};

class IByteStream;
class IHash;

class IFtpConnection {
public:
    virtual ~IFtpConnection() = default;
    // Each returns false when the operation failed; a failed get leaves no local file.
    // A get that would hold more than `maxBytes` stops there and fails (where the build
    // can bound a download).
    virtual bool GetFile(const std::string& remote, const std::string& local, bool failIfExists,
                         uint32_t attributes, uint32_t type,
                         uint64_t maxBytes = kNoDownloadLimit) = 0;
    // Sends `source` from its first byte (it is rewound first); false unless all of its
    // Length() bytes went out and the modem took them. With `sent`, every byte that goes to
    // the modem is fed to it as it is read, so the caller can tell exactly what the modem
    // was given.
    virtual bool PutFile(IByteStream& source, const std::string& remote, uint32_t type,
                         IHash* sent = nullptr) = 0;
    virtual bool Remove(const std::string& remote) = 0;
    // Sends NOOP: false when the modem has ended the session (a 421 reply, or the
    // connection closed or silent). Any other answer, a refusal of NOOP too, means the
    // session is still there.
    virtual bool SessionAlive() = 0;
    virtual void Close() = 0;
    // How the last GetFile ended.
    virtual GetEnd LastGetEnd() const = 0;
    // The modem's reply that refused the last GetFile (its bytes as sent, code page 949),
    // or empty when it was not refused that way.
    virtual std::string LastGetReply() const = 0;
    // The modem's last final reply (code page 949, secrets masked), whatever the last
    // operation's end: a modem may refuse the data connection at PORT and close.
    virtual std::string LastReply() const { return std::string(); }
};

class IInternetSession {
public:
    virtual ~IInternetSession() = default;
    // Logs in at once; throws InternetException when it cannot. Port 0 is the FTP
    // default port (the KORV_MODEM_PORT setting).
    virtual std::unique_ptr<IFtpConnection> GetFtpConnection(const std::string& server,
                                                             const std::string& user,
                                                             const std::string& password,
                                                             unsigned port) = 0;
    virtual bool IsOpen() const = 0;
    virtual void Close() = 0;
};

// A file opened read-only, as raw bytes.
class IByteStream {
public:
    virtual ~IByteStream() = default;
    virtual uint64_t Length() = 0;
    // Up to `size` bytes; 0 at the end of the file or on a read error.
    virtual size_t Read(void* buffer, size_t size) = 0;
    // Back to the first byte; false when this stream cannot start again.
    virtual bool Rewind() { return false; }
};

// SHA-256, fed in pieces.
class IHash {
public:
    virtual ~IHash() = default;
    virtual void Update(const void* data, size_t size) = 0;
    // The 32-byte digest of everything fed.
    virtual std::string Finish() = 0;
};

struct FoundFile {
    std::string name;  // as stored, letter case kept
    std::string path;  // the folder searched, a separator, the name
};

// Paths are the system's: drive-letter paths with backslashes, or relative ones.
class IPlatform {
public:
    virtual ~IPlatform() = default;

    virtual std::unique_ptr<IInternetSession> OpenSession(const std::string& agent) = 0;

    // One folder whose parent exists, made now, private to the account we run as; false
    // when it could not be made, or when what was made does not read back as ours alone.
    virtual bool MakeFolder(const std::string& path) = 0;
    // The folder and everything below it, permanently, following no link; true when
    // nothing is left at `path` (a missing folder too), false when anything stays.
    virtual bool RemoveTree(const std::string& path) = 0;
    virtual bool RemoveFile(const std::string& path) = 0;
    // Matches of a wildcard pattern in the order the system's directory search returns them.
    virtual std::vector<FoundFile> FindFiles(const std::string& pattern) = 0;
    // The folder FindFiles(pattern) searches, in full (the current folder for a bare
    // pattern), in code page 949 to name it to the technician; empty when the system will
    // not tell.
    virtual std::string SearchedFolder(const std::string& pattern) {
        (void)pattern;
        return std::string();
    }
    // Null when the file cannot be opened for reading.
    virtual std::unique_ptr<IByteStream> OpenRead(const std::string& path) = 0;
    // The regular file at `path` (never through a link), opened once into a source whose
    // bytes nobody can change while it is open and that can be rewound: on Windows the file
    // itself, opened with no write or delete sharing; on Linux a private sealed copy. Null
    // when it cannot be opened so (missing, a link, open elsewhere for writing).
    virtual std::unique_ptr<IByteStream> OpenHeld(const std::string& path) = 0;
    // Every file below `folder`, each as its name relative to the folder (UTF-8, '/'
    // between folders) and a path OpenRead takes; false when a part of the tree cannot be
    // read or holds something other than files and folders (a link, a device).
    virtual bool ListFiles(const std::string& folder, std::vector<FoundFile>& files) = 0;

    // The system's cryptography: a SHA-256 computation, and whether `signature` (r then s,
    // 32 bytes each) is an ECDSA P-256 signature over SHA-256 of `message` by the public
    // key `point` (65 bytes: 04, x, y).
    virtual std::unique_ptr<IHash> NewSha256() = 0;
    virtual bool VerifyP256(const std::string& point, const std::string& message,
                            const std::string& signature) = 0;

    // Starts `application` with exactly `commandLine` and waits for it to end; false
    // when it cannot be started, else true with the process's exit code.
    virtual bool RunAndWait(const std::string& application, const std::string& commandLine,
                            uint32_t& exitCode) = 0;

    // Reads the package at `package` as data, never running it (our stubs' packages, a
    // Windows executable with a zip archive or a cabinet), and unpacks it into `folder`,
    // all or nothing. False with one English line in `why` when it is no package the
    // reader knows, is damaged, or a stop was asked.
    virtual bool UnpackPackage(const std::string& package, const std::string& folder,
                               std::string& why) = 0;

    // The PC's one lock on the work area, taken for the rest of this process (the system
    // lets it go however the process ends, and nothing it starts inherits it). False when
    // another run holds it (Windows: or it cannot be opened, as another account's); true
    // when it is ours now, or when there is none to take (Linux: a drive folder that
    // cannot be reached, where nothing can be touched either, or a file system without locks).
    virtual bool LockWorkArea() = 0;

    // An environment setting; empty when unset.
    virtual std::string GetSetting(const char* name) = 0;
    // Code page 949 to UTF-8, for the diagnostic trace.
    virtual std::string ToUtf8(const std::string& cp949) = 0;

    // What the system knows of its network towards the IPv4 address `modem`: its
    // adapters, the route and the neighbour entry, and with `probeMs` the answer to a TCP
    // connection to `port` (closed at once, nothing sent) within that time. False when the
    // system would not tell: the view is then not to be judged.
    virtual bool ReadNetwork(const std::string& modem, unsigned port, unsigned probeMs, NetworkView& view) {
        (void)modem, (void)port, (void)probeMs, (void)view;
        return false;
    }
};

// The machine this build runs on.
std::unique_ptr<IPlatform> CreatePlatform();

}  // namespace korv
