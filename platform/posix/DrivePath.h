// Drive-letter paths on Linux: "C:\..." lives under the folder that KORV_DRIVE_C names.
#pragma once

#include <string>

namespace korv {
namespace posix {

// The host folder that stands for drive C:.
std::string DriveRoot();
// Creates the drive folder (mode 0700) and the folders above it when missing.
bool EnsureDriveRoot();
// A system path as a host path: the drive letter (either case) maps to DriveRoot(),
// backslashes become slashes. Empty for a drive other than C:.
std::string HostPath(const std::string& path);
bool IsDrivePath(const std::string& path);

}  // namespace posix
}  // namespace korv
