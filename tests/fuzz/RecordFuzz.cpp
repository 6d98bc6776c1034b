// Feeds arbitrary bytes to the three reads of the revision record.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "RevisionRecord.h"

namespace {
class Memory : public korv::IByteStream {
public:
    Memory(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    uint64_t Length() override { return m_size; }
    size_t Read(void* buffer, size_t size) override {
        // Clamped to the bytes left, so m_pos never passes m_size: with 10 bytes and m_pos at 8, a
        // request for 4 gives 2, the next gives 0.
        size_t n = std::min(size, m_size - m_pos);
        if (n) std::memcpy(buffer, m_data + m_pos, n);
        m_pos += n;
        return n;
    }

private:
    // Borrowed, not copied: the input must outlive the stream.
    const uint8_t* m_data;
    size_t m_size;
    size_t m_pos = 0;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    {
        Memory bytes(data, size);
        korv::TextModeReader record(bytes);
        korv::ComparisonField field;
        field.ReadRevision(record);
        field.ReadModel(record);
        (void)field.Equals(korv::kAcceptedModel);
    }
    // A fresh stream starts again at byte 0, whatever the field reads above consumed.
    Memory bytes(data, size);
    korv::TextModeReader record(bytes);
    std::string version;
    // Only a successful read is held to this: a version cannot be longer than the input it came
    // from.
    if (korv::ReadVanVersion(record, version) && version.size() > size) __builtin_trap();
    return 0;
}
