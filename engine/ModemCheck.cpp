#include "ModemCheck.h"

#include <memory>
#include <vector>

#include "FtpPolicy.h"
#include "Messages.h"
#include "NetworkCause.h"
#include "PackageTrust.h"
#include "RevisionRecord.h"
#include "Settings.h"
#include "ShortText.h"
#include "Trace.h"
#include "TransferPlan.h"
#include "UpdatePhases.h"

namespace korv {

namespace {

// The whole of a file of at most `limit` bytes; false when it cannot be read.
bool ReadWhole(IPlatform& platform, const std::string& path, uint64_t limit, std::string& out) {
    std::unique_ptr<IByteStream> file = platform.OpenRead(path);
    if (!file || file->Length() > limit) return false;
    out.assign(static_cast<size_t>(file->Length()), '\0');
    size_t got = 0;
    for (size_t n = 1; got < out.size() && n > 0; got += n) n = file->Read(&out[got], out.size() - got);
    out.resize(got);
    return true;
}

// A text in memory as the record's source, read afresh at each call.
RecordSource FromText(const std::string& text) {
    return [&text] { return std::unique_ptr<IByteStream>(new TextStream(text)); };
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
        m_secrets = {m_user, m_password};
        if ((m_request.packagePath.empty() || Unpack()) && Login()) {
            ReadRecord();
            if (m_report.withPackage) CompareFiles();
        }
        if (m_ftp) m_ftp->Close();
        if (m_session && m_session->IsOpen()) m_session->Close();
        m_report.exitStatus = !m_report.problem.empty() ? 2 : Holds() ? 0 : 1;
        MaskReport();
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

    // The package into a folder of our own, as the utility takes it in, and the
    // utility's checks of what it unpacked.
    bool Unpack() {
        m_report.withPackage = true;
        m_report.packageName = m_request.packageName;
        m_report.vanName = VanNameOf(m_request.packageName);
        m_platform.MakeFolder(m_packageFolder);
        const PackageIntake intake = IntakePackage(m_platform, m_request.packagePath, m_packageFolder);
        if (!intake.unpacked) return Fail(Stopped() ? "stopped" : WhyNotUnpacked(intake));
        if (Stopped()) return false;
        m_report.faults = CheckPackageFolder(m_platform, m_packageFolder, m_report.vanName);
        PackageTrust trust = CheckPackageTrust(m_platform, m_packageFolder, m_report.vanName);
        m_report.isSigned = trust.isSigned;
        m_report.keyName = trust.keyName;
        if (!trust.accepted) m_report.faults.push_back({trust.file, trust.reason});
        return m_report.faults.empty() || Fail("the utility would refuse this package");
    }

    std::string WhyNotUnpacked(const PackageIntake& intake) {
        if (intake.readAsData) {
            return "the package cannot be read: " + intake.why;
        }
        if (!intake.started) {
            return m_platform.OpenRead(m_request.packagePath) ? "the package cannot be run"
                                                              : "the package does not exist or cannot be read";
        }
        return "the package could not be unpacked (exit status " + std::to_string(intake.exitCode) + ")";
    }

    bool Login() {
        if (!m_session) m_session = m_platform.OpenSession(m_request.appName);
        LoginResult login = LogIn(m_session.get(), m_report.server, m_user, m_password);
        if (!login.connection) {
            m_report.loginText = login.boxText;
            if (!m_report.loggedIn) {
                Explain(FindNetworkCause(m_platform, m_report.server, false));
                unsigned port = 0;
                if (login.errorCode == kErrorInternetCannotConnect && NothingListens(port)) {
                    return Fail("nothing answers at " + m_report.server + " port " + std::to_string(port) +
                                " (the FTP service is not running, or the address or port setting is wrong)");
                }
            }
            return Fail(m_report.loggedIn ? "the modem refused to log in again" : "the login failed");
        }
        m_ftp = std::move(login.connection);
        m_report.loggedIn = true;
        return true;
    }

    // Whether the modem's port refused the connection: the look at the network says so,
    // or, for a modem on this machine (which that look passes over), a probe of the port.
    bool NothingListens(unsigned& port) {
        uint32_t address = 0;
        if (!ParseIpv4(m_report.server, address) || !ResolveModemPort(m_platform, 0, port)) return false;
        if (m_report.cause == CauseName(NetworkCause::NoFtpService)) return true;
        NetworkView view;
        return (address >> 24) == 127 && m_platform.ReadNetwork(m_report.server, port, kCauseProbeMs, view) &&
               view.tcp == TcpAnswer::Refused;
    }

    void Explain(const CauseFinding& finding) {
        m_report.cause = CauseName(finding.cause);
        m_report.causeText = finding.text;
    }

    void WouldNotUpdate(int message) {
        if (m_report.message == 0 && message != 0) {
            m_report.message = message;
            m_report.messageText = LoadMessage(message);
        }
    }

    // The record as the utility reads it: downloaded with the same bound, then the same
    // identity check and VAN-version read.
    void ReadRecord() {
        if (!FetchRecord(*m_ftp, m_recordCopy)) {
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
        // user name and password hidden in place: cut from the record first, a field could
        // show a piece of either.
        const std::string hidden = HideSecrets(record, m_secrets);
        TextStream hiddenFields(hidden);
        TextModeReader shown(hiddenFields);
        ComparisonField field;
        field.ReadRevision(shown);
        m_report.revision = ShowHidden(field.data());
        field.ReadModel(shown);
        m_report.model = ShowHidden(field.data());

        WouldNotUpdate(CheckRecordIdentity(FromText(record)));
        std::string version;
        WouldNotUpdate(ReadRecordVersion(FromText(record), version));
        std::string shownVersion;
        if (ReadRecordVersion(FromText(hidden), shownVersion) == 0) m_report.vanVersion = ShowHidden(shownVersion);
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
                if (!CompareCopy(local, file)) return;
                break;
            case GetEnd::Refused:
                // 550 is the modem's word for a file it does not have; any other refusal
                // (553 for a name it will not take) says nothing of whether it holds it.
                file.reply = m_ftp->LastGetReply();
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

    bool CompareCopy(const std::string& local, FileComparison& file) {
        std::unique_ptr<IByteStream> ours = m_platform.OpenRead(local);
        std::unique_ptr<IByteStream> theirs = m_platform.OpenRead(m_modemCopy);
        if (!ours || !theirs) return Fail("the package's " + file.file + " or its copy from the modem cannot be read");
        const Comparison comparison = CompareBytes(*ours, *theirs);
        if (!comparison.same) {
            file.state = FileState::Differs;
            file.offsetKnown = true;
            file.firstDifference = comparison.equalBytes;
        }
        file.modemSize = theirs->Length();
        return true;
    }

    // Nothing in the report shows the user name or the password: the modem's texts, the
    // package's names and reasons, the address and the catalogue's texts alike, in code
    // page 949 and in UTF-8.
    void MaskReport() {
        std::vector<std::string> secrets;
        for (const std::string& secret : m_secrets) {
            if (secret.empty()) continue;
            secrets.push_back(secret);
            const std::string utf8 = m_platform.ToUtf8(secret);
            if (!utf8.empty() && utf8 != secret) secrets.push_back(utf8);
        }
        auto mask = [&secrets](std::string& text) { text = MaskSecrets(text, secrets); };
        for (std::string* text : {&m_report.problem, &m_report.server, &m_report.loginText, &m_report.revision,
                                  &m_report.model, &m_report.vanVersion, &m_report.messageText,
                                  &m_report.packageName, &m_report.vanName, &m_report.keyName}) {
            mask(*text);
        }
        for (PackageFault& fault : m_report.faults) {
            mask(fault.file);
            mask(fault.reason);
        }
        for (FileComparison& file : m_report.files) {
            mask(file.file);
            mask(file.remote);
            mask(file.reply);
        }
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

}  // namespace korv
