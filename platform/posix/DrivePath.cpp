#include "DrivePath.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace korv {
namespace posix {

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

void (*g_removeWalkHook)(const std::string&) = nullptr;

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

int Fail(int fd, int error) {
    if (fd >= 0) close(fd);
    errno = error;
    return -1;
}

// The folder names of a drive path below the drive folder; false for another drive or a
// name that would climb out of it.
bool DriveParts(const std::string& path, std::vector<std::string>& parts) {
    if (std::tolower(static_cast<unsigned char>(path[0])) != 'c') return false;
    std::string part;
    for (size_t i = 2; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '\\' || path[i] == '/') {
            if (part == "..") return false;
            if (!part.empty() && part != ".") parts.push_back(part);
            part.clear();
        } else {
            part += path[i];
        }
    }
    return true;
}

// From the drive folder down through the first `count` parts, each a trusted folder.
int WalkDrive(const std::vector<std::string>& parts, size_t count) {
    int fd = OpenDriveRoot();
    for (size_t i = 0; i < count && fd >= 0; ++i) {
        int next = openat(fd, parts[i].c_str(), kFolderFlags);
        int error = errno;
        close(fd);
        if (next < 0) return Fail(-1, error);
        if (!IsTrusted(next)) return Fail(next, EPERM);
        fd = next;
    }
    return fd;
}

bool RemoveIn(int folder, const std::string& name, const std::string& walked);

// Removes everything in the folder opened as `fd` (and closes it).
bool EmptyFolder(int fd, const std::string& walked) {
    DIR* dir = fdopendir(fd);
    if (!dir) {
        close(fd);
        return false;
    }
    // All names first: removing while readdir runs may skip entries.
    std::vector<std::string> names;
    while (const dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    if (g_removeWalkHook) g_removeWalkHook(walked);
    bool ok = true;
    for (const std::string& name : names) ok = RemoveIn(dirfd(dir), name, walked + "/" + name) && ok;
    closedir(dir);
    return ok;
}

bool RemoveIn(int folder, const std::string& name, const std::string& walked) {
    struct stat st;
    if (fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (!S_ISDIR(st.st_mode)) return unlinkat(folder, name.c_str(), 0) == 0;
    int fd = openat(folder, name.c_str(), kFolderFlags);
    if (fd < 0) {
        // Swapped for a link or a file since the look: that goes, as itself.
        return (errno == ELOOP || errno == ENOTDIR) && unlinkat(folder, name.c_str(), 0) == 0;
    }
    bool ok = EmptyFolder(fd, walked);
    if (unlinkat(folder, name.c_str(), AT_REMOVEDIR) == 0) return ok;
    // Swapped while we emptied the folder we had opened: the link or file goes instead.
    return errno == ENOTDIR && unlinkat(folder, name.c_str(), 0) == 0 && ok;
}

}  // namespace

std::string DriveRoot() {
    std::string root = Env("KORV_DRIVE_C");
    if (root.empty()) {
        std::string state = Env("XDG_STATE_HOME");
        if (state.empty()) state = HomeFolder() + "/.local/state";
        root = state + "/KorvUpdate/drive_c";
    }
    // "link/" would make open() follow the link in spite of O_NOFOLLOW.
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    return root;
}

bool IsTrusted(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

int OpenDriveRoot() {
    // The folders above the drive folder are the user's own setting and may be links;
    // the drive folder itself is a folder the user named, so an untrusted one is refused
    // rather than replaced.
    std::string root = DriveRoot();
    for (size_t pos = 1; pos <= root.size(); ++pos) {
        if (pos == root.size() || root[pos] == '/') {
            std::string part = root.substr(0, pos);
            if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return -1;
        }
    }
    int fd = open(root.c_str(), kFolderFlags);
    if (fd < 0) return -1;
    if (!IsTrusted(fd)) return Fail(fd, EPERM);
    return fd;
}

bool EnsureDriveRoot() {
    int fd = OpenDriveRoot();
    if (fd < 0) return false;
    close(fd);
    return true;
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

int OpenFolder(const std::string& path) {
    if (IsDrivePath(path)) {
        std::vector<std::string> parts;
        if (!DriveParts(path, parts)) return Fail(-1, ENOENT);
        return WalkDrive(parts, parts.size());
    }
    std::string host = HostPath(path);
    return open(host.empty() ? "." : host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

int OpenParentFolder(const std::string& path, std::string& leaf) {
    if (IsDrivePath(path)) {
        std::vector<std::string> parts;
        if (!DriveParts(path, parts) || parts.empty()) return Fail(-1, ENOENT);
        leaf = parts.back();
        return WalkDrive(parts, parts.size() - 1);
    }
    std::string host = HostPath(path);
    while (host.size() > 1 && host.back() == '/') host.pop_back();
    size_t slash = host.rfind('/');
    leaf = slash == std::string::npos ? host : host.substr(slash + 1);
    if (leaf.empty() || leaf == "/") return Fail(-1, ENOENT);
    std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : host.substr(0, slash);
    return open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

int OpenFileForReading(const std::string& path) {
    std::string leaf;
    int folder = OpenParentFolder(path, leaf);
    if (folder < 0) return -1;
    // O_NONBLOCK: a planted FIFO must not hang the open; it is refused below.
    int fd = openat(folder, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    close(folder);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return Fail(fd, EINVAL);
    return fd;
}

int CreateTempFile(int folder, const std::string& leaf, std::string& tempName) {
    static unsigned counter = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
        tempName = leaf + "." + std::to_string(getpid()) + "." + std::to_string(++counter);
        int fd = openat(folder, tempName.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

bool RemoveAt(int folder, const std::string& name) { return RemoveIn(folder, name, name); }

void SetRemoveWalkHook(void (*hook)(const std::string&)) { g_removeWalkHook = hook; }

}  // namespace posix
}  // namespace korv
