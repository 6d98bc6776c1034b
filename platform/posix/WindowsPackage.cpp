#include "WindowsPackage.h"

#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "DrivePath.h"
#include "FileSource.h"
#include "Interrupt.h"
#include "PackageData.h"
#include "PeResources.h"
#include "Switches.h"
#include "TargetFolder.h"
#include "Trace.h"

namespace korv {
namespace posix {

namespace {

// Where the package library unpacks into on Linux: a drive path under the drive folder,
// made first when missing; the unpacking ends at a stop.
pack::UnpackTarget Target(const std::string& folder) {
    pack::UnpackTarget to;
    to.folder = folder;
    to.prepare = [folder]() {
        return IsDrivePath(folder) && !EnsureDriveRoot() ? "cannot create the drive folder " + DriveRoot()
                                                         : std::string();
    };
    to.open = [folder](std::string* error) { return pack::OpenTarget(folder, DriveRoot(), error); };
    to.stopped = sys::StopRequested;
    return to;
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
            error = pack::UnpackPackageData(file, Target(switches.folder));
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
            why = pack::UnpackPackageData(file, Target(folder));
        })) {
        return "is not a file that can be read";
    }
    return why;
}

}  // namespace posix
}  // namespace korv
