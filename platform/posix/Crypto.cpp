// SHA-256 and ECDSA P-256 verification through OpenSSL's libcrypto (EVP).
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "System.h"

namespace korv {
namespace sys {

namespace {

// m_ok latches the first failure, so later Update calls skip hashing and Finish still reports it.
// Nothing starts the context again, so each object serves one message.
class Sha256 : public IHash {
public:
    Sha256() : m_context(EVP_MD_CTX_new()) {
        m_ok = m_context && EVP_DigestInit_ex(m_context, EVP_sha256(), nullptr) == 1;
    }
    ~Sha256() override { EVP_MD_CTX_free(m_context); }
    void Update(const void* data, size_t size) override {
        m_ok = m_ok && EVP_DigestUpdate(m_context, data, size) == 1;
    }
    // A failure inside libcrypto gives an empty digest, which matches none.
    std::string Finish() override {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int size = 0;
        // On success the result is 32 raw bytes, not hex text.
        if (!m_ok || EVP_DigestFinal_ex(m_context, digest, &size) != 1) return std::string();
        return std::string(reinterpret_cast<char*>(digest), size);
    }

private:
    EVP_MD_CTX* m_context;
    bool m_ok;
};

// The public key of a P-256 point; null when the point is not on the curve.
EVP_PKEY* PublicKey(const std::string& point) {
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    if (!context) return nullptr;
    char group[] = "prime256v1";
    std::string octets = point;
    // These entries hold pointers, not copies, so group and octets must live until
    // EVP_PKEY_fromdata returns.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, &octets[0], octets.size()),
        OSSL_PARAM_construct_end()};
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_fromdata_init(context) != 1 ||
        EVP_PKEY_fromdata(context, &key, EVP_PKEY_PUBLIC_KEY, params) != 1) {
        key = nullptr;
    }
    EVP_PKEY_CTX_free(context);
    return key;
}

// r then s as the DER structure libcrypto verifies.
std::string DerSignature(const std::string& raw) {
    ECDSA_SIG* sig = ECDSA_SIG_new();
    const auto* bytes = reinterpret_cast<const unsigned char*>(raw.data());
    // Both reads need 64 bytes, which VerifyP256 checks first. DER stores each big-endian half as
    // a signed integer, so the size varies: two halves with their top bit set take 33 bytes plus a
    // 2-byte header each, 72 with the outer header.
    BIGNUM* r = BN_bin2bn(bytes, 32, nullptr);
    BIGNUM* s = BN_bin2bn(bytes + 32, 32, nullptr);
    std::string der;
    if (sig && r && s && ECDSA_SIG_set0(sig, r, s) == 1) {
        // Clearing them turns the BN_free calls below into no-ops; otherwise both numbers would be
        // freed twice.
        r = s = nullptr;  // the signature owns them now
        // A null pointer makes i2d_ECDSA_SIG allocate the buffer, which must then be freed here.
        unsigned char* out = nullptr;
        int size = i2d_ECDSA_SIG(sig, &out);
        if (size > 0) der.assign(reinterpret_cast<char*>(out), static_cast<size_t>(size));
        OPENSSL_free(out);
    }
    BN_free(r);
    BN_free(s);
    ECDSA_SIG_free(sig);
    return der;
}

}  // namespace

std::unique_ptr<IHash> NewSha256() { return std::make_unique<Sha256>(); }

bool VerifyP256(const std::string& point, const std::string& message, const std::string& signature) {
    // 65 bytes are a form byte and two 32-byte coordinates; 64 are r and s.
    if (point.size() != 65 || signature.size() != 64) return false;
    const std::string der = DerSignature(signature);
    EVP_PKEY* key = PublicKey(point);
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    // EVP_DigestVerify hashes the message itself and may return a negative error, so only exactly
    // 1 counts as valid. The && chain stops at the first null or failure, and the free calls below
    // accept null.
    bool valid = !der.empty() && key && context &&
                 EVP_DigestVerifyInit(context, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                 EVP_DigestVerify(context, reinterpret_cast<const unsigned char*>(der.data()), der.size(),
                                  reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
    EVP_MD_CTX_free(context);
    EVP_PKEY_free(key);
    return valid;
}

}  // namespace sys
}  // namespace korv
