#include "Sign.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>
#include <unistd.h>
#include <vector>

#include "Manifest.h"
#include "Stop.h"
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
    while (!Stopped() && (n = std::fread(buffer.data(), 1, buffer.size(), in)) > 0) {
        hash->Update(buffer.data(), n);
        *size += n;
    }
    const bool ok = !std::ferror(in) && !Stopped();
    std::fclose(in);
    *digest = hash->Finish();
    return ok && !digest->empty();
}

// The setting that names where the passphrase of an encrypted signing key comes from,
// in the forms of OpenSSL's -passin: env:VAR, file:PATH, fd:N or stdin. Never the
// passphrase itself, which would then show in the environment of every child.
const char kPassphraseSetting[] = "KORV_MANIFEST_KEY_PASS";

struct PassphraseSource {
    std::string keyPath;
    std::string setting;  // where it was read from, for the messages
    bool asked = false;   // the key is encrypted: libcrypto asked for its passphrase
    std::string error;    // why no passphrase could be given
};

// The first line of what `fd` holds, without its line end. A source that keeps us
// waiting (a terminal, a pipe nobody writes to) is looked at every tenth of a second,
// so that a stop ends the wait: a signal that came just before a blocking read would not.
bool ReadLine(int fd, std::string* line) {
    for (;;) {
        if (Stopped()) {
            errno = EINTR;
            return false;
        }
        struct pollfd ready = {fd, POLLIN, 0};
        const int polled = poll(&ready, 1, 100);
        if (polled < 0 && errno != EINTR) return false;
        if (polled <= 0) continue;
        char c;
        const ssize_t n = read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0 || c == '\n') break;
        line->push_back(c);
    }
    if (!line->empty() && line->back() == '\r') line->pop_back();
    return true;
}

// Reads the passphrase from the source the setting names; empty `error` when it could.
std::string ReadPassphrase(const std::string& setting, std::string* passphrase) {
    const std::string usage = std::string(kPassphraseSetting) + " must name the passphrase's source: env:VAR, "
                              "file:PATH, fd:N or stdin";
    if (setting.compare(0, 4, "env:") == 0) {
        const char* value = std::getenv(setting.c_str() + 4);
        if (!value) return kPassphraseSetting + std::string(": the variable ") + (setting.c_str() + 4) + " is not set";
        *passphrase = value;
        return "";
    }
    int fd = -1;
    bool own = false;
    if (setting.compare(0, 5, "file:") == 0) {
        fd = open(setting.c_str() + 5, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            return kPassphraseSetting + std::string(": cannot read ") + (setting.c_str() + 5) + ": " +
                   std::strerror(errno);
        }
        own = true;
    } else if (setting.compare(0, 3, "fd:") == 0 && setting.size() > 3 &&
               setting.find_first_not_of("0123456789", 3) == std::string::npos && setting.size() < 12) {
        fd = std::atoi(setting.c_str() + 3);
    } else if (setting == "stdin") {
        fd = 0;
    } else {
        return usage;
    }
    const bool ok = ReadLine(fd, passphrase);
    const int readError = errno;
    if (own) close(fd);
    if (!ok) return kPassphraseSetting + std::string(": cannot read the passphrase: ") + std::strerror(readError);
    return "";
}

// libcrypto's passphrase callback: called only for an encrypted key.
int GivePassphrase(char* buffer, int size, int writing, void* data) {
    PassphraseSource& source = *static_cast<PassphraseSource*>(data);
    source.asked = true;
    const char* setting = std::getenv(kPassphraseSetting);
    if (!setting || !*setting) {
        // OpenSSL's own prompt, where a terminal can answer it.
        if (isatty(0)) return PEM_def_callback(buffer, size, writing, nullptr);
        source.error = source.keyPath + " is encrypted: give its passphrase's source in " + kPassphraseSetting +
                       " (env:VAR, file:PATH, fd:N or stdin)";
        return -1;
    }
    source.setting = setting;
    std::string passphrase;
    source.error = ReadPassphrase(setting, &passphrase);
    int length = -1;
    if (source.error.empty() && passphrase.size() >= static_cast<size_t>(size)) {
        source.error = kPassphraseSetting + std::string(": the passphrase is longer than ") +
                       std::to_string(size - 1) + " bytes";
    } else if (source.error.empty()) {
        length = static_cast<int>(passphrase.size());
        std::memcpy(buffer, passphrase.data(), passphrase.size());
    }
    OPENSSL_cleanse(&passphrase[0], passphrase.size());
    return length;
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
    // An encrypted key is decrypted by libcrypto's own reader, with the passphrase from
    // the source the setting names, else from OpenSSL's prompt on a terminal.
    PassphraseSource source;
    source.keyPath = keyPath;
    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(PEM_read_PrivateKey(in, nullptr, GivePassphrase, &source),
                                                       EVP_PKEY_free);
    std::fclose(in);
    if (!key && !source.error.empty()) {
        *error = source.error;
        return false;
    }
    if (!key && source.asked) {
        *error = "cannot decrypt the key " + keyPath + " with the passphrase from " +
                 (source.setting.empty() ? std::string("the terminal") : kPassphraseSetting);
        return false;
    }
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
