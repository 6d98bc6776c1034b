// Reading the update package as data, for a build that never runs it.
#include "DrivePath.h"
#include "System.h"
#include "WindowsPackage.h"

namespace korv {
namespace sys {

bool UnpackPackage(const std::string& package, const std::string& folder, std::string& why) {
    // A backslash in a found file's name is part of the name: only a drive path is mapped.
    const std::string path = posix::IsDrivePath(package) ? posix::HostPath(package) : package;
    why = path.empty() ? "cannot be reached" : posix::UnpackPackageData(path, folder);
    return why.empty();
}

}  // namespace sys
}  // namespace korv
