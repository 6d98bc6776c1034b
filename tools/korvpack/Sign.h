// Signing a package with an ECDSA P-256 private key (libcrypto).
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace korv {
namespace pack {

struct Signed {
    std::string manifest;   // the manifest's bytes
    std::string signature;  // DER
    std::string keyName;    // "SHA256:" and the hex SHA-256 of the public key's DER
};

// The manifest of `files` (name inside the package, path here) for the VAN company `van`,
// signed with the PEM private key at `keyPath`; false with `error` set when it cannot be.
// An encrypted key takes its passphrase from the source KORV_MANIFEST_KEY_PASS names
// (env:VAR, file:PATH, fd:N or stdin), else from OpenSSL's prompt on a terminal.
bool SignFiles(const std::string& keyPath, const std::string& van,
               const std::vector<std::pair<std::string, std::string>>& files, Signed* out, std::string* error);

}  // namespace pack
}  // namespace korv
