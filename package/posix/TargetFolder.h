// The folder a package unpacks into, on Linux.
#pragma once

#include <memory>
#include <string>

#include "Target.h"

namespace korv {
namespace pack {

// Opens the folder a "/T:" switch names, creating what is missing (mode 0700). A
// drive-letter folder ("C:\KVtemp\SetFile\", backslashes or slashes) lies under
// `driveRoot`, the host folder that stands for drive C:; it is reached from there one
// folder at a time without following a link, and the drive folder and every folder on the
// way must be the user's own and not writable by group or others. Another folder is
// taken as a host path, also without following a link.
std::unique_ptr<TargetFolder> OpenTarget(const std::string& folder, const std::string& driveRoot,
                                         std::string* error);

}  // namespace pack
}  // namespace korv
