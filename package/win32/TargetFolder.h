// The folder a package unpacks into, on Windows.
#pragma once

#include <memory>
#include <string>

#include "Target.h"

namespace korv {
namespace pack {

// Opens the folder a "/T:" switch names (UTF-8), creating what is missing. Every folder
// on the way is made, checked and held open before the next, so that no junction or
// link anywhere on the path leads the files elsewhere, and none can be swapped in while
// the package unpacks.
std::unique_ptr<TargetFolder> OpenTarget(const std::string& folder, std::string* error);

}  // namespace pack
}  // namespace korv
