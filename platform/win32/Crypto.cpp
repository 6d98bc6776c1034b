// SHA-256 and ECDSA P-256 verification through the system's CNG (bcrypt).
#include <windows.h>

#include <bcrypt.h>

#include <algorithm>
#include <vector>

#include "System.h"

namespace korv {
namespace sys {

namespace {

// An NTSTATUS is negative for warnings and errors; success and informational codes are zero or
// above.
bool Ok(NTSTATUS status) { return status >= 0; }

// Serves one digest: any number of Update calls, then one Finish. The first failure clears m_ok,
// after which Update does nothing and Finish returns an empty string.
class Sha256 : public IHash {
public:
    Sha256() {
        DWORD objectSize = 0, got = 0;
        m_ok = Ok(BCryptOpenAlgorithmProvider(&m_algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0)) &&
               Ok(BCryptGetProperty(m_algorithm, BCRYPT_OBJECT_LENGTH, reinterpret_cast<PUCHAR>(&objectSize),
                                    sizeof objectSize, &got, 0));
        if (m_ok) {
            m_object.resize(objectSize);
            m_ok = Ok(BCryptCreateHash(m_algorithm, &m_hash, m_object.data(), objectSize, nullptr, 0, 0));
        }
    }
    ~Sha256() override {
        // The hash goes before its provider, and before m_object, which holds its state and is
        // freed only after this body has run.
        if (m_hash) BCryptDestroyHash(m_hash);
        if (m_algorithm) BCryptCloseAlgorithmProvider(m_algorithm, 0);
    }
    void Update(const void* data, size_t size) override {
        // BCryptHashData takes at most 4 GiB - 1 at a time.
        const auto* bytes = static_cast<const unsigned char*>(data);
        while (m_ok && size > 0) {
            // Pieces of 1 GiB at most: 2.5 GiB goes in as 1, 1 and 0.5.
            ULONG chunk = size > 0x40000000 ? 0x40000000 : static_cast<ULONG>(size);
            m_ok = Ok(BCryptHashData(m_hash, const_cast<PUCHAR>(bytes), chunk, 0));
            bytes += chunk;
            size -= chunk;
        }
    }
    // A failure inside CNG gives an empty digest, which matches none.
    std::string Finish() override {
        std::string digest(32, '\0');
        if (!m_ok || !Ok(BCryptFinishHash(m_hash, reinterpret_cast<PUCHAR>(&digest[0]), 32, 0))) {
            return std::string();
        }
        // The hash cannot be used again once finished, so a second Finish gives an empty digest.
        m_ok = false;
        return digest;
    }

private:
    BCRYPT_ALG_HANDLE m_algorithm = nullptr;
    BCRYPT_HASH_HANDLE m_hash = nullptr;
    std::vector<UCHAR> m_object;
    bool m_ok;
};

}  // namespace

std::unique_ptr<IHash> NewSha256() { return std::make_unique<Sha256>(); }

bool VerifyP256(const std::string& point, const std::string& message, const std::string& signature) {
    // The point is uncompressed: the byte 04, then x and y of 32 bytes each, 65 in all. The
    // signature is the bare r and s, 32 bytes each, without a DER wrapping.
    if (point.size() != 65 || point[0] != 0x04 || signature.size() != 64) return false;
    Sha256 hash;
    hash.Update(message.data(), message.size());
    std::string digest = hash.Finish();
    if (digest.size() != 32) return false;

    // The key blob: its header, then x and y.
    std::vector<UCHAR> blob(sizeof(BCRYPT_ECCKEY_BLOB) + 64);
    auto* header = reinterpret_cast<BCRYPT_ECCKEY_BLOB*>(blob.data());
    header->dwMagic = BCRYPT_ECDSA_PUBLIC_P256_MAGIC;
    header->cbKey = 32;
    // Leaving out the leading 04 gives 64 bytes, exactly the room after the header.
    std::copy(point.begin() + 1, point.end(), blob.begin() + sizeof(BCRYPT_ECCKEY_BLOB));

    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_KEY_HANDLE key = nullptr;
    std::string sig = signature;
    // The chain stops at the first failure, and the handles start null, so the clean-up below
    // closes only what was opened. The signature check must return exactly 0: an informational
    // status, which Ok would accept, does not count as valid.
    bool valid = Ok(BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_ECDSA_P256_ALGORITHM, nullptr, 0)) &&
                 Ok(BCryptImportKeyPair(algorithm, nullptr, BCRYPT_ECCPUBLIC_BLOB, &key, blob.data(),
                                        static_cast<ULONG>(blob.size()), 0)) &&
                 BCryptVerifySignature(key, nullptr, reinterpret_cast<PUCHAR>(&digest[0]), 32,
                                       reinterpret_cast<PUCHAR>(&sig[0]), 64, 0) == 0;
    if (key) BCryptDestroyKey(key);
    if (algorithm) BCryptCloseAlgorithmProvider(algorithm, 0);
    return valid;
}

}  // namespace sys
}  // namespace korv
