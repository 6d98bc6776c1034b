// Unpacking a checked package: each file is written under a temporary name, then they
// are all renamed into place.
#pragma once

#include <functional>
#include <string>

#include "Payload.h"
#include "Target.h"

namespace korv {
namespace pack {

// Writes every entry of `payload` into `target`. True only when every file is in place;
// otherwise `error` says why, and before the renames nothing of the target changed.
// `placed` hears of each file put in place.
bool Unpack(Payload& payload, TargetFolder& target, std::string* error,
            const std::function<void(const std::string&)>& placed = nullptr);

}  // namespace pack
}  // namespace korv
