/*
 * Picks the payload reader by the file's first bytes, lets it check the package, and hands the
 * result to UnpackInto.
 */
#include "PackageData.h"

#include <memory>

#include "Archive.h"
#include "Cabinet.h"
#include "PeResources.h"

namespace korv {
namespace pack {

std::string UnpackPackageData(Source& package, const UnpackTarget& to) {
    // Asked of `package` itself, not the stoppable wrapper, whose failed reads after a stop would
    // make an executable look like a zip package.
    const bool windows = IsWindowsExecutable(package);
    std::unique_ptr<StoppableSource> stoppable;
    if (to.stopped) stoppable = std::make_unique<StoppableSource>(package, to.stopped);
    Source& file = stoppable ? static_cast<Source&>(*stoppable) : package;
    std::string error;
    // The whole payload is checked before anything is created or written.
    std::unique_ptr<Payload> payload = windows ? OpenWindowsPayload(file, &error) : OpenZipPayload(file, &error);
    // A stop reaches the readers as a failed read, so it is asked about before the failure is
    // reported as damage.
    if (!payload && to.stopped && to.stopped()) return "stopped, nothing unpacked";
    if (!payload) {
        return (windows ? "damaged package" : "no package this build reads") + std::string(", nothing unpacked: ") +
               error;
    }
    return UnpackInto(*payload, to);
}

}  // namespace pack
}  // namespace korv
