#include "WindowsPackage.h"

#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "Archive.h"
#include "Cabinet.h"
#include "DrivePath.h"
#include "FileSource.h"
#include "Interrupt.h"
#include "PeResources.h"
#include "Switches.h"
#include "TargetFolder.h"
#include "Trace.h"
#include "Unpack.h"

namespace korv {
namespace posix {

namespace {

// The package's bytes, until a stop is requested: then every read fails, which ends the
// checking or the unpacking under way (and the unpacking takes back what it wrote).
class StoppableSource : public pack::Source {
public:
    explicit StoppableSource(pack::Source& inner) : m_inner(inner) {}
    uint64_t Size() const override { return m_inner.Size(); }
    bool Read(uint64_t offset, void* buffer, size_t length) override {
        return !sys::StopRequested() && m_inner.Read(offset, buffer, length);
    }

private:
    pack::Source& m_inner;
};

// Empty when every file is in place, else the line its own stub would have said.
std::string Unpack(pack::Source& package, bool windows, const std::string& folder) {
    StoppableSource file(package);
    std::string error;
    // The whole payload is checked before anything is created or written.
    std::unique_ptr<pack::Payload> payload =
        windows ? pack::OpenWindowsPayload(file, &error) : pack::OpenZipPayload(file, &error);
    if (!payload && sys::StopRequested()) return "stopped, nothing unpacked";
    if (!payload) return (windows ? "damaged package" : "no package this build reads") +
                         std::string(", nothing unpacked: ") + error;
    if (IsDrivePath(folder) && !EnsureDriveRoot()) return "cannot create the drive folder " + DriveRoot();
    std::unique_ptr<pack::TargetFolder> target = pack::OpenTarget(folder, DriveRoot(), &error);
    if (!target) return "cannot use the folder \"" + folder + "\": " + error;
    if (!pack::Unpack(*payload, *target, &error)) {
        return sys::StopRequested() ? "stopped, nothing unpacked" : "unpacking failed: " + error;
    }
    return std::string();
}

// Reads the regular file at `path` with `read`; false when it is none. O_NONBLOCK: a FIFO
// in the package's place must not hang the open.
template <typename Read>
bool WithPackageFile(const std::string& path, Read read) {
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (regular) {
        pack::FileSource file(fd, static_cast<uint64_t>(st.st_size));
        read(file);
    }
    close(fd);
    return regular;
}

}  // namespace

bool UnpackWindowsPackage(const std::string& path, const std::string& commandLine, uint32_t& exitCode) {
    bool windows = false;
    WithPackageFile(path, [&](pack::Source& file) {
        windows = pack::IsWindowsExecutable(file);
        if (!windows) return;
        pack::Switches switches;
        std::string error;
        if (!pack::ParseSwitches(pack::SplitRawCommandLine(commandLine), &switches, &error)) {
            exitCode = 2;
        } else {
            error = Unpack(file, true, switches.folder);
            exitCode = error.empty() ? 0 : 1;
        }
        // What the package's own stub would have said on its standard error.
        if (!error.empty()) trace::ProcessOutput(path.substr(path.rfind('/') + 1) + ": " + error);
    });
    return windows;
}

std::string UnpackPackageData(const std::string& path, const std::string& folder) {
    std::string why;
    if (!WithPackageFile(path, [&](pack::Source& file) {
            why = Unpack(file, pack::IsWindowsExecutable(file), folder);
        })) {
        return "is not a file that can be read";
    }
    return why;
}

}  // namespace posix
}  // namespace korv
