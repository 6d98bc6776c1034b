// Files and folders on Linux, with the Windows meaning the engine expects.
#include <cctype>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include "DrivePath.h"
#include "FileStream.h"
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
    return S_ISLNK(st.st_mode) ||
           (S_ISDIR(st.st_mode) && (st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH))));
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
    close(folder);
    return made;
}

bool RemoveTree(const std::string& path) {
    std::string leaf;
    int folder = posix::OpenParentFolder(path, leaf);
    if (folder < 0) return false;
    bool removed = posix::RemoveAt(folder, leaf);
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
