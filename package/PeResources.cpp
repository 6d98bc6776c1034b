/*
 * Finds two things in a Windows executable by walking its headers: a named resource, and the
 * certificate table at the file's end. ReadHeaders loads the headers for both. For a resource, a
 * Reader then loads the section table, maps the resource directory to a file offset, and descends
 * three directory levels (type, name, language) to an entry that gives the data's address and
 * size. Lookups inside the directory go through Local, which holds them to its bounds, and
 * addresses in memory go through Map. Absence and damage are reported apart.
 */
#include "PeResources.h"

#include <vector>

namespace korv {
namespace pack {

namespace {

constexpr uint32_t kHighBit = 0x80000000u;
constexpr size_t kSectionSize = 40;
constexpr size_t kDirectorySize = 16;
constexpr size_t kDirectoryEntrySize = 8;
constexpr size_t kDataEntrySize = 16;

// Addresses count from where the image is loaded, raw offsets from the start of the file; Map
// translates the first into the second.
struct Section {
    uint32_t address, virtualSize, rawSize, rawOffset;
};

// The PE headers every reader needs: where the optional header is, its bytes, the number of
// sections and where the table of data directories begins in it.
struct Headers {
    uint64_t optional = 0;
    std::vector<uint8_t> opt;
    uint16_t sections = 0;
    size_t directories = 0;  // offset of the directory count in `opt`

    // The count must be in `opt` before it is read, so the size test comes first. With
    // `directories` at 108, index 2 needs 108 + 4 + 3 * 8 = 136 bytes and a count of at least 3.
    // DirectoryField relies on this having returned true.
    bool HasDirectory(size_t index) const {
        return opt.size() >= directories + 4 + (index + 1) * 8 && Get32(&opt[directories]) > index;
    }
    // Each directory is eight bytes: `field` 0 gives its address, 4 its size.
    uint32_t DirectoryField(size_t index, size_t field) const { return Get32(&opt[directories + 4 + index * 8 + field]); }
};

bool Refuse(std::string* why, const char* text) {
    *why = text;
    return false;
}

// Reads the headers; false with `why` when the file is not a Windows executable.
bool ReadHeaders(Source& source, Headers* headers, std::string* why) {
    uint8_t dos[64];
    if (!source.Read(0, dos, sizeof dos) || dos[0] != 'M' || dos[1] != 'Z') return Refuse(why, "not a Windows executable");
    // Held in 64 bits, so adding header sizes to a large 32-bit offset cannot wrap.
    const uint64_t pe = Get32(dos + 0x3c);
    uint8_t head[24];
    if (!source.Read(pe, head, sizeof head) || Get32(head) != 0x00004550) {
        return Refuse(why, "not a Windows executable (no PE header)");
    }
    headers->sections = Get16(head + 6);
    headers->optional = pe + sizeof head;
    // The size is a 16-bit field, so a damaged file can ask for 65535 bytes at most. Two bytes are
    // the least that hold the format number read below.
    headers->opt.resize(Get16(head + 20));
    if (headers->opt.size() < 2 || !source.Read(headers->optional, headers->opt.data(), headers->opt.size())) {
        return Refuse(why, "its PE header is cut short");
    }
    const uint16_t magic = Get16(headers->opt.data());
    // The 64-bit format (0x20b) has wider fields ahead of the directories than the 32-bit one
    // (0x10b), so its count lies 16 bytes further on.
    headers->directories = magic == 0x20b ? 108 : magic == 0x10b ? 92 : 0;
    if (headers->directories == 0) return Refuse(why, "its PE header has an unknown format");
    return true;
}

constexpr size_t kResourceDirectory = 2;
constexpr size_t kCertificateDirectory = 4;

// Serves one Find only: the sections and the count of visited directories pile up in its members
// and are not reset.
class Reader {
public:
    Reader(Source& source, std::string* error) : m_source(source), m_error(error) {}

    ResourceLookup Find(uint16_t type, const std::string& name, uint64_t* offset, uint64_t* size) {
        Headers headers;
        std::string why;
        if (!ReadHeaders(m_source, &headers, &why)) return Damaged(why);
        // An executable without resources is intact, so this is kMissing and leaves the error text
        // alone.
        if (!headers.HasDirectory(kResourceDirectory)) return ResourceLookup::kMissing;
        const uint32_t resourceAddress = headers.DirectoryField(kResourceDirectory, 0);
        const uint32_t resourceSize = headers.DirectoryField(kResourceDirectory, 4);
        if (resourceAddress == 0 || resourceSize == 0) return ResourceLookup::kMissing;

        std::vector<uint8_t> table(static_cast<size_t>(headers.sections) * kSectionSize);
        // The section table follows the optional header directly, at the size the file header gave
        // for it.
        if (!m_source.Read(headers.optional + headers.opt.size(), table.data(), table.size())) {
            return Damaged("its section table is cut short");
        }
        for (size_t i = 0; i < headers.sections; ++i) {
            const uint8_t* s = &table[i * kSectionSize];
            m_sections.push_back({Get32(s + 12), Get32(s + 8), Get32(s + 16), Get32(s + 20)});
        }
        // Every offset inside the resource directory counts from its start and must stay
        // inside it.
        if (!Map(resourceAddress, resourceSize, &m_base)) return Damaged("its resource directory lies outside the file");
        m_limit = resourceSize;

        uint32_t next;
        // The high bit of `next` marks another directory, and the other bits are its offset. The
        // type and name levels must lead to a directory, the language level to a data entry.
        if (!FindInDirectory(0, &type, nullptr, &next)) return Outcome();
        if (!(next & kHighBit)) return Damaged("its resource directory is damaged");
        if (!FindInDirectory(next & ~kHighBit, nullptr, &name, &next)) return Outcome();
        if (!(next & kHighBit)) return Damaged("its resource directory is damaged");
        // The first language the resource comes in.
        if (!FindInDirectory(next & ~kHighBit, nullptr, nullptr, &next)) return Outcome();
        if (next & kHighBit) return Damaged("its resource directory is damaged");
        uint8_t data[kDataEntrySize];
        if (!Local(next, data, sizeof data)) return Damaged("its resource directory points outside itself");
        // Unlike the offsets before it, the data's position is an address in memory, so it goes
        // through Map rather than Local.
        if (!Map(Get32(data), Get32(data + 4), offset)) return Damaged("the resource \"" + name + "\" lies outside the file");
        *size = Get32(data + 4);
        return ResourceLookup::kFound;
    }

private:
    ResourceLookup Damaged(const std::string& why) {
        *m_error = "damaged Windows executable: " + why;
        m_damaged = true;
        return ResourceLookup::kDamaged;
    }
    // Tells a false from FindInDirectory apart: damage was recorded through Damaged before it
    // returned, otherwise the entry is not there.
    ResourceLookup Outcome() const { return m_damaged ? ResourceLookup::kDamaged : ResourceLookup::kMissing; }

    // The file offset of `size` bytes at the address `rva`, all inside one section's
    // bytes in the file.
    bool Map(uint64_t rva, uint64_t size, uint64_t* offset) const {
        // With a section at address 0x1000 that has 0x200 bytes at file offset 0x400, address
        // 0x1010 lies 0x10 inside and maps to 0x410; up to 0x1f0 bytes may be asked for there. A
        // range running past the section's bytes fails, even if another section follows.
        for (const Section& s : m_sections) {
            if (rva < s.address || rva - s.address >= s.rawSize) continue;
            const uint64_t inside = rva - s.address;
            if (size > s.rawSize - inside) return false;
            *offset = s.rawOffset + inside;
            return *offset + size <= m_source.Size();
        }
        return false;
    }

    // Reads `length` bytes at `at`, an offset inside the resource directory.
    bool Local(uint64_t at, void* buffer, size_t length) {
        // `at` is tested first so that the subtraction cannot go below zero.
        return at <= m_limit && length <= m_limit - at && m_source.Read(m_base + at, buffer, length);
    }

    // Looks in the directory at `at` for the entry with number `*id`, or with name
    // `*name`, or (neither given) the first entry; `next` is where it points.
    bool FindInDirectory(uint32_t at, const uint16_t* id, const std::string* name, uint32_t* next) {
        uint8_t head[kDirectorySize];
        // One directory per level makes three. The count also bounds the work if a damaged
        // directory points back to itself.
        if (++m_directories > 3 || !Local(at, head, sizeof head)) {
            Damaged("its resource directory points outside itself");
            return false;
        }
        // Entries with names and entries with numbers are counted apart but stored in one run.
        // Both counts have 16 bits, so the buffer stays below 1 MiB.
        const size_t count = static_cast<size_t>(Get16(head + 12)) + Get16(head + 14);
        std::vector<uint8_t> entries(count * kDirectoryEntrySize);
        if (!Local(at + uint64_t{kDirectorySize}, entries.data(), entries.size())) {
            Damaged("its resource directory points outside itself");
            return false;
        }
        for (size_t i = 0; i < count; ++i) {
            const uint32_t key = Get32(&entries[i * kDirectoryEntrySize]);
            *next = Get32(&entries[i * kDirectoryEntrySize + 4]);
            if (!id && !name) return true;
            if (id && !(key & kHighBit) && key == *id) return true;
            // A key with the high bit set is the offset of a name string, without it a number. A
            // false from SameName means damage and ends the search; a mere mismatch comes back in
            // `same`.
            if (name && (key & kHighBit)) {
                bool same = false;
                if (!SameName(key & ~kHighBit, *name, &same)) return false;
                if (same) return true;
            }
        }
        return false;
    }

    // Compares the directory's string at `at` (a length, then UTF-16 units) with `name`.
    bool SameName(uint32_t at, const std::string& name, bool* same) {
        uint8_t length[2];
        if (!Local(at, length, sizeof length)) {
            Damaged("its resource directory points outside itself");
            return false;
        }
        std::vector<uint8_t> units(static_cast<size_t>(Get16(length)) * 2);
        if (!Local(at + uint64_t{2}, units.data(), units.size())) {
            Damaged("its resource directory points outside itself");
            return false;
        }
        *same = units.size() == name.size() * 2;
        for (size_t i = 0; *same && i < name.size(); ++i) {
            uint16_t c = Get16(&units[i * 2]);
            if (c >= 'a' && c <= 'z') c = static_cast<uint16_t>(c - 'a' + 'A');
            char n = name[i];
            if (n >= 'a' && n <= 'z') n = static_cast<char>(n - 'a' + 'A');
            *same = c == static_cast<unsigned char>(n);
        }
        return true;
    }

    Source& m_source;
    std::string* m_error;
    std::vector<Section> m_sections;
    uint64_t m_base = 0, m_limit = 0;
    int m_directories = 0;
    bool m_damaged = false;
};

}  // namespace

bool IsWindowsExecutable(Source& source) {
    uint8_t magic[2];
    return source.Read(0, magic, sizeof magic) && magic[0] == 'M' && magic[1] == 'Z';
}

bool FindPeSignature(Source& source, uint64_t* offset) {
    Headers headers;
    std::string why;
    if (!ReadHeaders(source, &headers, &why) || !headers.HasDirectory(kCertificateDirectory)) return false;
    // This directory's address is a file offset, not an address in memory.
    const uint32_t at = headers.DirectoryField(kCertificateDirectory, 0);
    const uint32_t size = headers.DirectoryField(kCertificateDirectory, 4);
    // Added in 64 bits: as 32-bit numbers 0xfffffff0 + 0x20 would wrap to 0x10 and could match a
    // tiny file. Bytes after the table also make this false, and `offset` is then left unset.
    if (at == 0 || size == 0 || uint64_t{at} + size != source.Size()) return false;
    *offset = at;
    return true;
}

ResourceLookup FindPeResource(Source& source, uint16_t type, const std::string& name, uint64_t* offset,
                            uint64_t* size, std::string* error) {
    return Reader(source, error).Find(type, name, offset, size);
}

}  // namespace pack
}  // namespace korv
