// Reading the zip archive at the end of an update package, strictly and in bounded memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace korv {
namespace pack {

// Record signatures of the zip format, shared by the reader and korvpack's writer.
constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kCentralSignature = 0x02014b50;
constexpr uint32_t kLocalSignature = 0x04034b50;

// Where the archive bytes come from: the package's own file or, for tests, memory.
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

// What a package may hold. The writer keeps to the same bounds, so it never makes a
// package that the stub refuses.
struct Limits {
    static constexpr size_t kMaxEntries = 10000;
    static constexpr uint64_t kMaxEntrySize = 1ull << 30;   // 1 GiB unpacked
    static constexpr uint64_t kMaxTotalSize = 2ull << 30;   // 2 GiB unpacked, all entries
    static constexpr size_t kMaxNameLength = 1024;          // bytes of the whole path
    static constexpr size_t kMaxComponentLength = 255;      // bytes of one folder or file name
    static constexpr uint64_t kMaxDirectorySize = 16u << 20; // central directory bytes
};

struct Entry {
    std::string name;  // relative, '/'-separated, UTF-8; no trailing '/'
    bool folder = false;
    uint16_t method = 0;  // 0 stored, 8 deflated
    uint32_t crc = 0;
    uint64_t packedSize = 0;
    uint64_t size = 0;
    uint64_t dataOffset = 0;  // absolute offset of the entry's data in the source
};

// Empty when `name` (as stored, '/'-separated, a folder with a trailing '/') may be
// unpacked under a target folder on Linux and on Windows; otherwise the reason.
std::string CheckEntryName(const std::string& name);

// Reads and checks the archive's structure: the end record, the central directory, every
// local header, names, types, sizes against the source and the limits. Reads no data.
bool ReadDirectory(Source& source, std::vector<Entry>* entries, std::string* error);

// Streams one entry's data to `sink` in pieces, checking its size and CRC on the way; a
// sink that returns false stops it. `error` tells why it failed.
using Sink = std::function<bool(const void* data, size_t length)>;
bool ReadEntry(Source& source, const Entry& entry, const Sink& sink, std::string* error);

// The whole check: structure, then every entry's data. Nothing is written anywhere.
bool CheckArchive(Source& source, std::vector<Entry>* entries, std::string* error);

}  // namespace pack
}  // namespace korv
