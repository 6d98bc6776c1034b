// Feeds arbitrary bytes to the readers of Windows packages: the PE resource parser with
// the cabinet or zip behind it, and the cabinet reader on its own.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "Cabinet.h"
#include "Names.h"

namespace {

// A refusal always says why; what is accepted holds only names that stay inside the
// target, and each entry unpacks to exactly its size.
void Check(std::unique_ptr<korv::pack::Payload> payload, const std::string& error) {
    if (!payload) {
        if (error.empty()) __builtin_trap();
        return;
    }
    const auto& entries = payload->Entries();
    for (size_t i = 0; i < entries.size(); ++i) {
        if (!korv::pack::CheckEntryName(entries[i].name + (entries[i].folder ? "/" : "")).empty()) __builtin_trap();
        if (entries[i].folder) continue;
        uint64_t produced = 0;
        std::string ignored;
        const bool ok = payload->Extract(i, [&](const void*, size_t n) {
            produced += n;
            return true;
        }, &ignored);
        if (!ok || produced != entries[i].size) __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    korv::pack::MemorySource source(data, size);
    std::string error;
    Check(korv::pack::OpenWindowsPayload(source, &error), error);
    error.clear();
    Check(korv::pack::OpenCabinetPayload(source, 0, size, &error), error);
    return 0;
}
