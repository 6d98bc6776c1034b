// Files and folders on Linux, with the Windows meaning the engine expects.
#include <cctype>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include "DrivePath.h"
#include "FileStream.h"
#include "FolderWalk.h"
#include "System.h"

namespace korv {
namespace sys {

namespace {

char Fold(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// Windows wildcard matching: "*" any run, "?" one character, letter case ignored.
bool WildcardMatch(const char* pattern, const char* name) {
    const char* star = nullptr;
    const char* resume = nullptr;
    while (*name) {
        if (*pattern == '*') {
            star = pattern++;
            resume = name;
        } else if (*pattern == '?' || (*pattern && Fold(*pattern) == Fold(*name))) {
            ++pattern;
            ++name;
        } else if (star) {
            pattern = star + 1;
            name = ++resume;
        } else {
            return false;
        }
    }
    while (*pattern == '*') ++pattern;
    return *pattern == '\0';
}

// True for a link, or a folder that is not ours alone, at `name` in `folder`.
bool Planted(int folder, const std::string& name) {
    struct stat st;
    if (fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    return S_ISLNK(st.st_mode) || (S_ISDIR(st.st_mode) && !pack::IsTrusted(st));
}

// Adds the files below the folder opened as `fd` (closed here) to `files`.
bool ListBelow(int fd, const std::string& name, const std::string& path, std::vector<FoundFile>& files) {
    DIR* dir = fdopendir(fd);
    if (!dir) {
        close(fd);
        return false;
    }
    bool ok = true;
    while (const dirent* entry = readdir(dir)) {
        const std::string leaf = entry->d_name;
        if (leaf == "." || leaf == "..") continue;
        const std::string inside = name.empty() ? leaf : name + "/" + leaf;
        struct stat st;
        if (fstatat(dirfd(dir), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            ok = false;
        } else if (S_ISREG(st.st_mode)) {
            files.push_back({inside, path + "\\" + leaf});
        } else if (S_ISDIR(st.st_mode)) {
            int sub = openat(dirfd(dir), leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            ok = sub >= 0 && ListBelow(sub, inside, path + "\\" + leaf, files);
        } else {
            ok = false;
        }
        if (!ok) break;
    }
    closedir(dir);
    return ok;
}

}  // namespace

bool MakeFolder(const std::string& path) {
    std::string leaf;
    int folder = posix::OpenParentFolder(path, leaf);
    if (folder < 0) return false;
    bool made = mkdirat(folder, leaf.c_str(), 0700) == 0;
    // A link or a folder someone else could write to, where ours belongs, is never used:
    // it goes and ours is made afresh. A file of that name stays, and ours is not made.
    if (!made && errno == EEXIST && posix::IsDrivePath(path) && Planted(folder, leaf)) {
        made = posix::RemoveAt(folder, leaf) && mkdirat(folder, leaf.c_str(), 0700) == 0;
    }
    // What was made must read back as ours alone: a real folder of our own that nobody
    // else can write to, which we can enter and write to ourselves (a umask may take that).
    struct stat st;
    made = made && fstatat(folder, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && pack::IsTrusted(st) &&
           (st.st_mode & S_IRWXU) == S_IRWXU;
    close(folder);
    return made;
}

bool RemoveTree(const std::string& path) {
    std::string leaf;
    int folder = posix::OpenParentFolder(path, leaf);
    // Nothing there, not even the folder above it: nothing is left to remove.
    if (folder < 0) return errno == ENOENT;
    struct stat st;
    bool removed = (fstatat(folder, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) ||
                   posix::RemoveAt(folder, leaf);
    // Windows would hold only one of the names that differ from it only in letter case:
    // whatever else of that name is there goes too, so that no walk ever finds two.
    std::vector<std::string> variants;
    std::string ignored;
    if (posix::IsDrivePath(path)) pack::FindName(folder, leaf, &ignored, &variants);
    for (const std::string& other : variants) removed = posix::RemoveAt(folder, other) && removed;
    close(folder);
    return removed;
}

bool RemoveFile(const std::string& path) {
    std::string leaf;
    int folder = posix::OpenParentFolder(path, leaf);
    if (folder < 0) return false;
    bool removed = unlinkat(folder, leaf.c_str(), 0) == 0;
    close(folder);
    return removed;
}

std::string SearchedFolder(const std::string& pattern) {
    std::string host = posix::HostPath(pattern);
    if (host.empty()) return std::string();
    size_t slash = host.rfind('/');
    std::string folder = slash == std::string::npos ? "." : host.substr(0, slash + 1);
    char resolved[PATH_MAX];
    // The host's names are UTF-8; the boxes' texts are code page 949.
    return realpath(folder.c_str(), resolved) ? Utf8ToCp949(resolved) : std::string();
}

std::vector<FoundFile> FindFiles(const std::string& pattern) {
    std::vector<FoundFile> found;
    std::string host = posix::HostPath(pattern);
    if (host.empty()) return found;
    size_t slash = host.rfind('/');
    std::string folder = slash == std::string::npos ? "." : host.substr(0, slash + 1);
    std::string glob = slash == std::string::npos ? host : host.substr(slash + 1);

    char resolved[PATH_MAX];
    if (!realpath(folder.c_str(), resolved)) return found;
    std::string prefix = resolved;
    if (prefix.back() != '/') prefix += '/';

    DIR* dir = opendir(resolved);
    if (!dir) return found;
    while (const dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (WildcardMatch(glob.c_str(), name.c_str())) found.push_back({name, prefix + name});
    }
    closedir(dir);
    return found;
}

bool ListFiles(const std::string& folder, std::vector<FoundFile>& files) {
    files.clear();
    int fd = posix::OpenFolder(folder);
    return fd >= 0 && ListBelow(fd, "", folder, files);
}

// A copy of the file that nobody can change: a memfd sealed against every write once it is
// filled, or, where the system has none, an unnamed file in the file's own folder (inside
// the work area, which only we can enter).
std::unique_ptr<IByteStream> OpenHeld(const std::string& path) {
    int source = posix::OpenFileForReading(path);
    if (source < 0) return nullptr;
    bool sealed = true;
    int copy = memfd_create("korv-held", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (copy < 0) {
        sealed = false;
        std::string leaf, temp;
        int folder = posix::OpenParentFolder(path, leaf);
        if (folder >= 0) {
            copy = openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
            if (copy < 0 && (copy = posix::CreateTempFile(folder, leaf, temp)) >= 0) {
                // Reopened for reading too, then unnamed at once: nobody else can open it.
                int both = openat(folder, temp.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
                unlinkat(folder, temp.c_str(), 0);
                close(copy);
                copy = both;
            }
            close(folder);
        }
    }
    bool ok = copy >= 0;
    uint64_t length = 0;
    char buffer[64 * 1024];
    while (ok) {
        ssize_t n = read(source, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        for (ssize_t done = 0; ok && done < n;) {
            ssize_t w = write(copy, buffer + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            ok = w > 0;
            if (ok) done += w;
        }
        length += static_cast<uint64_t>(n);
    }
    close(source);
    if (ok && sealed) ok = fcntl(copy, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) == 0;
    if (ok) ok = lseek(copy, 0, SEEK_SET) == 0;
    if (!ok) {
        if (copy >= 0) close(copy);
        return nullptr;
    }
    return std::make_unique<posix::FileStream>(copy, length);
}

std::unique_ptr<IByteStream> OpenRead(const std::string& path) {
    int fd = posix::OpenFileForReading(path);
    if (fd < 0) return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        close(fd);
        return nullptr;
    }
    return std::make_unique<posix::FileStream>(fd, static_cast<uint64_t>(st.st_size));
}

}  // namespace sys
}  // namespace korv
