// Reading a package as data on Linux: Windows packages cannot run here, so they are
// unpacked in-process exactly as their own stub would unpack them, and a build with
// trusted keys reads every package this way instead of running it.
#pragma once

#include <cstdint>
#include <string>

namespace korv {
namespace posix {

// False when the file at host path `path` is no Windows executable (then it is started
// as a program). Otherwise unpacks it as the switches on `commandLine` say and sets
// `exitCode` as its own stub would: 0 when every file is in place, 1 when it cannot be
// unpacked (nothing written), 2 for switches it does not take.
bool UnpackWindowsPackage(const std::string& path, const std::string& commandLine, uint32_t& exitCode);

// Unpacks the package at host path `path` into `folder` (as a "/T:" switch names it)
// without running anything: a Windows executable's cabinet or zip archive, else the zip
// archive at the end of the file (our Linux stub's packages). Empty when every file is
// in place, else why not (nothing written).
std::string UnpackPackageData(const std::string& path, const std::string& folder);

}  // namespace posix
}  // namespace korv
