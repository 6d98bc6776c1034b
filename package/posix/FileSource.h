// An archive read from an open file on Linux.
#pragma once

#include "Payload.h"

namespace korv {
namespace pack {

class FileSource : public Source {
public:
    // Reads through `fd`, which the caller keeps open and closes.
    FileSource(int fd, uint64_t size) : m_fd(fd), m_size(size) {}
    uint64_t Size() const override { return m_size; }
    bool Read(uint64_t offset, void* buffer, size_t length) override;

private:
    int m_fd;
    uint64_t m_size;
};

}  // namespace pack
}  // namespace korv
