// Unpacking a checked package: each file is written under a temporary name, then they
// are all renamed into place.
#pragma once

#include <functional>
#include <memory>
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

// Where a checked package goes: what each system does to reach the folder, the rest is
// the same for every reader.
struct UnpackTarget {
    // The folder as the "/T:" switch names it, for the messages.
    std::string folder;
    // Opens it, creating what is missing; null with the reason. Called only once the whole
    // package has passed its check: nothing is made for a package that is refused.
    std::function<std::unique_ptr<TargetFolder>(std::string* error)> open;
    // What must exist before the folder can be opened (the Linux drive folder): empty,
    // or the one line why it cannot be made. May be null.
    std::function<std::string()> prepare;
    // A stop asked from outside (a signal), or null; the package's reads fail from then on.
    bool (*stopped)() = nullptr;
    // Told once the folder is open, before the first file is written, and of each file put
    // in place. May be null.
    std::function<void(const Payload&)> starting;
    std::function<void(const std::string&)> placed;
};

// Unpacks the checked `payload` as `to` says. Empty when every file is in place, else the
// one line why not (and nothing of the folder changed).
std::string UnpackInto(Payload& payload, const UnpackTarget& to);

}  // namespace pack
}  // namespace korv
