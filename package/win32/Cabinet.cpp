// Cabinets on Windows: the Windows build has no cabinet reader of its own yet (libmspack
// is the Linux build's), so a package that carries one is refused, never run.
#include "Cabinet.h"

namespace korv {
namespace pack {

std::unique_ptr<Payload> OpenCabinetPayload(Source&, uint64_t, uint64_t, std::string* error) {
    *error = "a cabinet, which the Windows build does not read";
    return nullptr;
}

}  // namespace pack
}  // namespace korv
