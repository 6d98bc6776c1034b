// The work area's lock: flock() on the drive folder itself, so no file of ours is left in
// it, and the system lets it go when the process ends, however it ends.
#include <cerrno>
#include <sys/file.h>
#include <unistd.h>

#include "DrivePath.h"
#include "System.h"

namespace korv {
namespace sys {

bool LockWorkArea() {
    // Close-on-exec: a package we start never holds the lock.
    int folder = posix::OpenDriveFolder();
    if (folder < 0) return true;  // nothing under it can be reached either
    if (flock(folder, LOCK_EX | LOCK_NB) == 0) return true;  // the descriptor stays open until the end
    int error = errno;
    close(folder);
    // A file system without locks keeps runs as they were before the lock.
    return error != EWOULDBLOCK;
}

}  // namespace sys
}  // namespace korv
