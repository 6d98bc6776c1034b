#include "DrivePath.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "FolderWalk.h"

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
    std::string rest = path.substr(2);
    for (char& c : rest) {
        if (c == '\\') c = '/';
    }
    parts = pack::SplitPath(rest);
    return std::find(parts.begin(), parts.end(), "..") == parts.end();
}

// The drive folder opened (created when missing), or -1 when it is not trusted. The
// folders above it are the user's own setting and may be links; the drive folder itself
// is a folder the user named, so an untrusted one is refused rather than replaced.
int OpenDriveRoot() {
    std::string root = DriveRoot();
    for (size_t pos = 1; pos <= root.size(); ++pos) {
        if (pos == root.size() || root[pos] == '/') {
            std::string part = root.substr(0, pos);
            if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return -1;
        }
    }
    int fd = open(root.c_str(), kFolderFlags);
    if (fd < 0) return -1;
    if (!pack::IsTrusted(fd)) return Fail(fd, EPERM);
    return fd;
}

// From the drive folder down through the first `count` parts, each a trusted folder
// whose name is found as Windows finds it; a descriptor of the caller's own.
int WalkDrive(const std::vector<std::string>& parts, size_t count) {
    int root = OpenDriveRoot();
    if (root < 0) return -1;
    pack::WalkRules rules;
    rules.trusted = rules.caseBlind = true;
    pack::FolderWalk walk(root, rules);
    int fd = walk.Open(parts, count);
    return fd < 0 ? -1 : fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

// `name` in `folder` when it is a regular file, opened read-only without following a link;
// -1 otherwise.
int OpenRegularFile(int folder, const std::string& name) {
    // O_NONBLOCK: a planted FIFO must not hang the open; it is refused below.
    int fd = openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return Fail(fd, EINVAL);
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

int OpenDriveFolder() { return OpenDriveRoot(); }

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
        int fd = WalkDrive(parts, parts.size() - 1);
        // The name on disk when it is the only one Windows would take for the leaf.
        std::string found;
        if (fd >= 0 && pack::FindName(fd, leaf, &found) == 0) leaf = found;
        return fd;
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
    // Under the drive folder a name is found as Windows finds it, letter case ignored.
    std::string name = leaf;
    int why = IsDrivePath(path) ? pack::FindName(folder, leaf, &name) : 0;
    if (why != 0) return Fail(folder, why);
    int fd = OpenRegularFile(folder, name);
    why = errno;
    close(folder);
    if (fd < 0) errno = why;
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
