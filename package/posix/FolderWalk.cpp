/*
 * Walks down a folder tree one name at a time, each folder opened relative to its parent's
 * descriptor. Open reuses the kept folders that the new path shares, has Forget close the others,
 * and calls Step for each remaining name. Step applies FindName and IsTrusted when the rules ask
 * for them. The kept names and descriptors grow and shrink together, and a failed step leaves its
 * reason in errno.
 */
#include "FolderWalk.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Names.h"

namespace korv {
namespace pack {

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

}  // namespace

bool IsTrusted(const struct stat& st) {
    return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool IsTrusted(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 && IsTrusted(st);
}

int FindName(int folder, const std::string& name, std::string* found, std::vector<std::string>* all) {
    // A descriptor of its own: closedir() closes the one fdopendir() was given.
    const int fd = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = fd < 0 ? nullptr : fdopendir(fd);
    if (!dir) {
        // Saved first, because close may change errno.
        const int why = errno;
        if (fd >= 0) close(fd);
        return why;
    }
    const std::string wanted = FoldCase(name);
    int matches = 0;
    while (const dirent* entry = readdir(dir)) {
        const std::string candidate = entry->d_name;
        if (candidate == "." || candidate == ".." || FoldCase(candidate) != wanted) continue;
        if (++matches == 1) *found = candidate;
        if (all) all->push_back(candidate);
    }
    closedir(dir);
    return matches == 0 ? ENOENT : matches == 1 ? 0 : ENOTUNIQ;
}

FolderWalk::~FolderWalk() {
    Forget(0);
    close(m_root);
}

void FolderWalk::Forget(size_t depth) {
    while (m_kept.size() > depth) {
        close(m_kept.back());
        m_kept.pop_back();
        m_names.pop_back();
    }
}

int FolderWalk::Step(int from, const std::string& name) {
    std::string onDisk = name;
    if (m_rules.caseBlind) {
        const int why = FindName(from, name, &onDisk);
        if (why == ENOENT) {
            onDisk = name;  // made below, or missing
        } else if (why != 0) {
            // FindName returns its error code, while callers of the walk look in errno.
            errno = why;
            return -1;
        }
    }
    // An existing name is no error here: the open below fails unless it is a real folder.
    if (m_rules.create && mkdirat(from, onDisk.c_str(), m_rules.mode) != 0 && errno != EEXIST) return -1;
    const int fd = openat(from, onDisk.c_str(), kFolderFlags);
    if (fd < 0) return -1;
    // Checked on the open descriptor, so the folder tested is the very one the walk goes on from.
    if (m_rules.trusted && !IsTrusted(fd)) {
        close(fd);
        errno = EPERM;
        return -1;
    }
    return fd;
}

int FolderWalk::Open(const std::vector<std::string>& parts, size_t count, size_t* reached) {
    size_t same = 0;
    while (same < m_names.size() && same < count && m_names[same] == parts[same]) ++same;
    // Deeper kept folders stay open here, ready for a later walk. A count of zero gives the root.
    if (same == count) {
        if (reached) *reached = count;
        return count ? m_kept[count - 1] : m_root;
    }
    // With a/b/c kept and a/x wanted, same is 1: c and b are closed and the walk goes on from a.
    Forget(same);
    int fd = same ? m_kept.back() : m_root;
    for (size_t i = same; i < count; ++i) {
        const int next = Step(fd, parts[i]);
        if (next < 0) {
            if (reached) *reached = i;
            return -1;
        }
        // Recorded step by step, so after a failure the folders already entered stay kept for the
        // next call.
        m_names.push_back(parts[i]);
        m_kept.push_back(next);
        fd = next;
    }
    if (reached) *reached = count;
    return fd;
}

std::vector<std::string> SplitPath(const std::string& relative) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= relative.size()) {
        size_t slash = relative.find('/', start);
        if (slash == std::string::npos) slash = relative.size();
        std::string part = relative.substr(start, slash - start);
        if (!part.empty() && part != ".") parts.push_back(std::move(part));
        start = slash + 1;
    }
    return parts;
}

}  // namespace pack
}  // namespace korv
