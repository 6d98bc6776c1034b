/*
 * Decides whether a folder's contents are what its manifest lists and its signature covers,
 * stopping at the first refusal. CheckPackageTrust sorts the listed files into manifest, signature
 * and the rest, verifies the signature over the manifest's bytes, then checks the key and the VAN
 * company, and only then hashes the remaining files. The result is built up in one PackageTrust,
 * which Refuse closes with a file and a reason. ManifestDigest later looks up the digests gathered
 * there.
 */
#include "PackageTrust.h"

#include <algorithm>
#include <map>
#include <memory>

#include "Manifest.h"
#include "PackageCheck.h"

namespace korv {

namespace {

// Works on a copy of what the caller has filled in so far, so isSigned, keyName and untrusted
// survive a refusal. So do digests already collected, which is why sha256 counts only when
// accepted is true.
PackageTrust Refuse(PackageTrust trust, const std::string& file, const std::string& reason) {
    trust.accepted = false;
    trust.file = file;
    trust.reason = reason;
    return trust;
}

// The whole of a small file, or false when it cannot be read or is larger than `limit`.
bool ReadSmall(IPlatform& platform, const std::string& path, uint64_t limit, std::string* bytes,
               std::string* why) {
    std::unique_ptr<IByteStream> file = platform.OpenRead(path);
    if (!file) {
        *why = "cannot be read";
        return false;
    }
    if (file->Length() > limit) {
        *why = "is larger than " + std::to_string(limit) + " bytes";
        return false;
    }
    bytes->assign(static_cast<size_t>(file->Length()), '\0');
    size_t got = 0;
    while (got < bytes->size()) {
        size_t n = file->Read(&(*bytes)[got], bytes->size() - got);
        if (n == 0) break;
        got += n;
    }
    char extra;
    // Both directions of change are caught. If Length() said 100 and the reads end at 60, got
    // differs; if all 100 arrive, one more byte must not be there. A read error looks like an
    // early end and is refused here too.
    if (got != bytes->size() || file->Read(&extra, 1) != 0) {
        *why = "changed while it was read";
        return false;
    }
    return true;
}

// The file's size and, when it is `expected`, its SHA-256 read in pieces; false when it
// cannot be read.
bool HashFile(IPlatform& platform, const std::string& path, uint64_t expected, uint64_t* size,
              std::string* digest) {
    std::unique_ptr<IByteStream> file = platform.OpenRead(path);
    std::unique_ptr<IHash> hash = platform.NewSha256();
    if (!file || !hash) return false;
    *size = file->Length();
    // A wrong size returns true with the digest left empty, so the caller can name both sizes and
    // no time goes into hashing. The caller must therefore compare sizes before digests.
    if (*size != expected) return true;
    std::vector<char> buffer(64 * 1024);
    *size = 0;
    for (size_t n; (n = file->Read(buffer.data(), buffer.size())) > 0;) {
        hash->Update(buffer.data(), n);
        *size += n;
    }
    *digest = hash->Finish();
    // Read returns 0 for an error as well as for the end, so the bytes hashed are counted and held
    // against the length.
    return *size == file->Length();
}

std::string Fingerprint(IPlatform& platform, const std::string& publicKey) {
    std::unique_ptr<IHash> hash = platform.NewSha256();
    if (!hash) return std::string();
    hash->Update(publicKey.data(), publicKey.size());
    return "SHA256:" + pack::ToHex(hash->Finish());
}

}  // namespace

// The pointer leads into trust.sha256 and is good only while that trust lives and its map keeps
// the entry. If both "A.crt" and "a.crt" are listed, the second match gives null, since neither
// can be preferred.
const std::string* ManifestDigest(const PackageTrust& trust, const std::string& leaf) {
    const std::string* digest = nullptr;
    for (const auto& [name, sha256] : trust.sha256) {
        if (!SameIgnoringCase(name, leaf)) continue;
        if (digest) return nullptr;
        digest = &sha256;
    }
    return digest;
}

PackageTrust CheckPackageTrust(IPlatform& platform, const std::string& folder, const std::string& vanName) {
    return CheckPackageTrust(platform, folder, vanName, TrustedKeys());
}

PackageTrust CheckPackageTrust(IPlatform& platform, const std::string& folder, const std::string& vanName,
                               const std::vector<std::string>& trustedKeys) {
    PackageTrust trust;
    std::vector<FoundFile> listed;
    if (!platform.ListFiles(folder, listed)) {
        return Refuse(trust, "", "the unpacked package cannot be listed, or holds a link or a device");
    }
    // The package's files by name; the manifest and its signature apart.
    std::map<std::string, std::string> files;
    const FoundFile* manifestFile = nullptr;
    const FoundFile* signatureFile = nullptr;
    for (const FoundFile& found : listed) {
        if (found.name == pack::kManifestName) {
            manifestFile = &found;
        } else if (found.name == pack::kSignatureName) {
            signatureFile = &found;
        } else if (pack::IsReservedName(found.name)) {
            return Refuse(trust, found.name, "is a name kept for the signature, spelt otherwise");
        } else {
            files[found.name] = found.path;
        }
    }
    // With neither file there is nothing to verify: the outcome rests on whether trustedKeys is
    // empty, and an accepted package leaves sha256 empty.
    if (!manifestFile && !signatureFile) {
        if (!trustedKeys.empty()) {
            trust.untrusted = true;
            return Refuse(trust, "", "the package is not signed");
        }
        trust.accepted = true;
        return trust;
    }
    trust.isSigned = manifestFile && signatureFile;
    if (!manifestFile) return Refuse(trust, pack::kManifestName, "is missing beside its signature");
    if (!signatureFile) return Refuse(trust, pack::kSignatureName, "is missing beside the manifest");

    std::string text, der, why;
    if (!ReadSmall(platform, manifestFile->path, pack::kMaxManifestSize, &text, &why)) {
        return Refuse(trust, pack::kManifestName, why);
    }
    if (!ReadSmall(platform, signatureFile->path, pack::kMaxSignatureSize, &der, &why)) {
        return Refuse(trust, pack::kSignatureName, why);
    }
    // Parsed before the signature is verified because the public key is inside the manifest.
    // Verification then uses text, the bytes as read, and not the parsed form.
    pack::Manifest manifest;
    why = pack::ReadManifest(text, &manifest);
    if (!why.empty()) return Refuse(trust, pack::kManifestName, why);
    const std::string signature = pack::SignatureToRaw(der);
    if (signature.empty()) return Refuse(trust, pack::kSignatureName, "is not a DER ECDSA signature");
    const std::string key = Fingerprint(platform, manifest.publicKey);
    if (!platform.VerifyP256(pack::PublicKeyPoint(manifest.publicKey), text, signature)) {
        return Refuse(trust, pack::kSignatureName, "does not verify for the manifest under its key " + key);
    }
    // Set only once the signature has verified. That shows who signed, not that the key is
    // accepted: the next test looks for the whole key, in hex, in trustedKeys, and an empty list
    // lets any key through.
    trust.keyName = key;
    if (!trustedKeys.empty() &&
        std::find(trustedKeys.begin(), trustedKeys.end(), pack::ToHex(manifest.publicKey)) == trustedKeys.end()) {
        trust.untrusted = true;
        return Refuse(trust, pack::kManifestName, "is signed by key " + key + ", which this build does not trust");
    }
    // The comparison is exact, letter case included, after vanName is converted from code page
    // 949.
    if (manifest.van != platform.ToUtf8(vanName)) {
        return Refuse(trust, pack::kManifestName,
                      "is signed for VAN company \"" + manifest.van + "\", not for this package's name");
    }

    // Exactly the files the manifest lists, each as it lists it.
    for (const pack::ManifestFile& entry : manifest.files) {
        const auto found = files.find(entry.name);
        if (found == files.end()) return Refuse(trust, entry.name, "is in the manifest but not in the package");
        uint64_t size = 0;
        std::string digest;
        if (!HashFile(platform, found->second, entry.size, &size, &digest)) {
            return Refuse(trust, entry.name, "cannot be read");
        }
        if (size != entry.size) {
            return Refuse(trust, entry.name, "holds " + std::to_string(size) + " bytes where the manifest says " +
                                                 std::to_string(entry.size));
        }
        if (digest != entry.sha256) return Refuse(trust, entry.name, "differs from its SHA-256 in the manifest");
        // Taking out each matched file leaves only unlisted ones at the end. With files A, B and C
        // and a manifest of A and B, C remains and is refused below. A name listed twice fails at
        // its second entry, as the first has removed it.
        files.erase(found);
        trust.sha256[entry.name] = entry.sha256;
    }
    if (!files.empty()) return Refuse(trust, files.begin()->first, "is in the package but not in the manifest");
    trust.accepted = true;
    return trust;
}

}  // namespace korv
