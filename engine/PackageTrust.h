// Whether an unpacked package may be sent to a modem as far as its signature goes: the
// manifest it carries and the keys this build trusts.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "Platform.h"

namespace korv {

struct PackageTrust {
    bool accepted = false;  // may be sent (signature and contents as this build requires)
    bool isSigned = false;  // the package carries a manifest and a signature
    std::string keyName;    // the key whose signature holds ("SHA256:" and the hex SHA-256 of
                            // its SubjectPublicKeyInfo DER), trusted or not; empty if none
    std::string file;       // the file a refusal concerns, empty if none
    std::string reason;     // one English line when refused
    bool untrusted = false; // refused for want of a signature by a key this build trusts
    // An accepted signed package: each file's SHA-256 (32 bytes) by its name in the manifest.
    std::map<std::string, std::string> sha256;
};

// Checks the unpacked package in `folder` (a system path) for the VAN company `vanName`
// against the keys this build trusts. With trusted keys, only a package signed by one of
// them whose files match its manifest exactly is accepted; without, an unsigned package is
// accepted, and a signed one is held to its own manifest and signature.
PackageTrust CheckPackageTrust(IPlatform& platform, const std::string& folder,
                               const std::string& vanName);
// The same against `trustedKeys` (lower-case hex of SubjectPublicKeyInfo DER).
PackageTrust CheckPackageTrust(IPlatform& platform, const std::string& folder,
                               const std::string& vanName,
                               const std::vector<std::string>& trustedKeys);

// The keys this build trusts, as above: made at build time from the KORV_TRUSTED_KEYS files.
const std::vector<std::string>& TrustedKeys();

// The manifest's SHA-256 of the package's top-level file `leaf` (letter case of ASCII
// letters ignored, as the plan's names are found); null when it lists none, or two.
const std::string* ManifestDigest(const PackageTrust& trust, const std::string& leaf);

}  // namespace korv
