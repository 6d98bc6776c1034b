// Feeds arbitrary bytes to the package stub's archive reader.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Archive.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    korv::pack::MemorySource source(data, size);
    std::vector<korv::pack::Entry> entries;
    std::string error;
    bool ok = korv::pack::CheckArchive(source, &entries, &error);
    // A refusal always says why; an accepted archive's entries stay inside the input.
    if (!ok && error.empty()) __builtin_trap();
    for (const auto& entry : entries) {
        if (ok && entry.dataOffset + entry.packedSize > size) __builtin_trap();
    }
    return 0;
}
