// The whole package stub: switches, the package's own file, the check, the target
// folder, unpacking.
#pragma once

#include <string>
#include <vector>

namespace korv {
namespace pack {

// Returns the exit code; messages are prefixed with `program`.
int RunStub(const std::vector<std::string>& args, const std::string& program);

}  // namespace pack
}  // namespace korv
