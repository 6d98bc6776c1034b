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
// The drive folder itself, made as EnsureDriveRoot makes it, opened read-only and
// close-on-exec; -1 when it cannot be made or is not trusted.
int OpenDriveFolder();
// A system path as a host path: the drive letter (either case) maps to DriveRoot(),
// backslashes become slashes. Empty for a drive other than C:.
std::string HostPath(const std::string& path);
bool IsDrivePath(const std::string& path);

// The folder itself, walked to as OpenParentFolder walks (a drive path: every folder
// trusted, names found letter case ignored); -1 (errno set) when it cannot be reached.
int OpenFolder(const std::string& path);
// The folder that holds the path's last component, with that component in `leaf`: for a
// drive path, walked from the drive folder one trusted folder at a time (package/posix
// FolderWalk), each name found as Windows finds it, letter case ignored (the leaf too,
// when exactly one entry matches it); another path is opened as named. The place to create, open or remove the leaf with the *at calls; -1
// (errno set) when it cannot be reached.
int OpenParentFolder(const std::string& path, std::string& leaf);
// A regular file opened read-only, never through a link as its last component (nor
// through any link under the drive folder); -1 otherwise. Under the drive folder its name
// too is found letter case ignored; two names that differ only in letter case are
// ambiguous and neither is opened (errno ENOTUNIQ).
int OpenFileForReading(const std::string& path);
// A new private file beside `leaf` in `folder`, under a fresh temporary name put in
// `tempName`; renameat() it onto the leaf when complete. -1 when it cannot be made.
int CreateTempFile(int folder, const std::string& leaf, std::string& tempName);

// Removes `name` in `folder`: a file or a link as itself, a folder with everything in it,
// walked through descriptors so that a folder swapped for a link meanwhile goes as a link.
bool RemoveAt(int folder, const std::string& name);
// For tests: called with the folder's path relative to the removal's start each time
// RemoveAt has read a folder's names and before it removes them.
void SetRemoveWalkHook(void (*hook)(const std::string& folder));

}  // namespace posix
}  // namespace korv
