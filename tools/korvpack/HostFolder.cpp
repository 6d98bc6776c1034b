#include "HostFolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "FileStream.h"
#include "PackageCheck.h"

namespace korv {
namespace pack {

std::unique_ptr<IByteStream> HostFolder::OpenRead(const std::string& path) {
    const std::string leaf = path.substr(path.rfind('\\') + 1);
    DIR* dir = opendir(m_folder.c_str());
    if (!dir) return nullptr;
    std::string found;
    while (const dirent* entry = readdir(dir)) {
        if (SameIgnoringCase(leaf, entry->d_name)) {
            found = entry->d_name;
            break;
        }
    }
    closedir(dir);
    if (found.empty()) return nullptr;
    // A regular file only, never through a link, and never waiting on a FIFO.
    const int fd = open((m_folder + "/" + found).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return nullptr;
    }
    return std::make_unique<posix::FileStream>(fd, static_cast<uint64_t>(st.st_size));
}

}  // namespace pack
}  // namespace korv
