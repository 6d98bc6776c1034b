// Finding a resource in a Windows executable (PE), every offset and size checked against
// the file before it is used.
#pragma once

#include <cstdint>
#include <string>

#include "Payload.h"

namespace korv {
namespace pack {

constexpr uint16_t kResourceRcData = 10;

// Whether `source` begins like a Windows executable ("MZ").
bool IsWindowsExecutable(Source& source);

// Where the Authenticode signature of a signed Windows executable begins: its certificate
// table, when that runs exactly to the end of the file as signing appends it.
bool FindPeSignature(Source& source, uint64_t* offset);

enum class ResourceLookup { kFound, kMissing, kDamaged };

// Finds the resource of numbered type `type` whose name is `name` (letter case ignored,
// as Windows does), in its first language. kFound sets `offset` and `size` to where its
// bytes lie in the file; kDamaged sets `error`.
ResourceLookup FindPeResource(Source& source, uint16_t type, const std::string& name, uint64_t* offset,
                            uint64_t* size, std::string* error);

}  // namespace pack
}  // namespace korv
