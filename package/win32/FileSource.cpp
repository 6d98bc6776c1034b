#include "FileSource.h"

namespace korv {
namespace pack {

bool FileSource::Read(uint64_t offset, void* buffer, size_t length) {
    char* out = static_cast<char*>(buffer);
    while (length > 0) {
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(offset);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        DWORD got = 0;
        const DWORD want = static_cast<DWORD>(length < (1u << 30) ? length : (1u << 30));
        if (!ReadFile(m_file, out, want, &got, &at) || got == 0) return false;
        out += got;
        offset += got;
        length -= got;
    }
    return true;
}

}  // namespace pack
}  // namespace korv
