/*
 * Writes a zip archive front to back into an already open file, one local header and its data per
 * entry, then the directory that lists them. Put appends bytes and advances m_offset, which gives
 * each entry its offset from the start of the package. AddFolder and AddFile add a Record to
 * m_records, and Finish turns those records into the central directory, so it must come last and
 * once. A file's header goes out with zero sizes and is patched after compression, which needs a
 * seekable output.
 */
#include "ZipWriter.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

#include <zlib.h>

#include "Archive.h"
#include "Stop.h"

namespace korv {
namespace pack {

namespace {

constexpr uint16_t kVersion = 20;            // deflate, folders
// The shift binds before the or, giving 0x0314: the high byte 3 names Unix as the host, the low
// byte is the format version 20.
constexpr uint16_t kMadeByUnix = 3 << 8 | 20;  // so readers see the file types
constexpr uint16_t kFlagUtf8 = 0x0800;
constexpr size_t kChunk = 64 * 1024;

// Zip numbers are little-endian whatever the machine: Add32 of 0x04034b50 appends the bytes 50 4b
// 03 04.
void Add16(std::string& s, uint32_t v) {
    s += static_cast<char>(v & 0xff);
    s += static_cast<char>(v >> 8 & 0xff);
}
void Add32(std::string& s, uint32_t v) {
    Add16(s, v & 0xffff);
    Add16(s, v >> 16);
}

// Packs local time into the two 16-bit DOS fields. Seconds are halved to fit five bits, so
// 13:45:31 becomes 13<<11 | 45<<5 | 15 = 0x6daf and reads back as 13:45:30. Years count from 1980,
// and an earlier date would go negative, hence the fixed value below.
void DosTime(std::time_t when, uint16_t* time, uint16_t* date) {
    std::tm t{};
    localtime_r(&when, &t);
    if (t.tm_year < 80) {
        *time = 0;
        *date = 1 << 5 | 1;  // 1980-01-01, the earliest a zip can say
        return;
    }
    *time = static_cast<uint16_t>(t.tm_hour << 11 | t.tm_min << 5 | t.tm_sec / 2);
    *date = static_cast<uint16_t>((t.tm_year - 80) << 9 | (t.tm_mon + 1) << 5 | t.tm_mday);
}

// One byte outside ASCII is enough to mark the name as UTF-8; the bytes themselves are not
// validated or converted.
uint16_t NameFlags(const std::string& name) {
    for (char c : name) {
        if (static_cast<unsigned char>(c) >= 0x80) return kFlagUtf8;
    }
    return 0;
}

}  // namespace

bool ZipWriter::Put(const std::string& bytes, std::string* error) {
    if (std::fwrite(bytes.data(), 1, bytes.size(), m_out) != bytes.size()) {
        *error = std::string("cannot write the package: ") + std::strerror(errno);
        return false;
    }
    // Advances only after a complete write, so m_offset counts bytes that were accepted in full.
    m_offset += bytes.size();
    return true;
}

namespace {
// The fields a local header and a central directory entry share, in the same order:
// version needed to the name's length.
void AddEntryFields(std::string& out, const ZipWriter::Record& r) {
    Add16(out, kVersion);
    Add16(out, r.flags);
    Add16(out, r.method);
    Add16(out, r.time);
    Add16(out, r.date);
    Add32(out, r.crc);
    Add32(out, r.packed);
    Add32(out, r.size);
    Add16(out, static_cast<uint32_t>(r.name.size()));
}
}  // namespace

bool ZipWriter::WriteLocal(const Record& r, std::string* error) {
    std::string h;
    Add32(h, kLocalSignature);
    AddEntryFields(h, r);
    // The extra field's length, zero here; the name follows the header directly.
    Add16(h, 0);
    return Put(h + r.name, error);
}

bool ZipWriter::AddFolder(const std::string& name, std::time_t modified, std::string* error) {
    // Record keeps offsets in 32 bits, so this check comes before the cast below, which would
    // otherwise wrap silently.
    if (m_offset > 0xfffffff0u) {
        *error = "the package would be larger than 4 GiB";
        return false;
    }
    // The trailing slash is what marks a folder in a zip. The high half of the attributes holds
    // the Unix type and mode, and 0x10 is the DOS directory bit. Method, CRC and sizes stay 0,
    // which is already right for an entry without data.
    Record r{name + "/", NameFlags(name), 0, 0, 0, 0, 0, 0, (040755u << 16) | 0x10, static_cast<uint32_t>(m_offset)};
    DosTime(modified, &r.time, &r.date);
    m_records.push_back(r);
    return WriteLocal(r, error);
}

bool ZipWriter::AddFile(const std::string& name, const std::string& path, std::time_t modified, uint64_t* packed,
                        std::string* error) {
    if (m_offset > 0xfffffff0u) {
        *error = "the package would be larger than 4 GiB";
        return false;
    }
    std::FILE* in = std::fopen(path.c_str(), "rb");
    if (!in) {
        *error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st;
    // Taken from the open handle, so the mode belongs to the file being read even if the path
    // changes meanwhile. Only the permission bits are kept.
    const uint32_t mode = fstat(fileno(in), &st) == 0 ? (st.st_mode & 0777) : 0644;
    // Method 8 is deflate. CRC and sizes are placeholders until the data has been compressed.
    Record r{name, NameFlags(name), 8, 0, 0, 0, 0, 0, (0100000u | mode) << 16, static_cast<uint32_t>(m_offset)};
    DosTime(modified, &r.time, &r.date);
    if (!WriteLocal(r, error)) {
        std::fclose(in);
        return false;
    }

    z_stream z{};
    // Negative window bits make zlib emit a raw deflate stream without its own header and
    // checksum, as a zip entry requires.
    if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        std::fclose(in);
        *error = "out of memory";
        return false;
    }
    std::vector<unsigned char> buffer(kChunk), out(kChunk);
    uLong crc = crc32(0L, Z_NULL, 0);
    uint64_t size = 0, compressed = 0;
    bool ok = true;
    int flush = Z_NO_FLUSH;
    while (ok && flush != Z_FINISH) {
        if (Stopped()) {
            *error = "stopped";
            ok = false;
            break;
        }
        const size_t n = std::fread(buffer.data(), 1, buffer.size(), in);
        // A short read means the end or an error, and ferror tells them apart. A file of exactly
        // 64 KiB fills the first read, so a second one returning 0 ends the stream; an empty file
        // takes that path at once and still gets a valid deflate stream.
        if (n < buffer.size()) {
            if (std::ferror(in)) {
                *error = "cannot read " + path + ": " + std::strerror(errno);
                ok = false;
                break;
            }
            flush = Z_FINISH;
        }
        size += n;
        // Checked before the piece is compressed, so exactly 1 GiB passes. The bound also keeps
        // the size within the header's 32 bits.
        if (size > Limits::kMaxEntrySize) {
            *error = path + " is larger than 1 GiB";
            ok = false;
            break;
        }
        crc = crc32(crc, buffer.data(), static_cast<uInt>(n));
        z.next_in = buffer.data();
        z.avail_in = static_cast<uInt>(n);
        // A completely filled output buffer may mean deflate holds more, so it is called again
        // until it leaves room to spare.
        do {
            z.next_out = out.data();
            z.avail_out = static_cast<uInt>(out.size());
            deflate(&z, flush);
            const size_t have = out.size() - z.avail_out;
            compressed += have;
            if (!Put(std::string(reinterpret_cast<const char*>(out.data()), have), error)) {
                ok = false;
                break;
            }
        } while (z.avail_out == 0);
    }
    deflateEnd(&z);
    std::fclose(in);
    if (!ok) return false;

    // The sizes and CRC are known only now: fill them into the local header.
    r.crc = static_cast<uint32_t>(crc);
    r.packed = static_cast<uint32_t>(compressed);
    r.size = static_cast<uint32_t>(size);
    std::string fix;
    Add32(fix, r.crc);
    Add32(fix, r.packed);
    Add32(fix, r.size);
    // The patch rewrites bytes already counted, so it bypasses Put and leaves m_offset alone. The
    // CRC sits 14 bytes into the local header: 4 of signature plus five 16-bit fields. The last
    // seek returns to the end, where the next entry must go.
    const uint64_t end = m_offset;
    if (fseeko(m_out, static_cast<off_t>(r.offset + 14), SEEK_SET) != 0 ||
        std::fwrite(fix.data(), 1, fix.size(), m_out) != fix.size() ||
        fseeko(m_out, static_cast<off_t>(end), SEEK_SET) != 0) {
        *error = std::string("cannot write the package: ") + std::strerror(errno);
        return false;
    }
    // Recorded only once the values are final, so the central directory repeats what the patched
    // header says and a failed file is not listed.
    m_records.push_back(r);
    *packed = compressed;
    return true;
}

bool ZipWriter::Finish(std::string* error, size_t align) {
    const uint64_t start = m_offset;
    std::string cd;
    for (const Record& r : m_records) {
        Add32(cd, kCentralSignature);
        Add16(cd, kMadeByUnix);
        AddEntryFields(cd, r);
        Add16(cd, 0);  // extra
        Add16(cd, 0);  // comment
        Add16(cd, 0);  // disk
        Add16(cd, 0);  // internal attributes
        Add32(cd, r.attributes);
        Add32(cd, r.offset);
        cd += r.name;
    }
    // The directory's start and size are both stored in 32 bits below, so their sum is checked
    // before either is cast.
    if (start + cd.size() > 0xffffffffu) {
        *error = "the package would be larger than 4 GiB";
        return false;
    }
    std::string end;
    Add32(end, kEndSignature);
    Add16(end, 0);
    Add16(end, 0);
    Add16(end, static_cast<uint32_t>(m_records.size()));
    Add16(end, static_cast<uint32_t>(m_records.size()));
    Add32(end, static_cast<uint32_t>(cd.size()));
    Add32(end, static_cast<uint32_t>(start));
    // The 2 is the comment length field, not yet appended. If everything up to it makes 1001 bytes
    // and `align` is 8, the remainder is 1 and 7 zero bytes bring the package to 1008; the outer
    // modulo turns a full 8 into 0. `align` must not be 0, and the padding has to fit the 16-bit
    // length.
    const size_t padding = (align - (start + cd.size() + end.size() + 2) % align) % align;
    Add16(end, static_cast<uint32_t>(padding));
    end.append(padding, '\0');
    return Put(cd + end, error);
}

}  // namespace pack
}  // namespace korv
