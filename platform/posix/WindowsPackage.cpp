#include "WindowsPackage.h"

#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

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

// What the package's own stub would have said on its standard error.
uint32_t Refuse(const std::string& path, const std::string& line, uint32_t code) {
    trace::ProcessOutput(path.substr(path.rfind('/') + 1) + ": " + line);
    return code;
}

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

uint32_t Unpack(pack::Source& package, const std::string& path, const std::string& commandLine) {
    StoppableSource file(package);
    pack::Switches switches;
    std::string error;
    if (!pack::ParseSwitches(pack::SplitRawCommandLine(commandLine), &switches, &error)) {
        return Refuse(path, error, 2);
    }
    // The whole payload is checked before anything is created or written.
    std::unique_ptr<pack::Payload> payload = pack::OpenWindowsPayload(file, &error);
    if (!payload && sys::StopRequested()) return Refuse(path, "stopped, nothing unpacked", 1);
    if (!payload) return Refuse(path, "damaged package, nothing unpacked: " + error, 1);
    if (IsDrivePath(switches.folder) && !EnsureDriveRoot()) {
        return Refuse(path, "cannot create the drive folder " + DriveRoot(), 1);
    }
    std::unique_ptr<pack::TargetFolder> target = pack::OpenTarget(switches.folder, DriveRoot(), &error);
    if (!target) return Refuse(path, "cannot use the folder \"" + switches.folder + "\": " + error, 1);
    if (!pack::Unpack(*payload, *target, &error)) {
        return Refuse(path, sys::StopRequested() ? "stopped, nothing unpacked" : "unpacking failed: " + error, 1);
    }
    return 0;
}

}  // namespace

bool UnpackWindowsPackage(const std::string& path, const std::string& commandLine, uint32_t& exitCode) {
    // O_NONBLOCK: a FIFO in the package's place must not hang the open; only a regular
    // file is read.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    bool windows = false;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        pack::FileSource file(fd, static_cast<uint64_t>(st.st_size));
        windows = pack::IsWindowsExecutable(file);
        if (windows) exitCode = Unpack(file, path, commandLine);
    }
    close(fd);
    return windows;
}

}  // namespace posix
}  // namespace korv
