// What an update package carries, whatever its format: a list of checked entries whose
// data can be streamed out again, read from a file or from memory in bounded pieces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace korv {
namespace pack {

// Little-endian fields, as both zip archives and Windows executables store them.
inline uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t Get32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Where a package's bytes come from: its file or, for tests and fuzzers, memory.
class Source {
public:
    virtual ~Source() = default;
    virtual uint64_t Size() const = 0;
    // Reads exactly `length` bytes at `offset`; false on any shortfall.
    virtual bool Read(uint64_t offset, void* buffer, size_t length) = 0;
};

class MemorySource : public Source {
public:
    MemorySource(const void* data, size_t size) : m_data(static_cast<const uint8_t*>(data)), m_size(size) {}
    uint64_t Size() const override { return m_size; }
    bool Read(uint64_t offset, void* buffer, size_t length) override;

private:
    const uint8_t* m_data;
    size_t m_size;
};

// Another source's bytes until `stopped` says so; then every read fails, which ends the
// checking or the unpacking under way (and the unpacking takes back what it wrote).
class StoppableSource : public Source {
public:
    StoppableSource(Source& inner, bool (*stopped)()) : m_inner(inner), m_stopped(stopped) {}
    uint64_t Size() const override { return m_inner.Size(); }
    bool Read(uint64_t offset, void* buffer, size_t length) override {
        return !m_stopped() && m_inner.Read(offset, buffer, length);
    }

private:
    Source& m_inner;
    bool (*m_stopped)();
};

// What a package may hold, in every format. korvpack keeps to the same bounds, so it
// never makes a package that a stub refuses.
struct Limits {
    static constexpr size_t kMaxEntries = 10000;
    static constexpr uint64_t kMaxEntrySize = 1ull << 30;   // 1 GiB unpacked
    static constexpr uint64_t kMaxTotalSize = 2ull << 30;   // 2 GiB unpacked, all entries
    static constexpr size_t kMaxNameLength = 1024;          // bytes of the whole path
    static constexpr size_t kMaxComponentLength = 255;      // bytes of one folder or file name
    static constexpr uint64_t kMaxDirectorySize = 16u << 20; // zip central directory bytes
};

struct Entry {
    std::string name;  // relative, '/'-separated, UTF-8; no trailing '/'
    bool folder = false;
    uint64_t size = 0;
    // Where a zip entry's data is.
    uint16_t method = 0;  // 0 stored, 8 deflated
    uint32_t crc = 0;
    uint64_t packedSize = 0;
    uint64_t dataOffset = 0;  // absolute offset of the entry's data in the source
};

// Receives an entry's data in pieces; returning false stops the reading.
using Sink = std::function<bool(const void* data, size_t length)>;

// Receives every file of a payload in one go: `begin` before a file's data, its data in
// pieces, `end` once it is whole. Any of them returning false stops the reading, and the
// one that did says why.
struct EntryReceiver {
    std::function<bool(size_t index)> begin;
    Sink data;
    std::function<bool(size_t index)> end;
};

// A package's contents after the whole check (structure, names, limits and every entry's
// data) has passed.
class Payload {
public:
    virtual ~Payload() = default;
    virtual const std::vector<Entry>& Entries() const = 0;
    // Streams entry `index`'s data to `sink`, checking it again on the way.
    virtual bool Extract(size_t index, const Sink& sink, std::string* error) = 0;
    // Streams every file entry (not the folders) to `to`, each once, checking it again on
    // the way, in the order the payload's data is best read in. By default, the order of
    // Entries(), one Extract each.
    virtual bool ExtractEach(const EntryReceiver& to, std::string* error);
};

}  // namespace pack
}  // namespace korv
