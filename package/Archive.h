// Reading the zip archive at the end of an update package, strictly and in bounded memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Names.h"
#include "Payload.h"

namespace korv {
namespace pack {

// Record signatures of the zip format, shared by the reader and korvpack's writer.
constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kCentralSignature = 0x02014b50;
constexpr uint32_t kLocalSignature = 0x04034b50;

// Reads and checks the archive's structure: the end record, the central directory, every
// local header, names, types, sizes against the source and the limits. Reads no data.
bool ReadDirectory(Source& source, std::vector<Entry>* entries, std::string* error);

// Streams one entry's data to `sink` in pieces, checking its size and CRC on the way; a
// sink that returns false stops it. `error` tells why it failed.
bool ReadEntry(Source& source, const Entry& entry, const Sink& sink, std::string* error);

// The whole check: structure, then every entry's data. Nothing is written anywhere.
bool CheckArchive(Source& source, std::vector<Entry>* entries, std::string* error);

// The archive at the end of `source`, after CheckArchive passed; null with `error` otherwise.
// `source` must outlive it.
std::unique_ptr<Payload> OpenZipPayload(Source& source, std::string* error);

}  // namespace pack
}  // namespace korv
