// The payload of a Windows package, a file of its own so that a reader of zip archives
// alone (the stubs) never links the cabinet reader.
#include "Archive.h"
#include "Cabinet.h"
#include "PeResources.h"

namespace korv {
namespace pack {

std::unique_ptr<Payload> OpenCabinetPayload(Source& source, uint64_t offset, uint64_t size, std::string* error) {
    if (offset > source.Size() || size > source.Size() - offset) {
        *error = "the cabinet lies outside the file";
        return nullptr;
    }
    return ReadCabinet(source, offset, size, error);
}

std::unique_ptr<Payload> OpenWindowsPayload(Source& source, std::string* error) {
    uint64_t offset = 0, size = 0;
    switch (FindPeResource(source, kResourceRcData, "CABINET", &offset, &size, error)) {
    case ResourceLookup::kFound: return OpenCabinetPayload(source, offset, size, error);
    case ResourceLookup::kMissing: return OpenZipPayload(source, error);
    case ResourceLookup::kDamaged: break;
    }
    return nullptr;
}

}  // namespace pack
}  // namespace korv
