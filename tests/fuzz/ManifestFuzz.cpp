// Feeds arbitrary bytes to the reader of a signed package's manifest, and a DER signature's.
#include <cstddef>
#include <cstdint>
#include <string>

#include "Manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    korv::pack::Manifest manifest;
    const std::string why = korv::pack::ReadManifest(text, &manifest);
    // An accepted manifest is written back byte for byte: one text has one reading.
    if (why.empty() && korv::pack::WriteManifest(manifest) != text) __builtin_trap();
    const std::string raw = korv::pack::SignatureToRaw(text);
    if (!raw.empty() && raw.size() != 64) __builtin_trap();
    return 0;
}
