// A file opened read-only, as the engine reads it: its length taken when it was opened.
#pragma once

#include <cerrno>
#include <unistd.h>

#include "Platform.h"

namespace korv {
namespace posix {

class FileStream : public IByteStream {
public:
    // Takes over `fd` and closes it.
    FileStream(int fd, uint64_t length) : m_fd(fd), m_length(length) {}
    ~FileStream() override { close(m_fd); }
    FileStream(const FileStream&) = delete;
    FileStream& operator=(const FileStream&) = delete;
    uint64_t Length() override { return m_length; }
    size_t Read(void* buffer, size_t size) override {
        for (;;) {
            const ssize_t n = read(m_fd, buffer, size);
            if (n >= 0) return static_cast<size_t>(n);
            if (errno != EINTR) return 0;
        }
    }
    bool Rewind() override { return lseek(m_fd, 0, SEEK_SET) == 0; }

private:
    int m_fd;
    uint64_t m_length;
};

}  // namespace posix
}  // namespace korv
