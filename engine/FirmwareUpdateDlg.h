// The main dialog's logic: the update-session state and the update sequence.
#pragma once

#include <array>
#include <memory>
#include <string>

#include "DialogView.h"
#include "PackageTrust.h"
#include "Platform.h"
#include "TransferPlan.h"
#include "UpdatePhases.h"

namespace korv {

// Work-area paths.
extern const char kWorkRoot[];         // "C:\KVtemp"
extern const char kPackageFolder[];    // "C:\KVtemp\SetFile"
extern const char kRevisionCopy[];     // "C:\KVtemp\kv_re.tmp"
extern const char kReadBackImage[];    // "C:\KVtemp\vxworks.z"
extern const char kLocalImage[];       // "C:\KVtemp\SetFile\vxworks.z"
extern const char kUpdaterFileName[];  // "KorvUpdate.exe"

// The progress bar control 1004, reached through the view.
class CProgressCtrl {
public:
    explicit CProgressCtrl(IDialogView& view) : m_view(view) {}
    void SetRange(short lower, short upper);
    void SetPos(int pos);
    void SetStep(int step);
    void StepIt();

private:
    IDialogView& m_view;
};

class CFirmwareUpdateDlg {
public:
    // Opens the internet session, with the application name as its agent.
    CFirmwareUpdateDlg(IDialogView& view, IPlatform& platform, const std::string& appName);
    ~CFirmwareUpdateDlg();
    CFirmwareUpdateDlg(const CFirmwareUpdateDlg&) = delete;
    CFirmwareUpdateDlg& operator=(const CFirmwareUpdateDlg&) = delete;

    // The front end calls this once its window and controls exist.
    bool OnInitDialog();
    // Puts the VAN name, the VAN version and the status into their controls (1005, 1006,
    // 1003); the controls are never read back.
    void DoDataExchange();

    void OnOK();      // one whole update, ending through OnCancel
    void OnCancel();  // the abort-and-clean-up path; runs once, later calls do nothing
    bool HasEnded() const { return m_bEnded; }
    // Whether the update changed the modem and never came to its verdict (message 9 or
    // 10): a run stopped then may have left the modem half updated.
    bool UpdateCutShort() const { return m_bModemTouched && !m_bVerdictReached; }

    int ConnectToModem();
    int RunPackage();
    int ReadVanVersion();
    int ResumeSession();
    void TransferAndVerify();
    // 1 when the folder named by the whole path was made now and reads back as ours
    // alone, else 0.
    int CreateFolderPath(const std::string& path);
    // 1 when nothing is left at the path (a missing folder too), else 0; 0 also, untried,
    // for a path longer than the shell's 258 bytes.
    int DeleteFolderTree(const std::string& path);

    // The update-session state, in its declared order.
    std::string m_strServer;
    std::string m_strUser;
    std::string m_strPassword;
    std::unique_ptr<IFtpConnection> m_pFtpConnection;
    std::unique_ptr<IInternetSession> m_session;
    CProgressCtrl m_progress;
    std::string m_strVanName;
    std::string m_strVanVersion;
    std::string m_strStatus;

private:
    void ShowStatus(int messageId);
    void ShowMessage(int messageId);
    void ShowText(const std::string& text);
    // One held source for each step of the plan, null where nothing is to be sent.
    using HeldFiles = std::array<std::unique_ptr<IByteStream>, std::tuple_size<decltype(kTransferPlan)>::value>;

    bool UnpackPackage(const FoundFile& package);
    bool HoldPackageFiles(HeldFiles& held);
    bool SendFile(const PlanStep& step, IByteStream* source, bool& sent);
    bool SameImage(IByteStream& local, uint64_t localLength);
    bool SameRecord();
    // The record copy in the work root, opened afresh at each call.
    RecordSource RecordCopy();

    IDialogView& m_view;
    IPlatform& m_platform;
    bool m_bEnded = false;
    bool m_bModemTouched = false;    // the first removal or upload was begun
    bool m_bVerdictReached = false;  // the transfer came to message 9 or 10
    // What the package's check found; for a signed package, its manifest's hashes, to which
    // every byte sent and the image read back are held.
    PackageTrust m_trust;
    std::string m_strPackageFile;  // the package's file name as found ("NICE (1).exe")
};

}  // namespace korv
