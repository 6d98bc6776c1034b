#include "Sign.h"

#include <cstdio>
#include <cerrno>
#include <cstring>
#include <memory>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <vector>

#include "Manifest.h"
#include "System.h"

namespace korv {
namespace pack {

namespace {

// The file's SHA-256 and size, read in pieces with the platform's hash.
bool HashFile(const std::string& path, std::string* digest, uint64_t* size) {
    std::FILE* in = std::fopen(path.c_str(), "rb");
    if (!in) return false;
    std::unique_ptr<IHash> hash = sys::NewSha256();
    std::vector<char> buffer(64 * 1024);
    *size = 0;
    size_t n;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), in)) > 0) {
        hash->Update(buffer.data(), n);
        *size += n;
    }
    const bool ok = !std::ferror(in);
    std::fclose(in);
    *digest = hash->Finish();
    return ok && !digest->empty();
}

std::string Sha256(const std::string& bytes) {
    std::unique_ptr<IHash> hash = sys::NewSha256();
    hash->Update(bytes.data(), bytes.size());
    return hash->Finish();
}

}  // namespace

bool SignFiles(const std::string& keyPath, const std::string& van,
               const std::vector<std::pair<std::string, std::string>>& files, Signed* out, std::string* error) {
    std::FILE* in = std::fopen(keyPath.c_str(), "rb");
    if (!in) {
        *error = "cannot read the key " + keyPath + ": " + std::strerror(errno);
        return false;
    }
    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(PEM_read_PrivateKey(in, nullptr, nullptr, nullptr),
                                                       EVP_PKEY_free);
    std::fclose(in);
    char group[64] = "";
    size_t groupLength = 0;
    if (!key || !EVP_PKEY_is_a(key.get(), "EC") ||
        EVP_PKEY_get_group_name(key.get(), group, sizeof group, &groupLength) != 1 ||
        std::strcmp(group, "prime256v1") != 0) {
        *error = keyPath + " is not an ECDSA P-256 private key in PEM "
                           "(make one with: openssl ecparam -name prime256v1 -genkey -noout -out KEY.pem)";
        return false;
    }
    unsigned char* der = nullptr;
    const int derSize = i2d_PUBKEY(key.get(), &der);
    Manifest manifest;
    if (derSize > 0) manifest.publicKey.assign(reinterpret_cast<char*>(der), static_cast<size_t>(derSize));
    OPENSSL_free(der);
    manifest.van = van;
    for (const auto& [name, path] : files) {
        ManifestFile file{name, 0, ""};
        if (!HashFile(path, &file.sha256, &file.size)) {
            *error = "cannot read " + path + ": " + std::strerror(errno);
            return false;
        }
        manifest.files.push_back(file);
    }
    out->manifest = WriteManifest(manifest);
    // What the utility reads back must be what was written.
    Manifest check;
    const std::string why = ReadManifest(out->manifest, &check);
    if (!why.empty()) {
        *error = "cannot sign this package: " + why;
        return false;
    }

    EVP_MD_CTX* context = EVP_MD_CTX_new();
    size_t size = 0;
    bool ok = context && EVP_DigestSignInit(context, nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
              EVP_DigestSign(context, nullptr, &size, reinterpret_cast<const unsigned char*>(out->manifest.data()),
                             out->manifest.size()) == 1;
    if (ok) {
        out->signature.assign(size, '\0');
        ok = EVP_DigestSign(context, reinterpret_cast<unsigned char*>(&out->signature[0]), &size,
                            reinterpret_cast<const unsigned char*>(out->manifest.data()), out->manifest.size()) == 1;
        out->signature.resize(size);
    }
    EVP_MD_CTX_free(context);
    if (!ok) {
        *error = "cannot sign with " + keyPath;
        return false;
    }
    out->keyName = "SHA256:" + ToHex(Sha256(manifest.publicKey));
    return true;
}

}  // namespace pack
}  // namespace korv
