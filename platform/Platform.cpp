// The engine's platform interface over this build's system functions.
#include "Platform.h"

#include "System.h"

namespace korv {
namespace {

// Holds no state: each override passes its arguments straight to a sys function. The sys:: prefix
// is needed where the two names match, since a plain MakeFolder inside the class would find the
// override itself and call it without end.
class SystemPlatform : public IPlatform {
public:
    std::unique_ptr<IInternetSession> OpenSession(const std::string& agent) override {
        return sys::OpenInternetSession(agent);
    }
    // On Linux this returns false for a sound folder that already exists, so true means the folder
    // was just made.
    bool MakeFolder(const std::string& path) override { return sys::MakeFolder(path); }
    // On Linux a missing path counts as removed here, whereas RemoveFile returns false for one.
    bool RemoveTree(const std::string& path) override { return sys::RemoveTree(path); }
    bool RemoveFile(const std::string& path) override { return sys::RemoveFile(path); }
    std::vector<FoundFile> FindFiles(const std::string& pattern) override {
        return sys::FindFiles(pattern);
    }
    std::unique_ptr<IByteStream> OpenRead(const std::string& path) override {
        return sys::OpenRead(path);
    }
    // On Linux this stream reads a private copy, so later changes to the file do not show;
    // OpenRead reads the file itself.
    std::unique_ptr<IByteStream> OpenHeld(const std::string& path) override {
        return sys::OpenHeld(path);
    }
    // On Linux the list is cleared first and may be left partly filled on failure, so use its
    // entries only after true.
    bool ListFiles(const std::string& folder, std::vector<FoundFile>& files) override {
        return sys::ListFiles(folder, files);
    }
    std::unique_ptr<IHash> NewSha256() override { return sys::NewSha256(); }
    bool VerifyP256(const std::string& point, const std::string& message,
                    const std::string& signature) override {
        return sys::VerifyP256(point, message, signature);
    }
    bool RunAndWait(const std::string& application, const std::string& commandLine,
                    uint32_t& exitCode) override {
        return sys::RunAndWait(application, commandLine, exitCode);
    }
    bool UnpackPackage(const std::string& package, const std::string& folder,
                       std::string& why) override {
        return sys::UnpackPackage(package, folder, why);
    }
    std::string SearchedFolder(const std::string& pattern) override { return sys::SearchedFolder(pattern); }
    bool LockWorkArea() override { return sys::LockWorkArea(); }
    std::string GetSetting(const char* name) override { return sys::GetSetting(name); }
    std::string ToUtf8(const std::string& cp949) override { return sys::Cp949ToUtf8(cp949); }
    bool ReadNetwork(const std::string& modem, unsigned port, unsigned probeMs, NetworkView& view) override {
        return sys::ReadNetwork(modem, port, probeMs, view);
    }
};

}  // namespace

std::unique_ptr<IPlatform> CreatePlatform() { return std::make_unique<SystemPlatform>(); }

}  // namespace korv
