// Windows packages on Linux: they cannot run here, so they are unpacked in-process
// exactly as their own stub would unpack them.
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

}  // namespace posix
}  // namespace korv
