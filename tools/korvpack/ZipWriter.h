// Writing the zip archive of a package after its stub, offsets counted from the start of
// the package so that zip tools read it as it is.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

namespace korv {
namespace pack {

class ZipWriter {
public:
    // `out` is positioned after the stub, which is `base` bytes long.
    ZipWriter(std::FILE* out, uint64_t base) : m_out(out), m_offset(base) {}

    // `name` is relative and '/'-separated, without a trailing '/' for a folder.
    bool AddFolder(const std::string& name, std::time_t modified, std::string* error);
    // Deflates the file at `path`; `packed` receives its compressed size.
    bool AddFile(const std::string& name, const std::string& path, std::time_t modified, uint64_t* packed,
                 std::string* error);
    // Writes the central directory and the end record, whose comment pads the package to
    // a multiple of `align` bytes.
    bool Finish(std::string* error, size_t align = 1);

    // One entry as both of its headers describe it.
    struct Record {
        std::string name;
        uint16_t flags, method, time, date;
        uint32_t crc, packed, size, attributes, offset;
    };

private:
    bool WriteLocal(const Record& record, std::string* error);
    bool Put(const std::string& bytes, std::string* error);

    std::FILE* m_out;
    uint64_t m_offset;
    std::vector<Record> m_records;
};

}  // namespace pack
}  // namespace korv
