/*
 * Finds a zip archive from the end of its source, checks its directory against the local headers,
 * and streams entries to a sink. ReadEntry relies on the offsets and sizes that ReadDirectory has
 * checked, so an Entry must come from a successful ReadDirectory on the same source. CheckArchive
 * joins the two with a sink that drops the data. OpenZipPayload hands out a payload only after
 * that check, and a later Extract unpacks and checks its entry once more. After a failure the
 * entry list may be partly filled, so callers go by the returned result.
 */
#include "Archive.h"

#include <algorithm>
#include <cstring>

#include <zlib.h>

#include "PeResources.h"

namespace korv {
namespace pack {

namespace {

// These are the fixed parts of the records in bytes; variable fields such as names and comments
// follow them.
constexpr size_t kEndSize = 22;
constexpr size_t kCentralSize = 46;
constexpr size_t kLocalSize = 30;
// ReadEntry holds one input and one output buffer of this size, whatever the entry's size.
constexpr size_t kChunk = 64 * 1024;

constexpr uint16_t kFlagEncrypted = 0x0001;
// With this flag the sizes and CRC follow the data, and the local header need not hold them.
constexpr uint16_t kFlagDescriptor = 0x0008;
constexpr uint16_t kFlagStrongEncryption = 0x0040;
// For this host the upper 16 bits of an entry's attributes are a Unix file mode.
constexpr uint8_t kHostUnix = 3;

// The result is always false, so a caller can record the reason and return in one statement.
// `error` may be null.
bool Fail(std::string* error, const std::string& reason) {
    if (error) *error = reason;
    return false;
}

bool FailEntry(std::string* error, const std::string& name, const std::string& reason) {
    return Fail(error, "entry \"" + Printable(name) + "\" " + reason);
}

}  // namespace

bool ReadDirectory(Source& source, std::vector<Entry>* entries, std::string* error) {
    entries->clear();
    // A signed Windows package ends with its signature, after the archive.
    uint64_t fileSize = source.Size();
    uint64_t signature = 0;
    // The signature's offset becomes the end of the file for all that follows, so the archive must
    // reach right up to it.
    if (FindPeSignature(source, &signature)) fileSize = signature;
    if (fileSize < kEndSize) return Fail(error, "no archive found in the package");

    // The end record is the last one whose comment runs exactly to the end of the file.
    const size_t tailSize = static_cast<size_t>(std::min<uint64_t>(fileSize, kEndSize + 0xffff));
    // The comment's length has 16 bits, so the end record starts within the last 22 + 65535 =
    // 65557 bytes.
    std::vector<uint8_t> tail(tailSize);
    if (!source.Read(fileSize - tailSize, tail.data(), tailSize)) return Fail(error, "cannot read the package");
    size_t found = tailSize;
    // The search runs backwards, and testing before the decrement keeps the unsigned position from
    // wrapping: a tail of 22 bytes gives one round, at position 0.
    for (size_t pos = tailSize - kEndSize + 1; pos-- > 0;) {
        if (Get32(&tail[pos]) == kEndSignature && pos + kEndSize + Get16(&tail[pos + 20]) == tailSize) {
            found = pos;
            break;
        }
    }
    if (found == tailSize) return Fail(error, "no archive found in the package (truncated or not a package)");
    const uint8_t* end = &tail[found];
    const uint64_t endOffset = fileSize - tailSize + found;
    const uint16_t disk = Get16(end + 4), cdDisk = Get16(end + 6);
    const uint16_t diskEntries = Get16(end + 8), count = Get16(end + 10);
    const uint32_t cdSize = Get32(end + 12), cdOffset = Get32(end + 16);
    if (disk != 0 || cdDisk != 0 || diskEntries != count) return Fail(error, "the archive spans several disks");
    // These all-ones values are the format's markers for a number kept in a 64-bit record.
    if (count == 0xffff || cdSize == 0xffffffff || cdOffset == 0xffffffff) {
        return Fail(error, "the archive is in the 64-bit format, which packages do not use");
    }
    if (count > Limits::kMaxEntries) return Fail(error, "the archive has more than 10000 entries");
    if (cdSize > Limits::kMaxDirectorySize) return Fail(error, "the archive's directory is larger than 16 MiB");
    // The sum is taken in 64 bits, and this test keeps the subtraction for `base` from going below
    // zero.
    if (static_cast<uint64_t>(cdSize) + cdOffset > endOffset) {
        return Fail(error, "the archive claims more bytes than the package holds (truncated?)");
    }
    // Offsets count from the archive's start, which is after the stub or at 0 when the
    // writer already counted the stub in.
    const uint64_t base = endOffset - cdSize - cdOffset;
    // With a stub of 1000 bytes, a directory of 100 at offset 500 and the end record at 1600, base
    // is 1000 and cdStart 1500. Had the writer counted the stub in, cdOffset would be 1500 and
    // base 0.
    const uint64_t cdStart = base + cdOffset;

    std::vector<uint8_t> cd(cdSize);
    if (!source.Read(cdStart, cd.data(), cd.size())) return Fail(error, "cannot read the archive's directory");

    NameTable names;
    uint64_t total = 0;
    // One entry's bytes from its local header to the end of its data, with its index so that it
    // can still be named after sorting.
    struct Span {
        uint64_t begin, end;
        size_t index;
    };
    std::vector<Span> spans;
    size_t pos = 0;
    for (size_t i = 0; i < count; ++i) {
        // pos never passes cd.size(), because each record's full length is checked before pos
        // moves on; the subtraction cannot wrap.
        if (cd.size() - pos < kCentralSize || Get32(&cd[pos]) != kCentralSignature) {
            return Fail(error, "the archive's directory is damaged");
        }
        const uint8_t* h = &cd[pos];
        const uint8_t host = h[5];
        const uint16_t flags = Get16(h + 8), method = Get16(h + 10);
        const uint32_t crc = Get32(h + 16), packed = Get32(h + 20), size = Get32(h + 24);
        const uint16_t nameLength = Get16(h + 28), extraLength = Get16(h + 30), commentLength = Get16(h + 32);
        const uint16_t startDisk = Get16(h + 34);
        const uint32_t attributes = Get32(h + 38), localOffset = Get32(h + 42);
        const size_t recordSize = kCentralSize + nameLength + extraLength + commentLength;
        if (cd.size() - pos < recordSize) return Fail(error, "the archive's directory is damaged");
        std::string name(reinterpret_cast<const char*>(h + kCentralSize), nameLength);
        // `h` still points at this record afterwards, and the raw name is read from it again
        // below.
        pos += recordSize;

        if (startDisk != 0) return FailEntry(error, name, "is on another disk");
        if (flags & (kFlagEncrypted | kFlagStrongEncryption)) return FailEntry(error, name, "is encrypted");
        if (method != 0 && method != 8) {
            return FailEntry(error, name, "uses compression method " + std::to_string(method) + ", not stored or deflated");
        }
        if (packed == 0xffffffff || size == 0xffffffff) return FailEntry(error, name, "is in the 64-bit format");
        const std::string why = CheckEntryName(name);
        if (!why.empty()) return FailEntry(error, name, why);

        Entry entry;
        entry.folder = name.back() == '/';
        if (host == kHostUnix) {
            // The mask leaves the file type of the mode: 0100644 gives 0100000, a regular file. A
            // type of 0 says nothing and is let through.
            const uint32_t type = (attributes >> 16) & 0170000;
            if (type == 0120000) return FailEntry(error, name, "is a symbolic link");
            if (type != 0 && type != 0100000 && type != 0040000) return FailEntry(error, name, "is not a file or a folder");
            if (type == 0040000 && !entry.folder) return FailEntry(error, name, "is a folder without a trailing '/'");
            if (type == 0100000 && entry.folder) return FailEntry(error, name, "is a file with a trailing '/'");
        }
        if (entry.folder) {
            // The slash goes before the name is added, so a folder "a/" and a file "a" both reach
            // the name table as "a".
            name.pop_back();
            // Two packed bytes are allowed because an empty deflate stream takes that many.
            if (size != 0 || packed > 2) return FailEntry(error, name, "is a folder with data");
        }
        if (method == 0 && packed != size) return FailEntry(error, name, "is stored with two different sizes");
        if (size > Limits::kMaxEntrySize) return FailEntry(error, name, "is larger than 1 GiB");
        // These are the recorded sizes; ReadEntry later holds the real data to them.
        total += size;
        if (total > Limits::kMaxTotalSize) return Fail(error, "the archive unpacks to more than 2 GiB");

        const std::string clash = names.Add(name, entry.folder);
        if (!clash.empty()) return FailEntry(error, name, clash);

        // The local header must lie inside the archive and agree with the directory.
        const uint64_t local = base + localOffset;
        // The directory's start is the upper bound for headers and data alike, since every entry
        // lies before it.
        if (local + kLocalSize > cdStart) return FailEntry(error, name, "lies outside the archive (truncated?)");
        uint8_t lh[kLocalSize];
        if (!source.Read(local, lh, sizeof lh) || Get32(lh) != kLocalSignature) {
            return FailEntry(error, name, "has a damaged header");
        }
        // The local header's own lengths count here, as its extra field may differ in length from
        // the directory's.
        const uint64_t dataOffset = local + kLocalSize + Get16(lh + 26) + Get16(lh + 28);
        // The first test must come first: it keeps cdStart - dataOffset from wrapping.
        if (dataOffset > cdStart || packed > cdStart - dataOffset) {
            return FailEntry(error, name, "claims more bytes than the package holds (truncated?)");
        }
        std::string localName(Get16(lh + 26), '\0');
        // The comparison uses the raw name from the directory, since `name` has lost its slash if
        // it is a folder.
        if (!source.Read(local + kLocalSize, &localName[0], localName.size()) ||
            localName != std::string(reinterpret_cast<const char*>(h + kCentralSize), nameLength) ||
            Get16(lh + 8) != method) {
            return FailEntry(error, name, "has a header that does not match the archive's directory");
        }
        // Without a descriptor, both places must agree. With one, the directory's values stand,
        // and ReadEntry checks the data against them.
        if (!(flags & kFlagDescriptor) &&
            (Get32(lh + 14) != crc || Get32(lh + 18) != packed || Get32(lh + 22) != size)) {
            return FailEntry(error, name, "has a header that does not match the archive's directory");
        }
        entry.name = name;
        entry.method = method;
        entry.crc = crc;
        entry.packedSize = packed;
        entry.size = size;
        entry.dataOffset = dataOffset;
        // The span takes the index the entry is about to get, so it is stored before the entry is.
        spans.push_back({local, dataOffset + packed, entries->size()});
        entries->push_back(entry);
    }
    // Bytes left over after the counted records mean that the count and the directory's size
    // disagree.
    if (pos != cd.size()) return Fail(error, "the archive's directory is damaged");

    // Entries that share bytes would let a small package unpack to many copies.
    std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
    // Once sorted by start, comparing neighbours is enough: if none of them overlap, no two
    // entries do. Spans 0 to 100 and 90 to 150 fail, while 0 to 100 and 100 to 150 only touch and
    // pass.
    for (size_t i = 1; i < spans.size(); ++i) {
        if (spans[i].begin < spans[i - 1].end) {
            return FailEntry(error, (*entries)[spans[i].index].name, "overlaps another entry");
        }
    }
    return true;
}

bool ReadEntry(Source& source, const Entry& entry, const Sink& sink, std::string* error) {
    std::vector<uint8_t> in(kChunk), out(kChunk);
    uint64_t offset = entry.dataOffset;
    uint64_t left = entry.packedSize;
    uint64_t produced = 0;
    uLong crc = crc32(0L, Z_NULL, 0);

    auto emit = [&](const uint8_t* data, size_t length) {
        produced += length;
        // The size is tested before the sink is called, so the sink never gets more than
        // entry.size bytes. The CRC is known only at the end, so whoever keeps the output must
        // drop it when ReadEntry fails.
        if (produced > entry.size) return FailEntry(error, entry.name, "unpacks to more than its recorded size");
        crc = crc32(crc, data, static_cast<uInt>(length));
        // A round of inflate may produce nothing, and the sink is not called for that.
        if (length && !sink(data, length)) return FailEntry(error, entry.name, "could not be written");
        return true;
    };

    if (entry.method == 0) {
        while (left > 0) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(left, kChunk));
            if (!source.Read(offset, in.data(), n)) return FailEntry(error, entry.name, "cannot be read (truncated?)");
            if (!emit(in.data(), n)) return false;
            offset += n;
            left -= n;
        }
    } else {
        z_stream z{};
        // Negative window bits select raw deflate data without the zlib header, which is how zip
        // stores it.
        if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return Fail(error, "out of memory");
        int rc = Z_OK;
        bool ok = true;
        while (ok && rc != Z_STREAM_END) {
            // The buffer is refilled only once zlib has used it up; refilling earlier would
            // overwrite input still waiting.
            if (z.avail_in == 0 && left > 0) {
                const size_t n = static_cast<size_t>(std::min<uint64_t>(left, kChunk));
                if (!source.Read(offset, in.data(), n)) {
                    ok = FailEntry(error, entry.name, "cannot be read (truncated?)");
                    break;
                }
                offset += n;
                left -= n;
                z.next_in = in.data();
                z.avail_in = static_cast<uInt>(n);
            }
            z.next_out = out.data();
            z.avail_out = static_cast<uInt>(out.size());
            rc = inflate(&z, Z_NO_FLUSH);
            // Running out of input is no failure in itself, as inflate may still hold output. Only
            // when it can make no progress and nothing is left to read has the stream been cut
            // short.
            if (rc == Z_BUF_ERROR && z.avail_in == 0 && left == 0) {
                ok = FailEntry(error, entry.name, "has truncated compressed data");
            } else if (rc != Z_OK && rc != Z_STREAM_END) {
                ok = FailEntry(error, entry.name, "has damaged compressed data");
            } else {
                // The part filled is the buffer less what is still free: 65536 - 65000 = 536
                // bytes.
                ok = emit(out.data(), out.size() - z.avail_out);
            }
        }
        if (ok && (z.avail_in != 0 || left != 0)) ok = FailEntry(error, entry.name, "has bytes after its compressed data");
        // The loop leaves through `ok` or break and never returns, so the zlib state is released
        // on failure too.
        inflateEnd(&z);
        if (!ok) return false;
    }
    // emit has already refused any excess, so a difference here means too few bytes.
    if (produced != entry.size) return FailEntry(error, entry.name, "unpacks to less than its recorded size");
    if (crc != entry.crc) return FailEntry(error, entry.name, "fails its CRC check (damaged)");
    return true;
}

bool CheckArchive(Source& source, std::vector<Entry>* entries, std::string* error) {
    if (!ReadDirectory(source, entries, error)) return false;
    const Sink discard = [](const void*, size_t) { return true; };
    for (const Entry& entry : *entries) {
        if (!entry.folder && !ReadEntry(source, entry, discard, error)) return false;
    }
    return true;
}

namespace {

// Keeps the source by reference and the entries that passed the check. Extract takes an index into
// Entries(), and one out of range throws.
class ZipPayload : public Payload {
public:
    explicit ZipPayload(Source& source) : m_source(source) {}
    bool Open(std::string* error) { return CheckArchive(m_source, &m_entries, error); }
    const std::vector<Entry>& Entries() const override { return m_entries; }
    bool Extract(size_t index, const Sink& sink, std::string* error) override {
        return ReadEntry(m_source, m_entries.at(index), sink, error);
    }

private:
    Source& m_source;
    std::vector<Entry> m_entries;
};

}  // namespace

std::unique_ptr<Payload> OpenZipPayload(Source& source, std::string* error) {
    auto payload = std::make_unique<ZipPayload>(source);
    if (!payload->Open(error)) return nullptr;
    return payload;
}

}  // namespace pack
}  // namespace korv
