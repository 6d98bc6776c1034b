// Reading a package as data, never running it: how every reader that is no stub (both
// builds, korvcheck) takes a package's bytes into a folder.
#pragma once

#include <string>

#include "Payload.h"
#include "Unpack.h"

namespace korv {
namespace pack {

// Unpacks `package` as `to` says: a Windows executable's cabinet or zip archive, else the
// zip archive at the end of the file (our Linux stub's packages). The whole package is
// checked before anything is created or written. Empty when every file is in place, else
// the one line its own stub would have said (nothing written).
std::string UnpackPackageData(Source& package, const UnpackTarget& to);

}  // namespace pack
}  // namespace korv
