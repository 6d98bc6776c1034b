/*
 * Turns problems into one-line messages and exit statuses, and gathers the reasons behind them.
 * FitnessFaults runs the engine's check on a folder through HostFolder, while WindowsNameFaults
 * looks at names alone; both return an empty list when nothing is wrong. TempFolder needs a
 * successful Make before its Path is of use.
 */
#include "Common.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ftw.h>
#include <limits.h>
#include <set>

#include "HostFolder.h"
#include "PackageCheck.h"
#include "Stop.h"
#include "System.h"

namespace korv {
namespace pack {

int Refuse(const std::string& message) {
    if (!Stopped()) std::fprintf(stderr, "korvpack: %s\n", message.c_str());
    return kCannot;
}

int RefuseUnfit(const std::string& package, const std::vector<std::string>& reasons) {
    for (const std::string& reason : reasons) {
        if (!Stopped()) std::fprintf(stderr, "korvpack: %s: %s\n", BaseName(package).c_str(), reason.c_str());
    }
    return kNotFit;
}

// Without a slash, rfind gives npos and npos + 1 wraps to 0, so the whole path is kept.
std::string BaseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// "out/NICE.exe" gives "NICE"; only the last extension goes, so "a.b.exe" gives "a.b".
std::string VanName(const std::string& package) {
    const std::string base = BaseName(package);
    return base.substr(0, base.rfind('.'));
}

std::vector<std::string> FitnessFaults(const std::string& folder, const std::string& package) {
    HostFolder host(folder);
    std::vector<std::string> reasons;
    for (const PackageFault& fault : CheckPackageFolder(host, "package", VanName(package), true)) {
        reasons.push_back(fault.reason);
    }
    return reasons;
}

std::vector<std::string> WindowsNameFaults(const std::vector<std::string>& names) {
    // Each folder on the way counts once: the first name it is met in.
    std::set<std::string> seen;
    std::vector<std::string> reasons;
    for (const std::string& name : names) {
        for (size_t end = 0; end != std::string::npos;) {
            // For "doc/x.hkv", end is 3 and then npos, so "doc" is tested before the full name.
            end = name.find('/', end + 1);
            const std::string path = name.substr(0, end);
            const std::string leaf = path.substr(path.rfind('/') + 1);
            if (!seen.insert(path).second) continue;
            if (sys::Cp949ToUtf8(sys::Utf8ToCp949(leaf)) != leaf) {
                reasons.push_back(path + ": the Windows utility cannot open this name: it holds a character "
                                         "outside code page 949");
            }
        }
    }
    return reasons;
}

namespace {
int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }
}  // namespace

bool TempFolder::Make(std::string* error) {
    const char* tmp = getenv("TMPDIR");
    std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/korvpack-XXXXXX";
    if (!mkdtemp(&path[0])) {
        *error = "cannot make a temporary folder: " + path + ": " + std::strerror(errno);
        return false;
    }
    // Kept before realpath can fail, so that the destructor still removes the folder.
    m_made = path;
    // Unpacking reaches its folder through no link, so it is given the real path.
    char real[PATH_MAX];
    if (!realpath(path.c_str(), real)) {
        *error = "cannot use the temporary folder " + path + ": " + std::strerror(errno);
        return false;
    }
    m_path = real;
    return true;
}

TempFolder::~TempFolder() {
    // FTW_DEPTH visits a folder after its contents, since remove takes only empty folders;
    // FTW_PHYS keeps the walk from following links out of the tree.
    if (!m_made.empty()) nftw(m_made.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

}  // namespace pack
}  // namespace korv
