// Unpacking a package: check everything first, write each file under a temporary name,
// then rename them all into place.
#pragma once

#include <string>
#include <vector>

#include "Archive.h"

namespace korv {
namespace pack {

class TargetFolder;

// Writes the checked `entries` of `source` into `target`. True only when every file is in
// place; otherwise `error` says why, and before the renames nothing of the target changed.
bool Unpack(Source& source, const std::vector<Entry>& entries, TargetFolder& target, bool quiet,
            std::string* error);

// The whole stub: switches, the package's own file, the check, the target folder,
// unpacking. Returns the exit code; messages are prefixed with `program`.
int RunStub(const std::vector<std::string>& args, const std::string& program);

}  // namespace pack
}  // namespace korv
