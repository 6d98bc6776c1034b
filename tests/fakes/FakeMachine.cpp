/*
 * Plays the PC, the modem's FTP service and the update dialog with maps and sets in place of disks
 * and sockets, so that a test can script failures and read back what was done. Platform opens a
 * Session, whose login yields a Connection; both work on the Platform's own modem, files and log
 * by reference, so it must outlive them. A download, upload or removal is logged before Serve()
 * decides whether the connection still answers. Local paths pass through Platform::Key before a
 * lookup, so entries a test puts straight into files, folders, heldOpen or foreignFolders must
 * already have that form.
 */
#include "FakeMachine.h"

#include <algorithm>
#include <cctype>

#include "System.h"
#include "UpdatePhases.h"

namespace korv {
namespace fake {

namespace {

// "C:\KVtemp" gives "C:", and a path without a backslash gives "", which MakeFolder takes as
// having no parent to check.
std::string Parent(const std::string& path) {
    size_t slash = path.rfind('\\');
    return slash == std::string::npos ? "" : path.substr(0, slash);
}

// The folder a package's "/T:" switch names, quoted or ending in a backslash.
std::string TargetSwitch(const std::string& commandLine) {
    size_t at = commandLine.find("/T:");
    if (at == std::string::npos) return "";
    // A quote just before the slash means the whole switch is quoted, so the folder may hold
    // spaces and runs to the closing quote; otherwise the next space ends it.
    bool quoted = at > 0 && commandLine[at - 1] == '"';
    size_t end = commandLine.find(quoted ? '"' : ' ', at + 3);
    std::string folder = commandLine.substr(at + 3, end == std::string::npos ? end : end - at - 3);
    if (!folder.empty() && folder.back() == '\\') folder.pop_back();
    return folder;
}

// A held file: its bytes when it was opened, and its path for the log.
class Held : public TextStream {
public:
    Held(std::string path, std::string bytes) : TextStream(std::move(bytes)), path(std::move(path)) {}
    const std::string path;
};

class Connection : public IFtpConnection {
public:
    explicit Connection(Platform& machine) : m(machine), m_session(machine.modem.session) {}

    // failIfExists, attributes and type are only logged: a download that succeeds replaces an
    // existing local file whatever they say.
    bool GetFile(const std::string& remote, const std::string& local, bool failIfExists,
                 uint32_t attributes, uint32_t type, uint64_t maxBytes) override {
        Log("get " + remote + " " + local + " " + std::to_string(failIfExists) + " " +
            std::to_string(attributes) + " " + std::to_string(type));
        // Kept before the download is tried, so a test can check the bound even of one that fails.
        m.modem.getLimits[remote] = maxBytes;
        m_lastGetReply.clear();
        m_lastGet = Get(remote, local, maxBytes);
        return m_lastGet == GetEnd::Done;
    }
    GetEnd LastGetEnd() const override { return m_lastGet; }
    std::string LastGetReply() const override { return m_lastGetReply; }
    std::string LastReply() const override { return m_lastReply; }
    bool PutFile(IByteStream& source, const std::string& remote, uint32_t type, IHash* sent) override {
        // Only a stream from OpenHeld knows its path; another source is logged as "(stream)".
        auto* held = dynamic_cast<Held*>(&source);
        Log("put " + (held ? held->path : std::string("(stream)")) + " " + remote + " " + std::to_string(type));
        m_lastReply.clear();
        // The reply stays empty for these failures, which sets them apart from a scripted refusal
        // below. The rewind lets one held source be sent more than once from its start.
        if (!Serve() || m.modem.failPut.count(remote) || !source.Rewind()) return false;
        if (m.modem.refusePut.count(remote)) {
            m_lastReply = m.modem.refusePut[remote];
            return false;
        }
        std::string bytes(source.Length(), '\0');
        size_t got = 0;
        // A read may return fewer bytes than asked, so it is repeated until the length is reached;
        // a source that ends early fails the upload with nothing stored.
        while (got < bytes.size()) {
            size_t n = source.Read(&bytes[got], bytes.size() - got);
            if (n == 0) return false;
            got += n;
        }
        std::string& stored = m.modem.files[remote] = bytes;
        // The hash takes the bytes before the corruption below, so it matches the source while the
        // stored file differs in one bit of its middle byte. Only a read-back can show the damage.
        if (sent) sent->Update(stored.data(), stored.size());
        if (m.modem.corruptPut.count(remote) && !stored.empty()) stored[stored.size() / 2] ^= 1;
        return true;
    }
    bool Remove(const std::string& remote) override {
        Log("dele " + remote);
        if (!Serve() || m.modem.failRemove.count(remote)) return false;
        return m.modem.files.erase(remote) != 0;
    }
    bool SessionAlive() override {
        Log("noop");
        // Asks the same questions as Serve() but does not raise served, so a check for life uses
        // up none of the operations dropAfter allows.
        return !m_lost && m_session == m.modem.session &&
               !(m.modem.dropAfter >= 0 && m.modem.served >= m.modem.dropAfter);
    }
    // Goes to the log directly, so onFtp is not called for a close.
    void Close() override { m.log.push_back("ftp close"); }

private:
    void Log(const std::string& line) {
        m.log.push_back(line);
        // The hook may change the modem, for example raise its session, and the operation just
        // logged already meets the change.
        if (m.onFtp) m.onFtp(line);
    }
    GetEnd Get(const std::string& remote, const std::string& local, uint64_t maxBytes) {
        if (m_lost || !Serve()) return GetEnd::Lost;
        if (m.modem.refuseGet.count(remote)) {
            m_lastGetReply = m.modem.refuseGet[remote];
            return GetEnd::Refused;
        }
        if (m.modem.failGet.count(remote) || !m.modem.files.count(remote)) {
            m_lastGetReply = "550 No such file.";
            return GetEnd::Refused;
        }
        // A missing local folder also ends as Refused, but with an empty reply, since the modem
        // said nothing.
        if (!m.folders.count(Platform::Key(Parent(local)))) return GetEnd::Refused;
        // As the real components do, a download cut at its bound gives the connection up.
        if (m.modem.files[remote].size() > maxBytes) {
            m_lost = true;
            return GetEnd::OverLimit;
        }
        m.PutLocal(local, m.modem.files[remote]);
        return GetEnd::Done;
    }
    // Counts the operations answered. With dropAfter at 2 the first two pass and the third fails,
    // as do later ones, because served then stands still; a negative dropAfter sets no limit. The
    // count belongs to the modem, so a new login does not restart it.
    bool Serve() {
        if (m_session != m.modem.session) return false;
        if (m.modem.dropAfter >= 0 && m.modem.served >= m.modem.dropAfter) return false;
        ++m.modem.served;
        return true;
    }
    Platform& m;
    GetEnd m_lastGet = GetEnd::Refused;
    std::string m_lastGetReply;
    std::string m_lastReply;
    bool m_lost = false;
    // The modem's session number at login: once the modem raises its own, this connection is no
    // longer served, while a new login takes the new number.
    int m_session;
};

// Counts itself in sessionsOpen while open. m_open makes Close and the destructor take it off just
// once between them, so a count above zero at the end of a test reveals a session left open.
class Session : public IInternetSession {
public:
    explicit Session(Platform& machine) : m(machine) { ++m.sessionsOpen; }
    ~Session() override {
        if (m_open) --m.sessionsOpen;
    }
    std::unique_ptr<IFtpConnection> GetFtpConnection(const std::string& server,
                                                     const std::string& user,
                                                     const std::string& password,
                                                     unsigned port) override {
        m.log.push_back("login " + server + " " + user + " " + password + " " + std::to_string(port));
        // The error stays set, so later logins throw it too until the test clears it; the attempt
        // is in the log either way.
        if (m.modem.loginError) throw *m.modem.loginError;
        return std::make_unique<Connection>(m);
    }
    bool IsOpen() const override { return m_open; }
    void Close() override {
        m.log.push_back("session close");
        if (m_open) --m.sessionsOpen;
        m_open = false;
    }

private:
    Platform& m;
    bool m_open = true;
};

}  // namespace

Platform::Platform(Log& l) : log(l) {}

std::string Platform::Key(const std::string& path) {
    std::string key = path;
    // Only the drive letter is folded: "c:\KVtemp" and "C:\KVtemp" are one key, but "C:\kvtemp" is
    // another.
    if (key.size() >= 2 && key[1] == ':') key[0] = static_cast<char>(std::toupper(key[0]));
    return key;
}

std::unique_ptr<IInternetSession> Platform::OpenSession(const std::string& name) {
    agent = name;
    return std::make_unique<Session>(*this);
}

bool Platform::MakeFolder(const std::string& path) {
    std::string key = Key(path);
    log.push_back("mkdir " + path);
    std::string parent = Parent(key);
    // The root of C: counts as there without being in folders; another drive's root must be added
    // by the test.
    bool parentExists = parent.empty() || parent == "C:" || folders.count(parent);
    if (!parentExists || folders.count(key) || files.count(key)) return false;
    folders.insert(key);
    // A foreign folder is entered in folders all the same, so it exists after the failure and a
    // second attempt fails because it is there.
    return !foreignFolders.count(key);
}

bool Platform::RemoveTree(const std::string& path) {
    std::string key = Key(path);
    log.push_back("rmtree " + path);
    if (files.count(key)) return false;  // a file in the folder's place stays
    // The added backslash keeps a sibling such as "C:\KVtemp2" out of the removal of "C:\KVtemp".
    auto inside = [&](const std::string& p) { return p == key || p.rfind(key + "\\", 0) == 0; };
    // What is held open stays, and so do the folders on its way.
    auto kept = [&](const std::string& p) {
        // With "C:\KVtemp\a\x" held, that file, "C:\KVtemp\a" and "C:\KVtemp" stay while
        // "C:\KVtemp\b" goes. A held path with no file behind it keeps nothing.
        return std::any_of(heldOpen.begin(), heldOpen.end(), [&](const std::string& h) {
            return files.count(h) && (h == p || h.rfind(p + "\\", 0) == 0);
        });
    };
    for (auto it = files.begin(); it != files.end();) it = inside(it->first) && !kept(it->first) ? files.erase(it) : ++it;
    for (auto it = folders.begin(); it != folders.end();) it = inside(*it) && !kept(*it) ? folders.erase(it) : ++it;
    // A folder that was not there to begin with counts as removed.
    return !folders.count(key);
}

bool Platform::RemoveFile(const std::string& path) {
    log.push_back("rm " + path);
    return files.erase(Key(path)) != 0;
}

std::vector<FoundFile> Platform::FindFiles(const std::string& pattern) {
    log.push_back("find " + pattern);
    std::vector<FoundFile> found;
    // The pattern is only logged, not matched: a test lists just the names that the search should
    // find.
    for (const std::string& name : currentFolder) found.push_back({name, "D:\\shop\\" + name});
    return found;
}

std::unique_ptr<IByteStream> Platform::OpenRead(const std::string& path) {
    auto it = files.find(Key(path));
    if (it == files.end()) return nullptr;
    return std::make_unique<TextStream>(it->second);
}

std::unique_ptr<IByteStream> Platform::OpenHeld(const std::string& path) {
    auto it = files.find(Key(path));
    if (it == files.end() || heldOpen.count(it->first)) return nullptr;
    return std::make_unique<Held>(path, it->second);
}

bool Platform::ListFiles(const std::string& folder, std::vector<FoundFile>& found) {
    found.clear();
    // Takes in files of subfolders too, named relative to the folder with forward slashes:
    // "C:\KVtemp\SetFile\doc\a" under "C:\KVtemp\SetFile" becomes "doc/a". A missing folder gives
    // an empty list, not a failure.
    const std::string prefix = Key(folder) + "\\";
    for (const auto& [path, bytes] : files) {
        if (path.compare(0, prefix.size(), prefix) != 0) continue;
        std::string name = path.substr(prefix.size());
        std::replace(name.begin(), name.end(), '\\', '/');
        found.push_back({name, path});
    }
    return true;
}

// The tests run on Linux: the machine's cryptography is libcrypto's, as there.
std::unique_ptr<IHash> Platform::NewSha256() { return sys::NewSha256(); }

bool Platform::VerifyP256(const std::string& point, const std::string& message,
                          const std::string& signature) {
    return sys::VerifyP256(point, message, signature);
}

bool Platform::RunAndWait(const std::string& application, const std::string& commandLine,
                          uint32_t& exitCode) {
    log.push_back("run " + application + " [" + commandLine + "]");
    if (startFails) return false;
    // Set before onRun, which replaces the unpacking altogether; a start that fails leaves the
    // caller's value untouched.
    exitCode = packageExitCode;
    if (onRun) return onRun();
    const std::string folder = TargetSwitch(commandLine);
    // The program still counts as run when its target folder is missing, so the caller sees
    // success and the exit code but no files.
    if (!folders.count(Key(folder))) return true;
    for (const auto& [name, bytes] : package) PutLocal(folder + "\\" + name, bytes);
    return true;
}

bool Platform::UnpackPackage(const std::string& path, const std::string& folder, std::string& why) {
    log.push_back("unpack " + path + " " + folder);
    if (!unpackRefusal.empty()) {
        why = unpackRefusal;
        return false;
    }
    for (const auto& [name, bytes] : package) PutLocal(folder + "\\" + name, bytes);
    return true;
}

std::string Platform::GetSetting(const char* name) {
    auto it = settings.find(name);
    return it == settings.end() ? "" : it->second;
}

void View::SetItemText(int id, const std::string& value) {
    text[id] = value;
    log.push_back("text " + std::to_string(id) + " " + value);
}

void View::ShowItem(int id, bool show) {
    // 1004 is IDC_PROGRESS in res/resource.h; ShowMessageBox uses this to tell whether the bar was
    // visible.
    if (id == 1004) progressVisible = show;
    log.push_back("show " + std::to_string(id) + " " + std::to_string(show));
}

// The id is ignored, so each message is taken as meant for the progress bar.
long View::SendItemMessage(int, unsigned message, unsigned long wParam, long lParam) {
    switch (message) {
    case kPbmSetRange:
        // The low word is the lower limit and the high word the upper: 0x00640000 sets 0 to 100.
        lower = static_cast<short>(lParam & 0xFFFF);
        upper = static_cast<short>(lParam >> 16);
        break;
    case kPbmSetPos: pos = static_cast<int>(wParam); break;
    case kPbmSetStep: step = static_cast<int>(wParam); break;
    case kPbmStepIt:
        pos += step;
        // A step past the end wraps round by the excess: at 95 with step 10 and range 0 to 100 the
        // bar lands on 5, while exactly 100 stays.
        if (pos > upper) pos = lower + (pos - upper);
        log.push_back("progress " + std::to_string(pos));
        break;
    }
    return 0;
}

int View::ShowMessageBox(const std::string& value, unsigned type, int number) {
    // The bar's position, or -1 when hidden, and the status line (1003, IDC_STATUS) are recorded
    // before onPrompt runs, so they show the dialog as it was when the box appeared.
    boxes.push_back({value, type, number, progressVisible ? pos : -1, text[1003]});
    log.push_back("box " + std::to_string(number) + " " + std::to_string(type));
    if (type == kMbOkCancel && onPrompt) onPrompt();
    return type == kMbOkCancel ? answer : kIdOk;
}

bool Platform::ReadNetwork(const std::string& modem, unsigned port, unsigned probeMs, NetworkView& view) {
    if (!network) return false;
    view = *network;
    if (probeMs > 0) {
        // Probes go into a list of their own, not the shared log, so sequence checks on the log do
        // not see them.
        probes.push_back(modem + ":" + std::to_string(port));
    } else {
        view.tcp = TcpAnswer::Unknown;
    }
    return true;
}

}  // namespace fake
}  // namespace korv
