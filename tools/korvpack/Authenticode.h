// Authenticode signing of a Windows package, or of the release's executables
// (scripts/release-win signs through `korvpack --authenticode`), with osslsigncode
// (SHA-256), from the settings: KORV_SIGN_CERT and KORV_SIGN_KEY (PEM), or KORV_SIGN_PKCS12;
// KORV_SIGN_PASSWORD, KORV_SIGN_TIMESTAMP_URL, KORV_SIGN_CAFILE.
#pragma once

#include <string>

namespace korv {
namespace pack {

struct SignSettings {
    std::string cert, key, pkcs12, timestampUrl, caFile;
    std::string password;
    bool hasPassword = false;

    // Whether a certificate is given.
    bool Wanted() const { return !cert.empty() || !key.empty() || !pkcs12.empty(); }
};

// Reads the settings from the environment; false with `error` when one is half given.
bool ReadSignSettings(SignSettings* settings, std::string* error);

// How the messages name what is signed: "the package" and "the package's signature", or
// a release's "x86/KorvUpdate.exe" and "the signature of x86/KorvUpdate.exe".
struct SignedName {
    std::string name, signature;
};

// Signs the executable `in` into `out` and verifies the new signature against the
// authorities of KORV_SIGN_CAFILE (else the system's); false with `error`.
bool SignExecutable(const SignSettings& settings, const std::string& description, const std::string& in,
                    const std::string& out, const SignedName& named, std::string* error);

}  // namespace pack
}  // namespace korv
