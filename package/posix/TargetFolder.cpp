#include "TargetFolder.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "FolderWalk.h"

namespace korv {
namespace pack {

namespace {

std::string Reason(int error) { return std::strerror(error); }

// The first `count` parts as one '/'-separated name, for a message.
std::string Join(const std::vector<std::string>& parts, size_t count) {
    std::string joined;
    for (size_t i = 0; i < count && i < parts.size(); ++i) joined += (i ? "/" : "") + parts[i];
    return joined;
}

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

// Folders inside the target are reached through one walk that keeps their descriptors.
class PosixTarget : public TargetFolder {
public:
    explicit PosixTarget(int fd) : m_walk(fd, WalkRules{}) {}

    bool MakeFolder(const std::string& relative, bool* created, std::string* error) override {
        const std::vector<std::string> parts = SplitPath(relative);
        const int parent = OpenParent(parts, error);
        if (parent < 0) return false;
        *created = mkdirat(parent, parts.back().c_str(), 0777) == 0;
        const int saved = errno;
        if (m_walk.Open(parts) >= 0) return true;
        const int why = errno;
        if (why == ELOOP || why == ENOTDIR) {
            *error = "\"" + relative + "\" is in the way: not a folder, or a link";
        } else {
            *error = "cannot make the folder \"" + relative + "\": " + Reason(*created || saved == EEXIST ? why : saved);
        }
        return false;
    }

    std::unique_ptr<TempFile> CreateNew(const std::string& relative, bool* exists, std::string* error) override {
        const std::vector<std::string> parts = SplitPath(relative);
        const int parent = OpenParent(parts, error);
        if (parent < 0) return nullptr;
        const int fd = openat(parent, parts.back().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0) {
            const int why = errno;
            *exists = why == EEXIST;
            *error = "cannot create \"" + relative + "\": " + Reason(why);
            return nullptr;
        }
        return std::make_unique<PosixTempFile>(fd);
    }

    bool Replace(const std::string& from, const std::string& to, std::string* error) override {
        const std::vector<std::string> fromParts = SplitPath(from), toParts = SplitPath(to);
        // A descriptor of its own: the walk to `to` may let go of the one it keeps.
        const int kept = OpenParent(fromParts, error);
        const int fromParent = kept < 0 ? -1 : fcntl(kept, F_DUPFD_CLOEXEC, 0);
        if (fromParent < 0) {
            if (kept >= 0) *error = "cannot put \"" + to + "\" in place: " + Reason(errno);
            return false;
        }
        const int toParent = OpenParent(toParts, error);
        // rename() replaces a link named `to` itself; it never writes through it.
        const bool ok = toParent >= 0 &&
                        renameat(fromParent, fromParts.back().c_str(), toParent, toParts.back().c_str()) == 0;
        const int saved = errno;
        close(fromParent);
        if (!ok && toParent >= 0) *error = "cannot put \"" + to + "\" in place: " + Reason(saved);
        return ok;
    }

    void RemoveFile(const std::string& relative) override { Remove(relative, 0); }
    void RemoveEmptyFolder(const std::string& relative) override { Remove(relative, AT_REMOVEDIR); }

private:
    // The folder holding `relative`, reached one real folder at a time from the target.
    int OpenParent(const std::vector<std::string>& parts, std::string* error) {
        if (parts.empty()) {
            *error = "an empty name inside the target";
            return -1;
        }
        size_t reached = 0;
        const int fd = m_walk.Open(parts, parts.size() - 1, &reached);
        if (fd < 0) *error = "\"" + Join(parts, reached + 1) + "\" is not a folder inside the target: " + Reason(errno);
        return fd;
    }

    void Remove(const std::string& relative, int flags) {
        const std::vector<std::string> parts = SplitPath(relative);
        std::string ignored;
        const int parent = OpenParent(parts, &ignored);
        if (parent < 0) return;
        unlinkat(parent, parts.back().c_str(), flags);
        // The walk must never reach a removed folder through a descriptor it kept.
        if (flags == AT_REMOVEDIR) m_walk.Forget(parts.size() - 1);
    }

    FolderWalk m_walk;
};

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
    for (char& c : rest) {
        if (c == '\\') c = '/';
    }
    const std::vector<std::string> parts = SplitPath(rest);
    for (const std::string& part : parts) {
        if (part == "..") {
            *error = "the folder climbs with '..'";
            return nullptr;
        }
    }
    const int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        *error = (drive ? "the drive folder " + root + ": " : "") + Reason(errno);
        return nullptr;
    }
    if (drive && !IsTrusted(fd)) {
        close(fd);
        *error = "the drive folder " + root + " is not the user's own private folder";
        return nullptr;
    }
    // One folder at a time, made when missing, so that no link anywhere on the way leads
    // elsewhere; under the drive folder, names are found as Windows finds them.
    WalkRules rules;
    rules.create = true;
    rules.trusted = rules.caseBlind = drive;
    FolderWalk walk(fd, rules);
    size_t reached = 0;
    const int target = walk.Open(parts, parts.size(), &reached);
    if (target < 0) {
        const int why = errno;
        const std::string upTo = "\"" + Join(parts, reached + 1) + "\"";
        if (why == ELOOP || why == ENOTDIR) {
            *error = upTo + " is a link or not a folder";
        } else if (why == EPERM) {
            *error = upTo + " is not the user's own private folder";
        } else if (why == ENOTUNIQ) {
            *error = upTo + " is two folders whose names differ only in letter case";
        } else {
            *error = "cannot make " + upTo + ": " + Reason(why);
        }
        return nullptr;
    }
    const int kept = fcntl(target, F_DUPFD_CLOEXEC, 0);
    if (kept < 0) {
        *error = Reason(errno);
        return nullptr;
    }
    return std::make_unique<PosixTarget>(kept);
}

}  // namespace pack
}  // namespace korv
