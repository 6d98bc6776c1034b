/*
 * Reads from memory within bounds, and gives payloads their default way of streaming every file in
 * list order.
 */
#include "Payload.h"

#include <cstring>

namespace korv {
namespace pack {

bool MemorySource::Read(uint64_t offset, void* buffer, size_t length) {
    // Comparing with what is left after `offset` avoids the sum `offset + length`, which could
    // wrap around.
    if (offset > m_size || length > m_size - offset) return false;
    if (length) std::memcpy(buffer, m_data + offset, length);
    return true;
}

bool Payload::ExtractEach(const EntryReceiver& to, std::string* error) {
    const std::vector<Entry>& entries = Entries();
    for (size_t index = 0; index < entries.size(); ++index) {
        // Folders are skipped but still counted, so `index` stays a position in Entries().
        if (entries[index].folder) continue;
        if (!to.begin(index) || !Extract(index, to.data, error) || !to.end(index)) return false;
    }
    return true;
}

}  // namespace pack
}  // namespace korv
