#include "Payload.h"

#include <cstring>

namespace korv {
namespace pack {

bool MemorySource::Read(uint64_t offset, void* buffer, size_t length) {
    if (offset > m_size || length > m_size - offset) return false;
    if (length) std::memcpy(buffer, m_data + offset, length);
    return true;
}

}  // namespace pack
}  // namespace korv
