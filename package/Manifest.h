// The signed manifest of a package: what it holds, for which VAN company, and the key that
// signed it. Two files of the package under reserved names, at its top:
//
//   KORVSUMS.TXT   the manifest, UTF-8 text, one line ending in "\n" each:
//                    # korvpack manifest 1
//                    # van NICE
//                    # key <the signer's public key: SubjectPublicKeyInfo DER, lower-case hex>
//                  then for every other file of the package, in byte order of the names:
//                    # size <bytes> <name>
//                    SHA256 (<name>) = <lower-case hex>
//                  ("sha256sum -c --strict KORVSUMS.TXT" checks it in the unpacked folder).
//   KORVSUMS.SIG   ECDSA P-256 with SHA-256 over the manifest's exact bytes, in DER, as
//                  "openssl dgst -sha256 -sign" writes it.
//
// The first line names the format's version. Any change a reader of an older version could
// misread gets a new number, and a reader refuses a number it does not know, so a package
// never passes a check that was not made for it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korv {
namespace pack {

extern const char kManifestName[];
extern const char kSignatureName[];
constexpr int kManifestVersion = 1;
constexpr uint64_t kMaxManifestSize = 2u << 20;  // 2 MiB
constexpr uint64_t kMaxSignatureSize = 256;

struct ManifestFile {
    std::string name;    // '/'-separated, UTF-8, as the package holds it
    uint64_t size;
    std::string sha256;  // 32 bytes
};

struct Manifest {
    std::string van;        // the VAN company: the package's name without ".exe"
    std::string publicKey;  // SubjectPublicKeyInfo DER of a P-256 key
    std::vector<ManifestFile> files;  // in byte order of the names
};

// True for the manifest's and the signature's names, in any letter case.
bool IsReservedName(const std::string& name);

// The manifest's bytes; `files` is sorted on the way.
std::string WriteManifest(Manifest manifest);
// Empty when `text` is a well-formed manifest of this version, read into `manifest`;
// otherwise the reason, one line.
std::string ReadManifest(const std::string& text, Manifest* manifest);

// The P-256 public point (65 bytes: 04, x, y) of a SubjectPublicKeyInfo; empty if it is
// not an uncompressed P-256 key.
std::string PublicKeyPoint(const std::string& publicKeyDer);
// A DER ECDSA signature as r then s, 32 bytes each; empty if it is not strict DER of two
// positive integers of at most 32 bytes.
std::string SignatureToRaw(const std::string& der);

std::string ToHex(const std::string& bytes);

}  // namespace pack
}  // namespace korv
