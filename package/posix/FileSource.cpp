/*
 * Fills a buffer from an absolute offset of an open descriptor, leaving the descriptor's own
 * position alone.
 */
#include "FileSource.h"

#include <cerrno>
#include <unistd.h>

namespace korv {
namespace pack {

bool FileSource::Read(uint64_t offset, void* buffer, size_t length) {
    char* out = static_cast<char*>(buffer);
    while (length > 0) {
        const ssize_t n = pread(m_fd, out, length, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        // Zero is the end of the file, so a partly filled buffer counts as failure.
        if (n <= 0) return false;
        out += n;
        offset += static_cast<uint64_t>(n);
        length -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace pack
}  // namespace korv
