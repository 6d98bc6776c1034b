#include "FirmwareUpdateDlg.h"

#include <vector>

#include "Messages.h"
#include "NetworkCause.h"
#include "PackageCheck.h"
#include "PackageTrust.h"
#include "RevisionRecord.h"
#include "Settings.h"
#include "Trace.h"
#include "TransferPlan.h"
#include "UpdatePhases.h"

namespace korv {

const char kWorkRoot[] = "C:\\KVtemp";
const char kPackageFolder[] = "C:\\KVtemp\\SetFile";
const char kRevisionCopy[] = "C:\\KVtemp\\kv_re.tmp";
const char kReadBackImage[] = "C:\\KVtemp\\vxworks.z";
const char kLocalImage[] = "C:\\KVtemp\\SetFile\\vxworks.z";
const char kUpdaterFileName[] = "KorvUpdate.exe";

namespace {
const char kPackagePattern[] = "*.exe";

// The firmware image's name in the package.
std::string ImageLeaf() {
    const std::string path = kLocalImage;
    return path.substr(path.rfind('\\') + 1);
}

bool IsLeadByte(unsigned char c) { return c >= 0x81 && c <= 0xFE; }

// The next backslash at or after `from`, stepping over double-byte characters.
size_t FindBackslash(const std::string& s, size_t from) {
    for (size_t i = from; i < s.size(); ++i) {
        if (IsLeadByte(static_cast<unsigned char>(s[i])) && i + 1 < s.size()) {
            ++i;
        } else if (s[i] == '\\') {
            return i;
        }
    }
    return std::string::npos;
}
}  // namespace

void CProgressCtrl::SetRange(short lower, short upper) {
    long range = static_cast<long>(static_cast<unsigned short>(lower)) |
                 (static_cast<long>(static_cast<unsigned short>(upper)) << 16);
    m_view.SendItemMessage(IDC_PROGRESS, kPbmSetRange, 0, range);
}
void CProgressCtrl::SetPos(int pos) {
    m_view.SendItemMessage(IDC_PROGRESS, kPbmSetPos, static_cast<unsigned long>(pos), 0);
}
void CProgressCtrl::SetStep(int step) {
    m_view.SendItemMessage(IDC_PROGRESS, kPbmSetStep, static_cast<unsigned long>(step), 0);
}
void CProgressCtrl::StepIt() { m_view.SendItemMessage(IDC_PROGRESS, kPbmStepIt, 0, 0); }

CFirmwareUpdateDlg::CFirmwareUpdateDlg(IDialogView& view, IPlatform& platform,
                                       const std::string& appName)
    : m_session(platform.OpenSession(appName)), m_progress(view), m_view(view), m_platform(platform) {}

CFirmwareUpdateDlg::~CFirmwareUpdateDlg() {
    if (m_session && m_session->IsOpen()) m_session->Close();
}

bool CFirmwareUpdateDlg::OnInitDialog() {
    // C:\KVtemp is one folder for the whole PC, which a second run would delete under the
    // first: it says so and ends, having read, deleted and contacted nothing.
    if (!m_platform.LockWorkArea()) {
        ShowText(text::kAnotherRun);
        m_bEnded = true;  // no clean-up: the work area is the other run's
        m_view.DestroyWindow();
        m_view.EndDialog(kIdCancel);
        return true;
    }
    DoDataExchange();
    m_strServer = ReadSetting(m_platform, kModemAddress);
    m_strUser = ReadSetting(m_platform, kFtpUser);
    m_strPassword = ReadSetting(m_platform, kFtpPassword);
    trace::SetSecrets({m_strUser, m_strPassword});
    m_pFtpConnection.reset();
    ShowStatus(IDS_NETWORK_SETUP);
    m_view.ShowItem(IDC_PROGRESS, false);
    DoDataExchange();
    return true;
}

void CFirmwareUpdateDlg::DoDataExchange() {
    m_view.SetItemText(IDC_VAN_NAME, m_strVanName);
    m_view.SetItemText(IDC_VAN_VERSION, m_strVanVersion);
    m_view.SetItemText(IDC_STATUS, m_strStatus);
}

void CFirmwareUpdateDlg::ShowStatus(int messageId) {
    m_strStatus = LoadMessage(messageId);
    m_view.SetItemText(IDC_STATUS, m_strStatus);
}

void CFirmwareUpdateDlg::ShowMessage(int messageId) {
    m_view.ShowMessageBox(LoadMessage(messageId), kMbOk, messageId);
}

void CFirmwareUpdateDlg::ShowText(const std::string& text) { m_view.ShowMessageBox(text, kMbOk, 0); }

void CFirmwareUpdateDlg::OnOK() {
    if (m_bEnded) return;
    ShowStatus(IDS_CONNECTING);
    if (!ConnectToModem() || !RunPackage() || !ReadVanVersion()) {
        OnCancel();
        return;
    }
    m_view.SetItemText(IDC_VAN_NAME, m_strVanName);
    m_view.SetItemText(IDC_VAN_VERSION, m_strVanVersion);
    m_strStatus = text::kPromptHead + m_strVanName + text::kPromptMiddle + m_strVanVersion +
                  text::kPromptTail;
    if (m_view.ShowMessageBox(m_strStatus, kMbOkCancel, 0) == kIdCancel || !ResumeSession()) {
        OnCancel();
        return;
    }
    ShowStatus(IDS_UPDATING);
    m_view.ShowItem(IDC_PROGRESS, true);
    TransferAndVerify();
    OnCancel();
}

void CFirmwareUpdateDlg::OnCancel() {
    if (m_bEnded) return;
    m_bEnded = true;
    DeleteFolderTree(kWorkRoot);
    if (m_pFtpConnection) m_pFtpConnection->Close();
    if (m_session && m_session->IsOpen()) m_session->Close();
    m_view.DestroyWindow();
    m_view.EndDialog(kIdCancel);
}

int CFirmwareUpdateDlg::ConnectToModem() {
    LoginResult login = LogIn(m_session.get(), m_strServer, m_strUser, m_strPassword);
    if (!login.connection) {
        // The system's own code behind the box, for support staff: the box shows only text.
        trace::Write("error", "\"code\":" + std::to_string(login.errorCode));
        ShowText(WithCause(login.boxText, FindNetworkCause(m_platform, m_strServer, false)));
        return 0;
    }
    m_pFtpConnection = std::move(login.connection);

    // A run works only with what it fetched and unpacked itself, in a work root it made:
    // whatever an earlier, killed run left there goes first, and a work root that cannot
    // be removed whole, or made again as ours alone, is never used.
    const char* unfit = !DeleteFolderTree(kWorkRoot)   ? "could not be removed whole, so it is never reused"
                        : !CreateFolderPath(kWorkRoot) ? "could not be made as a folder of ours alone"
                                                       : nullptr;
    if (unfit) {
        trace::Refused(kWorkRoot, unfit);
        ShowMessage(IDS_NO_MODEM_VERSION);
        return 0;
    }
    if (!FetchRecord(*m_pFtpConnection, kRevisionCopy)) {
        // Logged in, but the modem's data connection never came: most often the PC's firewall.
        bool blocked = DataNeverArrived(m_pFtpConnection->LastGetReply()) || DataNeverArrived(m_pFtpConnection->LastReply());
        m_view.ShowMessageBox(WithCause(LoadMessage(IDS_NO_MODEM_VERSION),
                                        blocked ? FindNetworkCause(m_platform, m_strServer, true) : CauseFinding()),
                              kMbOk, IDS_NO_MODEM_VERSION);
        return 0;
    }
    if (int message = CheckRecordIdentity(RecordCopy())) {
        ShowMessage(message);
        return 0;
    }
    return 1;
}

RecordSource CFirmwareUpdateDlg::RecordCopy() {
    return [this] { return m_platform.OpenRead(kRevisionCopy); };
}

int CFirmwareUpdateDlg::RunPackage() {
    std::vector<FoundFile> matches = m_platform.FindFiles(kPackagePattern);
    size_t current = 0;
    // Only the first match is tested against the updater's own name.
    if (!matches.empty() && matches[0].name == kUpdaterFileName) current = 1;
    if (current >= matches.size()) {
        // Where it looked and for what, so that a package in another folder is found.
        std::string paragraph = text::kCausePackageMissing;
        FillField(paragraph, "{folder}", m_platform.SearchedFolder(kPackagePattern));
        FillField(paragraph, "{pattern}", kPackagePattern);
        FillField(paragraph, "{updater}", kUpdaterFileName);
        ShowText(WithCause(text::kPackageMissing, KnownCause("package-missing", paragraph)));
        return 0;
    }
    const FoundFile& package = matches[current];
    m_strVanName = VanNameOf(package.name);
    m_strPackageFile = package.name;

    // The package unpacks only into a folder made now as ours alone.
    if (!CreateFolderPath(kPackageFolder)) {
        trace::Refused(kPackageFolder, "could not be made as a folder of ours alone");
        ShowMessage(IDS_NO_MODEM_VERSION);
        return 0;
    }
    if (!UnpackPackage(package)) {
        ShowMessage(IDS_EXTRACT_FAILED);
        return 0;
    }
    // A signed package must be exactly what its signer signed, and a build with trusted
    // keys takes nothing else; the technician sees the message of a package that failed.
    m_trust = CheckPackageTrust(m_platform, kPackageFolder, m_strVanName);
    if (!m_trust.accepted) {
        trace::Refused(m_trust.file, m_trust.reason);
        m_view.ShowMessageBox(WithCause(LoadMessage(IDS_EXTRACT_FAILED),
                                        m_trust.untrusted ? KnownCause("untrusted-package", text::kCauseUntrustedPackage)
                                                          : CauseFinding()),
                              kMbOk, IDS_EXTRACT_FAILED);
        return 0;
    }
    return 1;
}

bool CFirmwareUpdateDlg::UnpackPackage(const FoundFile& package) {
    const PackageIntake intake = IntakePackage(m_platform, package.path, kPackageFolder);
    if (intake.readAsData && !intake.unpacked) trace::Refused(package.name, intake.why);
    return intake.unpacked;
}

int CFirmwareUpdateDlg::ReadVanVersion() {
    if (int message = ReadRecordVersion(RecordCopy(), m_strVanVersion)) {
        ShowMessage(message);
        return 0;
    }
    return 1;
}

// The modem may end an idle session while the technician reads the prompt. Then it is
// logged into once more and its record read again, before anything on it is removed:
// the update goes on only if the record still names the same revision, model and VAN
// version the technician confirmed.
int CFirmwareUpdateDlg::ResumeSession() {
    if (m_pFtpConnection && m_pFtpConnection->SessionAlive()) return 1;
    if (m_pFtpConnection) m_pFtpConnection->Close();
    m_pFtpConnection.reset();
    const char* reason = nullptr;
    m_pFtpConnection = LogIn(m_session.get(), m_strServer, m_strUser, m_strPassword).connection;
    if (!m_pFtpConnection) {
        reason = "the modem ended the session while the prompt was up, and a new login failed";
    }
    if (!reason && !FetchRecord(*m_pFtpConnection, kRevisionCopy)) {
        reason = "the modem ended the session while the prompt was up, and its record could not be read again";
    }
    if (!reason && !SameRecord()) {
        reason = "the record changed while the prompt was up: it no longer names the revision, model and "
                 "VAN version confirmed";
    }
    if (!reason) return 1;
    trace::Refused(kRemoteRevision, reason);
    ShowMessage(IDS_CHANGE_FAILED);
    return 0;
}

// The record just read again still names the accepted revision and model, and the VAN
// version shown in the prompt.
bool CFirmwareUpdateDlg::SameRecord() {
    std::string version;
    return CheckRecordIdentity(RecordCopy()) == 0 && ReadRecordVersion(RecordCopy(), version) == 0 &&
           version == m_strVanVersion;
}

void CFirmwareUpdateDlg::TransferAndVerify() {
    m_progress.SetRange(0, 30);
    m_progress.SetPos(0);
    m_progress.SetStep(2);
    m_progress.StepIt();

    // Nothing on the modem is touched until every file to be sent is proven: the removals
    // delete the modem's certificates, and the record sent is the one the next run reads.
    HeldFiles held;
    std::vector<PackageFault> faults = CheckPackageFolder(m_platform, kPackageFolder, m_strVanName);
    for (const PackageFault& fault : faults) trace::Refused(fault.file, fault.reason);
    // A package renamed on its way (a browser's "NICE (1).exe") is told its right name.
    for (const PackageFault& fault : faults) {
        if (fault.renameTo.empty()) continue;
        std::string paragraph = text::kCauseRenamedPackage;
        FillField(paragraph, "{package}", m_strPackageFile);
        FillField(paragraph, "{file}", fault.file);
        FillField(paragraph, "{expected}", fault.renameTo);
        m_view.ShowMessageBox(WithCause(LoadMessage(IDS_CHANGE_FAILED), KnownCause("renamed-package", paragraph)),
                              kMbOk, IDS_CHANGE_FAILED);
        return;
    }
    if (!faults.empty() || !HoldPackageFiles(held)) {
        ShowMessage(IDS_CHANGE_FAILED);
        return;
    }
    IByteStream* image = nullptr;
    for (size_t i = 0; i < kTransferPlan.size(); ++i) {
        if (kTransferPlan[i].op == PlanOp::Upload && kTransferPlan[i].isImage) image = held[i].get();
    }
    if (!image) {
        ShowMessage(IDS_CHANGE_FAILED);
        return;
    }
    const uint64_t localLength = image->Length();
    m_progress.StepIt();

    // Success needs the image sent, every file the package holds sent, and the image
    // read back byte for byte; a file the package lacks is passed over.
    bool imageSent = false;
    bool allSent = true;
    // Whether a transfer failed because the modem's data connection never reached the PC.
    bool dataLost = false;
    for (size_t i = 0; i < kTransferPlan.size(); ++i) {
        const PlanStep& step = kTransferPlan[i];
        if (ConditionHolds(step.condition, m_strVanName)) {
            // From here a stopped run may leave the modem half changed.
            if (step.op != PlanOp::Download) m_bModemTouched = true;
            IFtpConnection* ftp = m_pFtpConnection.get();
            switch (step.op) {
            case PlanOp::Remove:
                if (ftp) ftp->Remove(step.remote);
                break;
            case PlanOp::Upload: {
                bool sent = false;
                bool expected = SendFile(step, held[i].get(), sent);
                if (expected && !sent) {
                    allSent = false;
                    dataLost = dataLost || (ftp && DataNeverArrived(ftp->LastReply()));
                }
                if (step.isImage) imageSent = sent;
                // Held no longer than its upload; the image stays for the compare.
                if (!step.isImage) held[i].reset();
                break;
            }
            case PlanOp::Download:
                // A copy left by an earlier run must never be taken for this one.
                m_platform.RemoveFile(step.local);
                // More bytes than the local image can only fail the compare: stop there.
                if (!ftp || !ftp->GetFile(step.remote, step.local, false, kFileAttributeNormal,
                                          kFtpTransferBinary, localLength)) {
                    allSent = false;
                    dataLost = dataLost || (ftp && (DataNeverArrived(ftp->LastGetReply()) ||
                                                    DataNeverArrived(ftp->LastReply())));
                }
                break;
            }
        }
        if (step.advanceAfter) m_progress.StepIt();
    }

    const bool same = imageSent && allSent && SameImage(*image, localLength);
    m_bVerdictReached = true;
    if (same) {
        m_progress.StepIt();
        ShowMessage(IDS_UPDATE_DONE);
    } else {
        m_view.ShowMessageBox(WithCause(LoadMessage(IDS_CHANGE_FAILED),
                                        dataLost ? FindNetworkCause(m_platform, m_strServer, true) : CauseFinding()),
                              kMbOk, IDS_CHANGE_FAILED);
    }
}

// Opens every file of the plan that the package holds, once, into the source its upload
// will read, so that what is proven now is what is sent. A signed package's sources are
// hashed whole against the manifest. False, with the reason traced, when one cannot be
// held or differs: nothing has been touched on the modem then.
bool CFirmwareUpdateDlg::HoldPackageFiles(HeldFiles& held) {
    for (size_t i = 0; i < kTransferPlan.size(); ++i) {
        const PlanStep& step = kTransferPlan[i];
        if (step.op != PlanOp::Upload || !ConditionHolds(step.condition, m_strVanName)) continue;
        const std::string leaf = LocalLeaf(step);
        const std::string* digest = m_trust.isSigned ? ManifestDigest(m_trust, leaf) : nullptr;
        // A signed package holds what its manifest lists; another, what is there.
        if (m_trust.isSigned && !digest) continue;
        held[i] = m_platform.OpenHeld(step.local);
        if (!held[i]) {
            if (!digest && !m_platform.OpenRead(step.local)) continue;  // not in the package: passed over
            trace::Refused(leaf, "could not be opened for its upload so that nobody can change it "
                                 "(open elsewhere for writing, replaced or removed); nothing on the modem was touched");
            return false;
        }
        if (!digest) continue;
        std::unique_ptr<IHash> hash = m_platform.NewSha256();
        std::vector<char> buffer(64 * 1024);
        uint64_t total = 0;
        for (size_t n; hash && (n = held[i]->Read(buffer.data(), buffer.size())) > 0; total += n) {
            hash->Update(buffer.data(), n);
        }
        if (!hash || total != held[i]->Length() || hash->Finish() != *digest || !held[i]->Rewind()) {
            trace::Refused(leaf, "changed after the package check: its bytes differ from its SHA-256 in the "
                                 "manifest; nothing on the modem was touched");
            return false;
        }
    }
    return true;
}

// Sends one file of the plan from its held source; false when the package does not hold
// it (it is passed over). With a manifest, the source was proven against it, and `sent`
// holds only when the bytes that went to the modem have the manifest's SHA-256 too.
bool CFirmwareUpdateDlg::SendFile(const PlanStep& step, IByteStream* source, bool& sent) {
    if (!source) return false;
    IFtpConnection* ftp = m_pFtpConnection.get();
    if (!m_trust.isSigned) {
        sent = ftp && ftp->PutFile(*source, step.remote, kFtpTransferBinary);
        return true;
    }
    const std::string leaf = LocalLeaf(step);
    const std::string* digest = ManifestDigest(m_trust, leaf);
    std::unique_ptr<IHash> hash = m_platform.NewSha256();
    sent = digest && hash && ftp && ftp->PutFile(*source, step.remote, kFtpTransferBinary, hash.get());
    if (sent && hash->Finish() != *digest) {
        trace::Refused(leaf, "was sent with bytes that differ from its SHA-256 in the manifest");
        sent = false;
    }
    return true;
}

// The image read back against the held image itself, byte for byte.
bool CFirmwareUpdateDlg::SameImage(IByteStream& local, uint64_t localLength) {
    std::unique_ptr<IByteStream> readBack = m_platform.OpenRead(kReadBackImage);
    if (!readBack || !local.Rewind()) return false;
    if (local.Length() != localLength || readBack->Length() != localLength) return false;
    // A signed package's image read back must also be the one its manifest names.
    const std::string* digest = m_trust.isSigned ? ManifestDigest(m_trust, ImageLeaf()) : nullptr;
    std::unique_ptr<IHash> hash = digest ? m_platform.NewSha256() : nullptr;
    if (m_trust.isSigned && !hash) return false;
    const Comparison comparison = CompareBytes(local, *readBack, hash.get());
    if (!comparison.same || comparison.equalBytes != localLength) return false;
    if (hash && hash->Finish() != *digest) {
        trace::Refused(ImageLeaf(), "was read back with bytes that differ from its SHA-256 in the manifest");
        return false;
    }
    return true;
}

// The folders on the way may exist already; the last one must be made now, as ours.
int CFirmwareUpdateDlg::CreateFolderPath(const std::string& path) {
    std::string copy = path;
    size_t first = FindBackslash(copy, 0);
    if (first != std::string::npos) {
        for (size_t pos = FindBackslash(copy, first + 1); pos != std::string::npos;
             pos = FindBackslash(copy, pos + 1)) {
            m_platform.MakeFolder(copy.substr(0, pos));
        }
    }
    return m_platform.MakeFolder(copy) ? 1 : 0;
}

int CFirmwareUpdateDlg::DeleteFolderTree(const std::string& path) {
    // The shell's source list holds the path and two zero bytes in 260 bytes.
    if (path.size() > 258) return 0;
    return m_platform.RemoveTree(path) ? 1 : 0;
}

}  // namespace korv
