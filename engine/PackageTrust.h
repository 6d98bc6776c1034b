// Whether an unpacked package may be sent to a modem as far as its signature goes: the
// manifest it carries and the keys this build trusts.
#pragma once

#include <string>

#include "Platform.h"

namespace korv {

struct PackageTrust {
    bool accepted = false;  // may be sent (signature and contents as this build requires)
    bool isSigned = false;  // the package carries a manifest and a signature
    std::string keyName;    // which trusted key signed it (its SHA-256 fingerprint), if any
    std::string file;       // the file a refusal concerns, empty if none
    std::string reason;     // one English line when refused
};

// Checks the unpacked package in `folder` (a system path) for the VAN company `vanName`.
PackageTrust CheckPackageTrust(IPlatform& platform, const std::string& folder,
                               const std::string& vanName);

}  // namespace korv
