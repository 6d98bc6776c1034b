// What korvpack's two modes share: the exit statuses, one-line refusals, the private
// temporary folder, and the reasons a package is not fit for the field.
#pragma once

#include <string>
#include <vector>

namespace korv {
namespace pack {

// Exit statuses: a package that is not fit for the field, and one that cannot be made or read.
constexpr int kNotFit = 1;
constexpr int kCannot = 2;

// One line on standard error (none once a stop is asked: the stop is the one message).
int Refuse(const std::string& message);
// One line a reason, "korvpack: NAME.exe: reason"; kNotFit.
int RefuseUnfit(const std::string& package, const std::vector<std::string>& reasons);

std::string BaseName(const std::string& path);
// The VAN company's name, as the utility takes it from the package's file name.
std::string VanName(const std::string& package);

// The engine's own check of an unpacked package folder on this machine: every reason the
// utility would refuse it before it touches the modem.
std::vector<std::string> FitnessFaults(const std::string& folder, const std::string& package);

// The names (files and folders, '/' between folders, UTF-8) that the Windows utility
// cannot open: it reaches its package's files through the ANSI functions, in code page
// 949, so a name with a character outside it is a file it never finds.
std::vector<std::string> WindowsNameFaults(const std::vector<std::string>& names);

// A private temporary folder, removed with everything in it (links as links) when it goes.
class TempFolder {
public:
    TempFolder() = default;
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    ~TempFolder();
    bool Make(std::string* error);
    // Its real path, reached through no link.
    const std::string& Path() const { return m_path; }

private:
    std::string m_made, m_path;
};

}  // namespace pack
}  // namespace korv
