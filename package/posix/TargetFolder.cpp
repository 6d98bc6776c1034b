#include "TargetFolder.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korv {
namespace pack {

namespace {

std::string Reason(int error) { return std::strerror(error); }

class PosixTempFile : public TempFile {
public:
    explicit PosixTempFile(int fd) : m_fd(fd) {}
    ~PosixTempFile() override {
        if (m_fd >= 0) close(m_fd);
    }
    bool Write(const void* data, size_t length) override {
        const char* in = static_cast<const char*>(data);
        while (length > 0) {
            const ssize_t n = write(m_fd, in, length);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                m_error = n < 0 ? errno : ENOSPC;
                return false;
            }
            in += n;
            length -= static_cast<size_t>(n);
        }
        return true;
    }
    bool Close(std::string* error) override {
        if (m_fd >= 0 && close(m_fd) != 0 && !m_error) m_error = errno;
        m_fd = -1;
        if (m_error) *error = Reason(m_error);
        return m_error == 0;
    }

private:
    int m_fd;
    int m_error = 0;
};

class PosixTarget : public TargetFolder {
public:
    explicit PosixTarget(int fd) : m_root(fd) {}
    ~PosixTarget() override { close(m_root); }

    bool MakeFolder(const std::string& relative, bool* created, std::string* error) override {
        std::string leaf;
        const int parent = OpenParent(relative, &leaf, error);
        if (parent < 0) return false;
        *created = mkdirat(parent, leaf.c_str(), 0777) == 0;
        const int saved = errno;
        const int fd = openat(parent, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        close(parent);
        if (fd < 0) {
            const int why = errno;
            if (why == ELOOP || why == ENOTDIR) {
                *error = "\"" + relative + "\" is in the way: not a folder, or a link";
            } else {
                *error = "cannot make the folder \"" + relative + "\": " + Reason(*created || saved == EEXIST ? why : saved);
            }
            return false;
        }
        close(fd);
        return true;
    }

    std::unique_ptr<TempFile> CreateNew(const std::string& relative, bool* exists, std::string* error) override {
        std::string leaf;
        const int parent = OpenParent(relative, &leaf, error);
        if (parent < 0) return nullptr;
        const int fd = openat(parent, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        const int saved = errno;
        close(parent);
        if (fd < 0) {
            *exists = saved == EEXIST;
            *error = "cannot create \"" + relative + "\": " + Reason(saved);
            return nullptr;
        }
        return std::make_unique<PosixTempFile>(fd);
    }

    bool Replace(const std::string& from, const std::string& to, std::string* error) override {
        std::string fromLeaf, toLeaf;
        const int fromParent = OpenParent(from, &fromLeaf, error);
        if (fromParent < 0) return false;
        const int toParent = OpenParent(to, &toLeaf, error);
        if (toParent < 0) {
            close(fromParent);
            return false;
        }
        // rename() replaces a link named `to` itself; it never writes through it.
        const bool ok = renameat(fromParent, fromLeaf.c_str(), toParent, toLeaf.c_str()) == 0;
        const int saved = errno;
        close(fromParent);
        close(toParent);
        if (!ok) *error = "cannot put \"" + to + "\" in place: " + Reason(saved);
        return ok;
    }

    void RemoveFile(const std::string& relative) override { Remove(relative, 0); }
    void RemoveEmptyFolder(const std::string& relative) override { Remove(relative, AT_REMOVEDIR); }

private:
    // The folder holding `relative`, reached one real folder at a time from the target.
    int OpenParent(const std::string& relative, std::string* leaf, std::string* error) {
        int fd = dup(m_root);
        size_t start = 0;
        for (size_t slash = relative.find('/'); slash != std::string::npos; slash = relative.find('/', start)) {
            const std::string part = relative.substr(start, slash - start);
            const int next = openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            const int saved = errno;
            close(fd);
            if (next < 0) {
                *error = "\"" + relative.substr(0, slash) + "\" is not a folder inside the target: " + Reason(saved);
                return -1;
            }
            fd = next;
            start = slash + 1;
        }
        *leaf = relative.substr(start);
        return fd;
    }

    void Remove(const std::string& relative, int flags) {
        std::string leaf, ignored;
        const int parent = OpenParent(relative, &leaf, &ignored);
        if (parent < 0) return;
        unlinkat(parent, leaf.c_str(), flags);
        close(parent);
    }

    int m_root;
};

// A folder the utility's work area may use: the user's own, writable by nobody else.
bool Private(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 && st.st_uid == geteuid() && !(st.st_mode & (S_IWGRP | S_IWOTH));
}

}  // namespace

std::unique_ptr<TargetFolder> OpenTarget(const std::string& folder, const std::string& driveRoot,
                                         std::string* error) {
    std::string rest = folder, root;
    const bool drive = folder.size() >= 2 && std::isalpha(static_cast<unsigned char>(folder[0])) && folder[1] == ':';
    if (drive) {
        if (std::tolower(static_cast<unsigned char>(folder[0])) != 'c') {
            *error = "only drive C: is available here";
            return nullptr;
        }
        root = driveRoot;
        rest = folder.substr(2);
    } else {
        root = !folder.empty() && folder[0] == '/' ? "/" : ".";
    }
    int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        *error = (drive ? "the drive folder " + root + ": " : "") + Reason(errno);
        return nullptr;
    }
    if (drive && !Private(fd)) {
        close(fd);
        *error = "the drive folder " + root + " is not the user's own private folder";
        return nullptr;
    }
    for (char& c : rest) {
        if (c == '\\') c = '/';
    }
    // One folder at a time, so that no link anywhere on the way leads elsewhere.
    size_t start = 0;
    while (start < rest.size()) {
        size_t slash = rest.find('/', start);
        if (slash == std::string::npos) slash = rest.size();
        const std::string part = rest.substr(start, slash - start);
        const std::string upTo = rest.substr(0, slash);
        start = slash + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            close(fd);
            *error = "the folder climbs with '..'";
            return nullptr;
        }
        const bool made = mkdirat(fd, part.c_str(), 0700) == 0;
        const int saved = errno;
        const int next = openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const int why = errno;
        close(fd);
        if (next < 0) {
            if (why == ELOOP || why == ENOTDIR) {
                *error = "\"" + upTo + "\" is a link or not a folder";
            } else {
                *error = "cannot make \"" + upTo + "\": " + Reason(made || saved == EEXIST ? why : saved);
            }
            return nullptr;
        }
        fd = next;
        if (drive && !Private(fd)) {
            close(fd);
            *error = "\"" + upTo + "\" is not the user's own private folder";
            return nullptr;
        }
    }
    return std::make_unique<PosixTarget>(fd);
}

}  // namespace pack
}  // namespace korv
