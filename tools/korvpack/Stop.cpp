/*
 * Wraps the platform that CreatePlatform returns, so that a requested stop cuts file work short.
 * The wrapper owns that inner platform and forwards calls to it, stepping in at two places:
 * OpenRead hands back its stream inside a StoppableStream, and ListFiles looks at the stop flag
 * first. The flag is read through Stopped() at the moment of each such call, so the wrapper holds
 * no stop state of its own.
 */
#include "Stop.h"

namespace korv {
namespace pack {
namespace {

class StoppablePlatform : public IPlatform {
public:
    StoppablePlatform() : m_inner(CreatePlatform()) {}
    std::unique_ptr<IByteStream> OpenRead(const std::string& path) override {
        std::unique_ptr<IByteStream> file = m_inner->OpenRead(path);
        // A failed open must stay null: wrapped, it would pass for an open file and the first
        // Length or Read would go through a null pointer.
        if (!file) return nullptr;
        return std::make_unique<StoppableStream>(std::move(file));
    }
    std::unique_ptr<IByteStream> OpenHeld(const std::string& path) override { return m_inner->OpenHeld(path); }
    std::unique_ptr<IInternetSession> OpenSession(const std::string& agent) override {
        return m_inner->OpenSession(agent);
    }
    bool MakeFolder(const std::string& path) override { return m_inner->MakeFolder(path); }
    bool RemoveTree(const std::string& path) override { return m_inner->RemoveTree(path); }
    bool RemoveFile(const std::string& path) override { return m_inner->RemoveFile(path); }
    std::vector<FoundFile> FindFiles(const std::string& pattern) override { return m_inner->FindFiles(pattern); }
    bool ListFiles(const std::string& folder, std::vector<FoundFile>& files) override {
        // The short circuit turns a stop into a failed listing and leaves `files` untouched.
        return !Stopped() && m_inner->ListFiles(folder, files);
    }
    std::unique_ptr<IHash> NewSha256() override { return m_inner->NewSha256(); }
    bool VerifyP256(const std::string& point, const std::string& message, const std::string& signature) override {
        return m_inner->VerifyP256(point, message, signature);
    }
    bool RunAndWait(const std::string& application, const std::string& commandLine, uint32_t& exitCode) override {
        return m_inner->RunAndWait(application, commandLine, exitCode);
    }
    bool UnpackPackage(const std::string& package, const std::string& folder, std::string& why) override {
        return m_inner->UnpackPackage(package, folder, why);
    }
    bool LockWorkArea() override { return m_inner->LockWorkArea(); }
    std::string GetSetting(const char* name) override { return m_inner->GetSetting(name); }
    std::string ToUtf8(const std::string& cp949) override { return m_inner->ToUtf8(cp949); }

private:
    std::unique_ptr<IPlatform> m_inner;
};

}  // namespace

std::unique_ptr<IPlatform> CreateStoppablePlatform() { return std::make_unique<StoppablePlatform>(); }

}  // namespace pack
}  // namespace korv
