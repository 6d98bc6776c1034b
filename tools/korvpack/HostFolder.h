// A folder of this machine seen as the utility sees its package folder, so that the
// engine's package check runs on it unchanged: a file of the folder is found by its name
// in any letter case, as the utility finds it (one name only: two that differ in letter
// case are never guessed between).
// Only reading is offered; everything else fails.
#pragma once

#include <string>

#include "Platform.h"

namespace korv {
namespace pack {

class HostFolder : public IPlatform {
public:
    explicit HostFolder(std::string folder) : m_folder(std::move(folder)) {}

    // The file named after the path's last backslash, in the folder; null when none.
    std::unique_ptr<IByteStream> OpenRead(const std::string& path) override;

    std::unique_ptr<IByteStream> OpenHeld(const std::string&) override { return nullptr; }
    std::unique_ptr<IInternetSession> OpenSession(const std::string&) override { return nullptr; }
    bool MakeFolder(const std::string&) override { return false; }
    bool RemoveTree(const std::string&) override { return false; }
    bool RemoveFile(const std::string&) override { return false; }
    std::vector<FoundFile> FindFiles(const std::string&) override { return {}; }
    bool RunAndWait(const std::string&, const std::string&, uint32_t&) override { return false; }
    bool UnpackPackage(const std::string&, const std::string&, std::string&) override { return false; }
    bool LockWorkArea() override { return false; }
    std::string GetSetting(const char*) override { return std::string(); }
    std::string ToUtf8(const std::string& text) override { return text; }
    bool ListFiles(const std::string&, std::vector<FoundFile>&) override { return false; }
    std::unique_ptr<IHash> NewSha256() override { return nullptr; }
    bool VerifyP256(const std::string&, const std::string&, const std::string&) override { return false; }

private:
    std::string m_folder;
};

}  // namespace pack
}  // namespace korv
