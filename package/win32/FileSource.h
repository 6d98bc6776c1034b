// An archive read from an open file on Windows.
#pragma once

#include <windows.h>

#include "Payload.h"

namespace korv {
namespace pack {

class FileSource : public Source {
public:
    // Reads through `file`, which it owns and closes.
    FileSource(HANDLE file, uint64_t size) : m_file(file), m_size(size) {}
    ~FileSource() override { CloseHandle(m_file); }
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;
    uint64_t Size() const override { return m_size; }
    bool Read(uint64_t offset, void* buffer, size_t length) override;

private:
    HANDLE m_file;
    uint64_t m_size;
};

}  // namespace pack
}  // namespace korv
