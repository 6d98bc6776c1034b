// The package stub's machine on Linux: its own file from /proc/self/exe, the target
// folder walked with openat so that no link leads a write out of it.
#include "StubSystem.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "DrivePath.h"
#include "FileSource.h"

namespace korv {
namespace pack {

namespace {

std::string Reason(int error) { return std::strerror(error); }

// Owns the stub's own file for as long as the archive is read.
class SelfSource : public FileSource {
public:
    SelfSource(int fd, uint64_t size) : FileSource(fd, size), m_fd(fd) {}
    ~SelfSource() override { close(m_fd); }

private:
    int m_fd;
};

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

}  // namespace

std::unique_ptr<Source> OpenSelf(std::string* error) {
    const int fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        *error = Reason(errno);
        if (fd >= 0) close(fd);
        return nullptr;
    }
    return std::make_unique<SelfSource>(fd, static_cast<uint64_t>(st.st_size));
}

std::unique_ptr<TargetFolder> OpenTarget(const std::string& folder, std::string* error) {
    // A drive-letter folder lives under the drive folder, exactly as the utility maps it.
    if (posix::IsDrivePath(folder) && !posix::EnsureDriveRoot()) {
        *error = "cannot create the drive folder " + posix::DriveRoot() + ": " + Reason(errno);
        return nullptr;
    }
    std::string host = posix::HostPath(folder);
    if (host.empty()) {
        *error = "only drive C: is available here";
        return nullptr;
    }
    // Create the missing folders along the path, private like the utility's work area.
    for (size_t pos = 1; pos <= host.size(); ++pos) {
        if (pos == host.size() || host[pos] == '/') {
            mkdir(host.substr(0, pos).c_str(), 0700);
        }
    }
    const int fd = open(host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        *error = Reason(errno);
        return nullptr;
    }
    return std::make_unique<PosixTarget>(fd);
}

std::vector<std::string> Arguments(int argc, char** argv) {
    // argv arrives split as a Windows C runtime splits the utility's command line.
    return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

std::string ProgramName() {
    // The utility starts the package with an empty argv[0]: name it by its file.
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return "package";
    const std::string full(path, static_cast<size_t>(n));
    return full.substr(full.rfind('/') + 1);
}

void Say(const std::string& line) { std::printf("%s\n", line.c_str()); }

void Complain(const std::string& line) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", line.c_str());
}

// A terminal has shown everything already.
void ShowMessages(const std::string&, bool) {}

}  // namespace pack
}  // namespace korv
