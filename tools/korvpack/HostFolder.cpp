#include "HostFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "FileStream.h"
#include "FolderWalk.h"
#include "Stop.h"

namespace korv {
namespace pack {

std::unique_ptr<IByteStream> HostFolder::OpenRead(const std::string& path) {
    const int folder = open(m_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return nullptr;
    // The name found as the utility finds it on Linux, letter case ignored, never guessed.
    std::string found;
    int fd = -1;
    if (FindName(folder, path.substr(path.rfind('\\') + 1), &found) == 0) {
        // A regular file only, never through a link, and never waiting on a FIFO.
        fd = openat(folder, found.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    }
    close(folder);
    if (fd < 0) return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return nullptr;
    }
    return std::make_unique<StoppableStream>(
        std::make_unique<posix::FileStream>(fd, static_cast<uint64_t>(st.st_size)));
}

}  // namespace pack
}  // namespace korv
