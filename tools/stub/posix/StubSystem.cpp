// The package stub's machine on Linux: its own file from /proc/self/exe, the target
// folder under the same drive folder as the utility's.
#include "StubSystem.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "DrivePath.h"
#include "FileSource.h"
#include "TargetFolder.h"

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
    return OpenTarget(folder, posix::DriveRoot(), error);
}

std::vector<std::string> Arguments(int argc, char** argv) {
    // argv arrives split as a Windows C runtime splits the utility's command line.
    return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

void StartUp() {}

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
