#include "HostFolder.h"

#include <cctype>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korv {
namespace pack {

namespace {

class FileStream : public IByteStream {
public:
    FileStream(int fd, uint64_t length) : m_fd(fd), m_length(length) {}
    ~FileStream() override { close(m_fd); }
    uint64_t Length() override { return m_length; }
    size_t Read(void* buffer, size_t size) override {
        for (;;) {
            const ssize_t n = read(m_fd, buffer, size);
            if (n >= 0) return static_cast<size_t>(n);
            if (errno != EINTR) return 0;
        }
    }

private:
    int m_fd;
    uint64_t m_length;
};

bool SameIgnoringCase(const std::string& a, const char* b) {
    size_t i = 0;
    for (; i < a.size() && b[i]; ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return i == a.size() && !b[i];
}

}  // namespace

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
    return std::make_unique<FileStream>(fd, static_cast<uint64_t>(st.st_size));
}

}  // namespace pack
}  // namespace korv
