// Drive-letter paths on Linux: "C:\..." lives under the folder that KORV_DRIVE_C names.
//
// The drive folder and every folder under it that we enter must be trusted: a real folder,
// not a link, owned by the user running us and not writable by group or others. Walks
// under the drive go folder by folder through descriptors and never follow a link, so
// nothing planted in the work area can send a write, a read or a deletion elsewhere.
#pragma once

#include <string>

namespace korv {
namespace posix {

// The host folder that stands for drive C:.
std::string DriveRoot();
// Creates the drive folder (mode 0700) and the folders above it when missing; false when
// it cannot, or when the drive folder is not trusted (it is then left as it is).
bool EnsureDriveRoot();
// A system path as a host path: the drive letter (either case) maps to DriveRoot(),
// backslashes become slashes. Empty for a drive other than C:.
std::string HostPath(const std::string& path);
bool IsDrivePath(const std::string& path);

// The drive folder opened (created when missing), or -1 when it is not trusted.
int OpenDriveRoot();
// A folder as a descriptor. A drive path is walked from the drive folder, each step a
// trusted folder; another path is opened as named. -1 (errno set) when it cannot be.
int OpenFolder(const std::string& path);
// The folder that holds the path's last component, as OpenFolder opens it, with that
// component in `leaf`. The place to create, open or remove the leaf with the *at calls.
int OpenParentFolder(const std::string& path, std::string& leaf);
// A regular file opened read-only, never through a link as its last component (nor
// through any link under the drive folder); -1 otherwise.
int OpenFileForReading(const std::string& path);
// A new private file beside `leaf` in `folder`, under a fresh temporary name put in
// `tempName`; renameat() it onto the leaf when complete. -1 when it cannot be made.
int CreateTempFile(int folder, const std::string& leaf, std::string& tempName);

// True when the folder opened as `fd` is one we may work in.
bool IsTrusted(int fd);
// Removes `name` in `folder`: a file or a link as itself, a folder with everything in it,
// walked through descriptors so that a folder swapped for a link meanwhile goes as a link.
bool RemoveAt(int folder, const std::string& name);
// For tests: called with the folder's path relative to the removal's start each time
// RemoveAt has read a folder's names and before it removes them.
void SetRemoveWalkHook(void (*hook)(const std::string& folder));

}  // namespace posix
}  // namespace korv
