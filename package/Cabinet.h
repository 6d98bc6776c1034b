// Reading a cabinet (MSZIP, LZX or Quantum) through libmspack, from bytes of a package
// and never through the file system.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Payload.h"

namespace korv {
namespace pack {

// The cabinet in `size` bytes at `offset` of `source`, after the whole check passed:
// one cabinet of its own (no set), names that stay inside the target folder, the limits,
// and every file's data. Null with `error` otherwise. `source` must outlive it. From then
// on it unpacks at most 2 GiB in all, the data it unpacks again to go back to a file
// included: one pass over its files in order.
std::unique_ptr<Payload> OpenCabinetPayload(Source& source, uint64_t offset, uint64_t size, std::string* error);
// Each system's cabinet reader, given bytes that lie inside `source`.
std::unique_ptr<Payload> ReadCabinet(Source& source, uint64_t offset, uint64_t size, std::string* error);

// The payload of a Windows package: the cabinet in its resource RCDATA "CABINET" when it
// has one, else the zip archive at its end.
std::unique_ptr<Payload> OpenWindowsPayload(Source& source, std::string* error);

}  // namespace pack
}  // namespace korv
