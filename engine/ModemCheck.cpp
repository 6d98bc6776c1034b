#include "ModemCheck.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "Messages.h"
#include "NetworkCause.h"
#include "PackageTrust.h"
#include "RevisionRecord.h"
#include "Settings.h"
#include "ShortText.h"
#include "Trace.h"
#include "TransferPlan.h"

namespace korv {

namespace {

// What the text report shows of the VAN version; the JSON object has all of it.
constexpr size_t kShownVersionBytes = 200;

// Stands for each byte of a secret in a masked record, so that the fields fall where
// they fall in the record itself; a field shows each run of it as "****".
constexpr char kHidden = '\x01';

std::string HiddenInPlace(std::string text, const std::vector<std::string>& secrets) {
    for (const std::string& secret : secrets) {
        if (secret.empty()) continue;
        for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + secret.size())) {
            text.replace(at, secret.size(), secret.size(), kHidden);
        }
    }
    return text;
}

std::string ShownField(const std::string& field) {
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] != kHidden) {
            out += field[i];
        } else if (i == 0 || field[i - 1] != kHidden) {
            out += "****";
        }
    }
    return out;
}

// Up to `size` bytes, fewer only at the end of the file.
size_t ReadUpTo(IByteStream& stream, char* buffer, size_t size) {
    size_t got = 0;
    while (got < size) {
        size_t n = stream.Read(buffer + got, size - got);
        if (n == 0) break;
        got += n;
    }
    return got;
}

// A text already in memory, read as a file.
class TextStream : public IByteStream {
public:
    explicit TextStream(const std::string& text) : m_text(text) {}
    uint64_t Length() override { return m_text.size(); }
    size_t Read(void* buffer, size_t size) override {
        size_t n = std::min(size, m_text.size() - m_at);
        std::memcpy(buffer, m_text.data() + m_at, n);
        m_at += n;
        return n;
    }

private:
    const std::string& m_text;
    size_t m_at = 0;
};

// The whole of a file of at most `limit` bytes; false when it cannot be read.
bool ReadWhole(IPlatform& platform, const std::string& path, uint64_t limit, std::string& out) {
    std::unique_ptr<IByteStream> file = platform.OpenRead(path);
    if (!file || file->Length() > limit) return false;
    out.assign(static_cast<size_t>(file->Length()), '\0');
    out.resize(ReadUpTo(*file, &out[0], out.size()));
    return true;
}

class Checker {
public:
    Checker(IPlatform& platform, const CheckRequest& request)
        : m_platform(platform), m_request(request), m_packageFolder(request.workFolder + "\\SetFile"),
          m_recordCopy(request.workFolder + "\\kv_re.tmp"), m_modemCopy(request.workFolder + "\\modem.tmp") {}

    ModemReport Run() {
        m_report.server = ReadSetting(m_platform, kModemAddress);
        m_user = ReadSetting(m_platform, kFtpUser);
        m_password = ReadSetting(m_platform, kFtpPassword);
        // Longest first, so a secret inside another is never left half shown.
        m_secrets = {m_user, m_password};
        std::sort(m_secrets.begin(), m_secrets.end(),
                  [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
        if ((m_request.packagePath.empty() || Unpack()) && Login()) {
            ReadRecord();
            if (m_report.withPackage) CompareFiles();
        }
        if (m_ftp) m_ftp->Close();
        if (m_session && m_session->IsOpen()) m_session->Close();
        m_report.exitStatus = !m_report.problem.empty() ? 2 : Holds() ? 0 : 1;
        return m_report;
    }

private:
    bool Fail(const std::string& problem) {
        if (m_report.problem.empty()) m_report.problem = problem;
        return false;
    }

    bool Stopped() {
        if (!m_request.stopRequested || !m_request.stopRequested()) return false;
        Fail("stopped");
        return true;
    }

    bool Holds() const {
        if (!m_report.withPackage) return m_report.updatable;
        for (const FileComparison& file : m_report.files) {
            if (file.state != FileState::Same && file.state != FileState::NotInPackage) return false;
        }
        return true;
    }

    // The package into a folder of our own, with the utility's switches, and the
    // utility's checks of what it unpacked.
    bool Unpack() {
        m_report.withPackage = true;
        m_report.packageName = m_request.packageName;
        size_t dot = m_request.packageName.rfind('.');
        m_report.vanName = m_request.packageName.substr(0, dot);
        m_platform.MakeFolder(m_packageFolder);
        if (!TrustedKeys().empty()) {
            // As in the utility, a package that must be trusted is read, never run.
            std::string why;
            if (!m_platform.UnpackPackage(m_request.packagePath, m_packageFolder, why)) {
                return Fail(Stopped() ? "stopped" : "the package cannot be read: " + why);
            }
        } else if (!RunPackage()) {
            return false;
        }
        m_report.faults = CheckPackageFolder(m_platform, m_packageFolder, m_report.vanName);
        PackageTrust trust = CheckPackageTrust(m_platform, m_packageFolder, m_report.vanName);
        m_report.isSigned = trust.isSigned;
        m_report.keyName = trust.keyName;
        if (!trust.accepted) m_report.faults.push_back({trust.file, trust.reason});
        return m_report.faults.empty() || Fail("the utility would refuse this package");
    }

    // The package's own stub, with the utility's switches, into our folder.
    bool RunPackage() {
        // A folder with a blank is quoted, without the trailing backslash a quote would escape.
        bool blank = m_packageFolder.find(' ') != std::string::npos;
        std::string commandLine = blank ? " /Q \"/T:" + m_packageFolder + "\" /C"
                                        : " /Q /T:" + m_packageFolder + "\\ /C";
        trace::Process(m_request.packagePath, commandLine);
        uint32_t exitCode = 0;
        if (!m_platform.RunAndWait(m_request.packagePath, commandLine, exitCode)) {
            if (Stopped()) return Fail("stopped");
            return Fail(m_platform.OpenRead(m_request.packagePath) ? "the package cannot be run"
                                                                   : "the package does not exist or cannot be read");
        }
        if (Stopped()) return false;
        if (exitCode != 0) {
            return Fail("the package could not be unpacked (exit status " + std::to_string(exitCode) + ")");
        }
        return true;
    }

    bool Login() {
        if (!m_session) m_session = m_platform.OpenSession(m_request.appName);
        try {
            if (!m_session) throw InternetException(0, "");
            m_ftp = m_session->GetFtpConnection(m_report.server, m_user, m_password, 0);
        } catch (const InternetException& e) {
            m_report.loginText = MaskSecrets(LoginFailureText(e.GetErrorMessage(255)), m_secrets);
            if (!m_report.loggedIn) Explain(FindNetworkCause(m_platform, m_report.server, false));
            return Fail(m_report.loggedIn ? "the modem refused to log in again" : "the login failed");
        }
        m_report.loggedIn = true;
        return true;
    }

    void Explain(const CauseFinding& finding) {
        m_report.cause = CauseName(finding.cause);
        m_report.causeText = finding.text;
    }

    void WouldNotUpdate(int message) {
        if (m_report.message == 0) {
            m_report.message = message;
            m_report.messageText = LoadMessage(message);
        }
    }

    // The record as the utility reads it: downloaded with the same bound, then the same
    // identity check and VAN-version read.
    void ReadRecord() {
        if (!m_ftp->GetFile(kRemoteRevision, m_recordCopy, false, kFileAttributeNormal, kFtpTransferAscii,
                            kRevisionRecordLimit)) {
            GetEnd end = m_ftp->LastGetEnd();
            if (DataNeverArrived(m_ftp->LastGetReply()) || DataNeverArrived(m_ftp->LastReply())) Explain(FindNetworkCause(m_platform, m_report.server, true));
            if (end == GetEnd::Lost) {
                Fail(Stopped() ? "stopped" : "the modem stopped answering, or sent too slowly");
                return;
            }
            if (end == GetEnd::OverLimit) DropConnection();
            WouldNotUpdate(IDS_NO_MODEM_VERSION);
            return;
        }
        std::string record;
        if (!ReadWhole(m_platform, m_recordCopy, kRevisionRecordLimit, record)) {
            WouldNotUpdate(IDS_FILE_NOT_FOUND);
            return;
        }
        m_report.recordRead = true;
        // The verdict comes from the record as it is, the fields shown from a copy with the
        // user name and password hidden: cut from the record first, a field could show a
        // piece of either.
        const std::string masked = HiddenInPlace(record, m_secrets);
        TextStream maskedFields(masked);
        TextModeReader shown(maskedFields);
        ComparisonField field;
        field.ReadRevision(shown);
        m_report.revision = ShownField(field.data());
        field.ReadModel(shown);
        m_report.model = ShownField(field.data());

        TextStream identityStream(record);
        TextModeReader identity(identityStream);
        RecordIdentity verdict = ReadIdentity(identity);
        if (verdict == RecordIdentity::WrongRevision) WouldNotUpdate(IDS_NOT_UPDATABLE);
        if (verdict == RecordIdentity::WrongModel) WouldNotUpdate(IDS_WRONG_MODEL);

        TextStream versionStream(record);
        TextModeReader version(versionStream);
        std::string text;
        if (!ReadVanVersion(version, text)) WouldNotUpdate(IDS_NOT_UPDATABLE);
        TextStream maskedVersion(masked);
        TextModeReader shownVersion(maskedVersion);
        std::string shownText;
        if (ReadVanVersion(shownVersion, shownText)) m_report.vanVersion = ShownField(shownText);
        m_report.updatable = m_report.message == 0;
    }

    // A download cut at its bound leaves the connection unusable: the next file logs in again.
    void DropConnection() {
        m_ftp->Close();
        m_ftp.reset();
    }

    // Every upload of the plan for this VAN company, read back from the modem.
    void CompareFiles() {
        for (const PlanStep& step : kTransferPlan) {
            if (step.op != PlanOp::Upload || !ConditionHolds(step.condition, m_report.vanName)) continue;
            FileComparison file;
            file.file = LocalLeaf(step);
            file.remote = step.remote;
            const std::string local = m_packageFolder + "\\" + file.file;
            std::unique_ptr<IByteStream> package = m_platform.OpenRead(local);
            if (!package) {
                file.state = FileState::NotInPackage;
                m_report.files.push_back(file);
                continue;
            }
            file.packageSize = package->Length();
            package.reset();
            if (Stopped() || (!m_ftp && !Login())) return;
            m_platform.RemoveFile(m_modemCopy);
            // One byte past the package's file tells a longer file on the modem.
            m_ftp->GetFile(step.remote, m_modemCopy, false, kFileAttributeNormal, kFtpTransferBinary,
                           file.packageSize + 1);
            switch (m_ftp->LastGetEnd()) {
            case GetEnd::Done:
                if (!CompareBytes(local, file)) return;
                break;
            case GetEnd::Refused:
                // 550 is the modem's word for a file it does not have; any other refusal
                // (553 for a name it will not take) says nothing of whether it holds it.
                file.reply = MaskSecrets(m_ftp->LastGetReply(), m_secrets);
                file.state = file.reply.empty() || file.reply.compare(0, 3, "550") == 0 ? FileState::MissingOnModem
                                                                                          : FileState::RefusedByModem;
                break;
            case GetEnd::OverLimit:
                file.state = FileState::Differs;
                file.modemLonger = true;
                file.modemSize = file.packageSize + 1;
                DropConnection();
                break;
            case GetEnd::Lost:
                Fail(Stopped() ? "stopped" : "the modem stopped answering, or sent too slowly");
                return;
            }
            m_report.files.push_back(file);
        }
        m_platform.RemoveFile(m_modemCopy);
    }

    bool CompareBytes(const std::string& local, FileComparison& file) {
        std::unique_ptr<IByteStream> ours = m_platform.OpenRead(local);
        std::unique_ptr<IByteStream> theirs = m_platform.OpenRead(m_modemCopy);
        if (!ours || !theirs) return Fail("the package's " + file.file + " or its copy from the modem cannot be read");
        std::vector<char> a(64 * 1024), b(64 * 1024);
        uint64_t offset = 0;
        for (;;) {
            size_t na = ReadUpTo(*ours, a.data(), a.size());
            size_t nb = ReadUpTo(*theirs, b.data(), b.size());
            size_t n = std::min(na, nb);
            size_t at = static_cast<size_t>(std::mismatch(a.begin(), a.begin() + static_cast<long>(n), b.begin()).first -
                                            a.begin());
            if (at < n || na != nb) {
                file.state = FileState::Differs;
                file.offsetKnown = true;
                file.firstDifference = offset + at;
                break;
            }
            if (n == 0) break;
            offset += n;
        }
        file.modemSize = theirs->Length();
        return true;
    }

    IPlatform& m_platform;
    const CheckRequest& m_request;
    const std::string m_packageFolder, m_recordCopy, m_modemCopy;
    std::string m_user, m_password;
    std::vector<std::string> m_secrets;
    std::unique_ptr<IInternetSession> m_session;
    std::unique_ptr<IFtpConnection> m_ftp;
    ModemReport m_report;
};

}  // namespace

ModemReport CheckModem(IPlatform& platform, const CheckRequest& request) {
    return Checker(platform, request).Run();
}

namespace {

// A text as a terminal may show it: control characters (an escape sequence would drive
// the terminal) and bytes that are no character become '?'. `cp949` is the modem's or
// the catalogue's, converted to UTF-8 here; otherwise the text is UTF-8 already.
class Shown {
public:
    explicit Shown(IPlatform& platform) : m_platform(platform) {}

    std::string Modem(const std::string& cp949) const {
        std::string out = cp949;
        for (char& c : out) {
            unsigned char u = static_cast<unsigned char>(c);
            if (u < 0x20 || u == 0x7F || u == 0xFF) c = '?';
        }
        return Utf8(m_platform.ToUtf8(out));
    }

    static std::string Utf8(const std::string& utf8) {
        std::string out;
        for (size_t i = 0; i < utf8.size();) {
            size_t n = trace::Utf8SequenceLength(utf8, i);
            unsigned char u = static_cast<unsigned char>(utf8[i]);
            // C1 controls (U+0080 to U+009F) drive some terminals as well.
            bool control = n == 0 || u < 0x20 || u == 0x7F ||
                           (n == 2 && u == 0xC2 && static_cast<unsigned char>(utf8[i + 1]) < 0xA0);
            if (control) {
                out += '?';
                i += n ? n : 1;
            } else {
                out.append(utf8, i, n);
                i += n;
            }
        }
        return out;
    }

    // Each line of a multi-line text of the catalogue, indented, empty lines left out.
    std::string Indented(const std::string& cp949) const {
        std::string out;
        size_t start = 0;
        while (start <= cp949.size()) {
            size_t end = cp949.find('\n', start);
            if (end == std::string::npos) end = cp949.size();
            std::string line = cp949.substr(start, end - start);
            if (line.find_first_not_of(' ') != std::string::npos) out += "  " + Modem(line) + "\n";
            start = end + 1;
        }
        return out;
    }

private:
    IPlatform& m_platform;
};

const char* StateName(FileState state) {
    switch (state) {
    case FileState::Same: return "same";
    case FileState::Differs: return "differs";
    case FileState::MissingOnModem: return "missing";
    case FileState::RefusedByModem: return "refused";
    case FileState::NotInPackage: return "not_in_package";
    }
    return "";
}

std::string FileLine(const FileComparison& file, const Shown& shown) {
    const std::string sizes = "package " + std::to_string(file.packageSize) + " bytes, modem " +
                              (file.modemLonger ? "more than " : "") +
                              std::to_string(file.modemLonger ? file.packageSize : file.modemSize) + " bytes";
    const std::string reply = file.reply.empty() ? "" : ": " + shown.Modem(file.reply);
    switch (file.state) {
    case FileState::Same:
        return "same            " + file.remote + " (" + std::to_string(file.packageSize) + " bytes)";
    case FileState::Differs:
        return "differs         " + file.remote + " (" +
               (file.offsetKnown ? "first difference at byte " + std::to_string(file.firstDifference) + "; " : "") +
               sizes + ")";
    case FileState::MissingOnModem:
        return "missing         " + file.remote + " (not on the modem" + reply + ")";
    case FileState::RefusedByModem:
        return "refused         " + file.remote + " (refused by the modem" + reply + ")";
    case FileState::NotInPackage:
        return "not in package  " + file.remote + " (the modem's copy is not compared)";
    }
    return "";
}

std::string Number(bool known, uint64_t value) { return known ? std::to_string(value) : "null"; }

}  // namespace

std::string FormatReport(const ModemReport& report, IPlatform& platform) {
    const Shown shown(platform);
    std::string out;
    if (report.withPackage) {
        out += "package: " + shown.Modem(report.packageName) + " (VAN company " + shown.Modem(report.vanName) + ", " +
               (report.isSigned ? "signed, key " + report.keyName : std::string("not signed")) + ")\n";
        // What the package check says is UTF-8: the package's own file names among it.
        for (const PackageFault& fault : report.faults) {
            out += "refused: " + Shown::Utf8(fault.file.empty() ? fault.reason : fault.file + ": " + fault.reason) +
                   "\n";
        }
    }
    if (report.withPackage && !report.faults.empty()) {
        // The modem was not asked.
    } else if (!report.loggedIn && !report.loginText.empty()) {
        out += "modem " + report.server + ": login failed\n" + shown.Indented(report.loginText);
    } else if (report.loggedIn) {
        out += "modem " + report.server + "\n";
        if (report.recordRead) {
            out += "revision: " + shown.Modem(report.revision) + "\n";
            out += "model: " + shown.Modem(report.model) + "\n";
            out += "VAN version: " + shown.Modem(ShortenText(report.vanVersion, kShownVersionBytes)) + "\n";
        }
        if (report.updatable) {
            out += "update: yes, the utility would update this modem\n";
        } else if (report.message != 0) {
            out += "update: no, the utility would show message " + std::to_string(report.message) + ":\n" +
                   shown.Indented(report.messageText);
        }
    }
    if (!report.cause.empty()) out += "cause: " + report.cause + "\n" + shown.Indented(report.causeText);
    for (const FileComparison& file : report.files) out += FileLine(file, shown) + "\n";
    if (!report.problem.empty()) {
        out += "could not check: " + report.problem + "\n";
    } else if (report.withPackage) {
        out += report.exitStatus == 0 ? "result: the modem holds every file of the package exactly\n"
                                      : "result: the modem does not hold this package\n";
    }
    return out;
}

std::string FormatJson(const ModemReport& report, IPlatform& platform) {
    auto text = [&platform](const std::string& cp949) { return trace::Quote(platform.ToUtf8(cp949)); };
    auto flag = [](bool value) { return value ? std::string("true") : std::string("false"); };
    std::string out = "{\"status\":" + std::to_string(report.exitStatus);
    out += ",\"problem\":" + (report.problem.empty() ? std::string("null") : trace::Quote(report.problem));
    out += ",\"modem\":" + trace::Quote(report.server);
    out += ",\"logged_in\":" + flag(report.loggedIn);
    out += ",\"login_text\":" + (report.loginText.empty() ? std::string("null") : text(report.loginText));
    out += ",\"record_read\":" + flag(report.recordRead);
    out += ",\"revision\":" + (report.recordRead ? text(report.revision) : "null");
    out += ",\"model\":" + (report.recordRead ? text(report.model) : "null");
    out += ",\"van_version\":" + (report.recordRead ? text(report.vanVersion) : "null");
    out += ",\"updatable\":" + flag(report.updatable);
    out += ",\"message\":" + (report.message ? std::to_string(report.message) : "null");
    out += ",\"message_text\":" + (report.message ? text(report.messageText) : "null");
    out += ",\"cause\":" + (report.cause.empty() ? std::string("null") : trace::Quote(report.cause));
    out += ",\"cause_text\":" + (report.cause.empty() ? std::string("null") : text(report.causeText));
    if (report.withPackage) {
        out += ",\"package\":{\"file\":" + text(report.packageName) + ",\"van\":" + text(report.vanName) +
               ",\"signed\":" + flag(report.isSigned) +
               ",\"key\":" + (report.keyName.empty() ? "null" : trace::Quote(report.keyName)) + ",\"refused\":[";
        for (size_t i = 0; i < report.faults.size(); ++i) {
            out += std::string(i ? "," : "") + "{\"file\":" + trace::Quote(report.faults[i].file) +
                   ",\"reason\":" + trace::Quote(report.faults[i].reason) + "}";
        }
        out += "]}";
    } else {
        out += ",\"package\":null";
    }
    out += ",\"files\":[";
    for (size_t i = 0; i < report.files.size(); ++i) {
        const FileComparison& file = report.files[i];
        bool inPackage = file.state != FileState::NotInPackage;
        bool read = file.state == FileState::Same || file.state == FileState::Differs;
        out += std::string(i ? "," : "") + "{\"file\":" + text(file.file) + ",\"remote\":" + text(file.remote) +
               ",\"state\":\"" + StateName(file.state) + "\",\"package_size\":" +
               Number(inPackage, file.packageSize) + ",\"modem_size\":" +
               Number(read && !file.modemLonger, file.modemSize) + ",\"modem_longer\":" + flag(file.modemLonger) +
               ",\"first_difference\":" + Number(file.offsetKnown, file.firstDifference) +
               ",\"reply\":" + (file.reply.empty() ? std::string("null") : text(file.reply)) + "}";
    }
    return out + "]}\n";
}

}  // namespace korv
