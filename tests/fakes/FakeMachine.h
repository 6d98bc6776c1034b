// An in-memory machine, modem and dialog for engine tests. Everything that happens
// goes into one shared log, in order, so tests can check sequences across them.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "DialogView.h"
#include "Platform.h"

namespace korv {
namespace fake {

using Log = std::vector<std::string>;

// Files by remote name, and scripted failures.
struct Modem {
    std::map<std::string, std::string> files;
    std::optional<InternetException> loginError;
    std::set<std::string> failGet, failPut, failRemove;  // by remote name
    std::map<std::string, std::string> refuseGet;  // the reply that refuses a download, by remote name
    std::map<std::string, std::string> refusePut;  // the reply that refuses an upload, by remote name
    std::set<std::string> corruptPut;  // accepted, but stored with one byte changed
    std::map<std::string, uint64_t> getLimits;  // the last bound of a download, by remote name
    int dropAfter = -1;  // operations served after the login before the connection drops
    int served = 0;
    int session = 0;  // raised when the modem ends every open session (an idle limit)
};

class Platform : public IPlatform {
public:
    explicit Platform(Log& log);

    // Paths are keyed with an upper-case drive letter, as Windows treats them alike.
    static std::string Key(const std::string& path);
    void PutLocal(const std::string& path, const std::string& bytes) { files[Key(path)] = bytes; }
    bool HasLocal(const std::string& path) const { return files.count(Key(path)) != 0; }
    const std::string& Local(const std::string& path) const { return files.at(Key(path)); }

    std::unique_ptr<IInternetSession> OpenSession(const std::string& agent) override;
    bool MakeFolder(const std::string& path) override;
    bool RemoveTree(const std::string& path) override;
    bool RemoveFile(const std::string& path) override;
    std::vector<FoundFile> FindFiles(const std::string& pattern) override;
    std::string SearchedFolder(const std::string&) override { return "D:\\shop"; }
    std::unique_ptr<IByteStream> OpenRead(const std::string& path) override;
    // A copy of the file's bytes as they are now, as a sealed copy would hold them.
    std::unique_ptr<IByteStream> OpenHeld(const std::string& path) override;
    bool ListFiles(const std::string& folder, std::vector<FoundFile>& files) override;
    std::unique_ptr<IHash> NewSha256() override;
    bool VerifyP256(const std::string& point, const std::string& message,
                    const std::string& signature) override;
    bool RunAndWait(const std::string& application, const std::string& commandLine,
                    uint32_t& exitCode) override;
    bool UnpackPackage(const std::string& path, const std::string& folder, std::string& why) override;
    bool LockWorkArea() override { return true; }
    std::string GetSetting(const char* name) override;
    std::string ToUtf8(const std::string& cp949) override { return cp949; }
    // `network` as it is, without its TCP answer unless a probe is asked; false without one.
    bool ReadNetwork(const std::string& modem, unsigned port, unsigned probeMs, NetworkView& view) override;

    Log& log;
    Modem modem;
    std::map<std::string, std::string> files;
    std::set<std::string> folders;
    // Files another program holds open without delete sharing: RemoveTree leaves them and
    // the folders above them, and fails.
    std::set<std::string> heldOpen;
    // Folders that MakeFolder makes but that do not read back as ours alone: it fails.
    std::set<std::string> foreignFolders;
    // Called with each FTP operation's log line once the operation is logged, before it runs.
    std::function<void(const std::string&)> onFtp;
    std::map<std::string, std::string> settings;
    std::vector<std::string> currentFolder;  // file names FindFiles returns, in order
    // What a started package does; by default it unpacks `package` into the folder its
    // "/T:" switch names, when that folder exists.
    std::map<std::string, std::string> package;
    std::function<bool()> onRun;
    bool startFails = false;
    std::string unpackRefusal;  // why UnpackPackage refuses the package; empty: it unpacks `package`
    uint32_t packageExitCode = 0;
    std::string agent;
    int sessionsOpen = 0;
    std::optional<NetworkView> network;
    std::vector<std::string> probes;  // "address:port" of each TCP probe
};

class View : public IDialogView {
public:
    explicit View(Log& log) : log(log) {}
    void SetItemText(int id, const std::string& text) override;
    void ShowItem(int id, bool show) override;
    long SendItemMessage(int id, unsigned message, unsigned long wParam, long lParam) override;
    int ShowMessageBox(const std::string& text, unsigned type, int number) override;
    void DestroyWindow() override { log.push_back("destroy"); }
    void EndDialog(int result) override { log.push_back("end " + std::to_string(result)); }

    Log& log;
    std::map<int, std::string> text;
    bool progressVisible = true;
    int lower = 0, upper = 100, pos = 0, step = 10;
    int answer = kIdOk;  // the answer to an OK/Cancel box
    std::function<void()> onPrompt;  // what happens while an OK/Cancel box waits
    struct Box {
        std::string text;
        unsigned type;
        int number;
        int progressAt;
        std::string status;
    };
    std::vector<Box> boxes;
};

}  // namespace fake
}  // namespace korv
