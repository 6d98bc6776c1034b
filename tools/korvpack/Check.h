// korvpack --check: an existing package unpacked as the Linux build would unpack it, its
// files and whether it is fit for the field.
#pragma once

#include <string>

namespace korv {
namespace pack {

// 0 when the package is fit for the field, kNotFit when not, kCannot when it cannot be read.
int CheckPackage(const std::string& package);

}  // namespace pack
}  // namespace korv
