#include "DrivePath.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korv {
namespace posix {

namespace {
std::string Env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

std::string HomeFolder() {
    std::string home = Env("HOME");
    if (home.empty()) {
        if (const passwd* pw = getpwuid(getuid())) home = pw->pw_dir;
    }
    return home;
}
}  // namespace

std::string DriveRoot() {
    std::string root = Env("KORV_DRIVE_C");
    if (!root.empty()) return root;
    std::string state = Env("XDG_STATE_HOME");
    if (state.empty()) state = HomeFolder() + "/.local/state";
    return state + "/KorvUpdate/drive_c";
}

bool EnsureDriveRoot() {
    std::string root = DriveRoot();
    for (size_t pos = 1; pos <= root.size(); ++pos) {
        if (pos == root.size() || root[pos] == '/') {
            std::string part = root.substr(0, pos);
            if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
        }
    }
    struct stat st;
    return stat(root.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsDrivePath(const std::string& path) {
    return path.size() >= 2 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':';
}

std::string HostPath(const std::string& path) {
    std::string rest = path;
    std::string host;
    if (IsDrivePath(path)) {
        if (std::tolower(static_cast<unsigned char>(path[0])) != 'c') return "";
        host = DriveRoot();
        rest = path.substr(2);
        if (rest.empty() || (rest[0] != '\\' && rest[0] != '/')) host += '/';
    }
    for (char& c : rest) {
        if (c == '\\') c = '/';
    }
    return host + rest;
}

}  // namespace posix
}  // namespace korv
