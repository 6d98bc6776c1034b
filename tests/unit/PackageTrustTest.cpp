// Signed packages: the manifest format, and every way a signed package can be wrong.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <functional>

#include "Fixture.h"
#include "Manifest.h"
#include "PackageTrust.h"

namespace korv {
namespace {

// The folder the utility unpacks into as well: the last test changes files here in the middle of a
// run.
const char kFolder[] = "C:\\KVtemp\\SetFile";

// A P-256 key pair made for this run.
struct Key {
    Key() : pkey(EVP_EC_gen("P-256")) {
        unsigned char* der = nullptr;
        // Given a null pointer, i2d_PUBKEY allocates the buffer itself, and the caller must
        // release it with OPENSSL_free once the bytes are copied.
        int size = i2d_PUBKEY(pkey, &der);
        publicDer.assign(reinterpret_cast<char*>(der), static_cast<size_t>(size));
        OPENSSL_free(der);
    }
    // The key owns pkey, so a Key must not be copied: both destructors would free the same
    // pointer.
    ~Key() { EVP_PKEY_free(pkey); }
    // Signs the SHA-256 of the message. The first EVP_DigestSign call has no buffer and asks for
    // the largest possible size; the second writes the signature and sets the size used. A DER
    // signature by an elliptic-curve key varies in length, so without the resize zero bytes could
    // trail it.
    std::string Sign(const std::string& message) const {
        EVP_MD_CTX* context = EVP_MD_CTX_new();
        size_t size = 0;
        EVP_DigestSignInit(context, nullptr, EVP_sha256(), nullptr, pkey);
        const auto* bytes = reinterpret_cast<const unsigned char*>(message.data());
        EVP_DigestSign(context, nullptr, &size, bytes, message.size());
        std::string signature(size, '\0');
        EVP_DigestSign(context, reinterpret_cast<unsigned char*>(&signature[0]), &size, bytes, message.size());
        signature.resize(size);
        EVP_MD_CTX_free(context);
        return signature;
    }
    std::string Hex() const { return pack::ToHex(publicDer); }
    EVP_PKEY* pkey;
    std::string publicDer;
};

// Gives the 32 raw bytes, not hex. The length is passed because a digest may contain zero bytes.
std::string Sha256(const std::string& bytes) {
    unsigned char digest[32];
    EVP_Digest(bytes.data(), bytes.size(), digest, nullptr, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<char*>(digest), 32);
}

// Made on first use and kept for the whole run, so the packages signed and the keys trusted in
// different tests belong together.
const Key& Signer() {
    static Key key;
    return key;
}

// A package's unpacked files with their manifest and signature, ready to be spoilt.
struct SignedPackage {
    // The added file lies in a subfolder, so that names with a slash are covered too.
    SignedPackage() : files(FullPackage("NICE")) {
        files["sub/notes.txt"] = "notes";
        Remake();
    }
    // The manifest of `files` as they are now, signed by the signer.
    void Remake() {
        pack::Manifest manifest;
        manifest.van = "NICE";
        manifest.publicKey = Signer().publicDer;
        for (const auto& [name, bytes] : files) manifest.files.push_back({name, bytes.size(), Sha256(bytes)});
        text = pack::WriteManifest(manifest);
        // The signature must come last, as it covers the finished text.
        Resign(Signer());
    }
    // Signs the text as it stands. An edit to `text` made after this leaves the signature stale,
    // which some of the cases below want.
    void Resign(const Key& key) { signature = key.Sign(text); }
    // `text` edited and signed again by the signer, as a careless or hostile signer might.
    void Rewrite(const std::string& from, const std::string& to) {
        // Replaces the first occurrence only. `from` must be in the text: otherwise find gives
        // npos and replace throws std::out_of_range.
        text.replace(text.find(from), from.size(), to);
        Resign(Signer());
    }
    void PutInto(fake::Platform& machine) const {
        for (const auto& [name, bytes] : files) {
            std::string path = std::string(kFolder) + "\\" + name;
            // The manifest's names use "/", while the paths on the PC use "\".
            std::replace(path.begin(), path.end(), '/', '\\');
            machine.PutLocal(path, bytes);
        }
        // The manifest and its signature are kept out of `files`, so the manifest does not list
        // them.
        if (withManifest) machine.PutLocal(std::string(kFolder) + "\\KORVSUMS.TXT", text);
        if (withSignature) machine.PutLocal(std::string(kFolder) + "\\KORVSUMS.SIG", signature);
    }
    std::map<std::string, std::string> files;
    std::string text, signature;
    bool withManifest = true, withSignature = true;
};

TEST(Manifest, RoundTripKeepsEveryFileInNameOrder) {
    pack::Manifest manifest;
    manifest.van = "SMARTRO";
    manifest.publicKey = Signer().publicDer;
    // Given out of order on purpose: by byte value "R" comes before "d" and "d" before "v", so
    // vxworks.z must move from first to last.
    manifest.files = {{"vxworks.z", 3, Sha256("abc")},
                      {"doc/한글.txt", 0, Sha256("")},
                      {"REVISION.TXT", 5, Sha256("R0411")}};
    const std::string text = pack::WriteManifest(manifest);
    // The first line with its line end takes 22 characters, so a search from 30 lands in the
    // second and finds the end of that one, at 35. Exactly two lines are compared.
    EXPECT_EQ(text.substr(0, text.find('\n', 30) + 1), "# korvpack manifest 1\n# van SMARTRO\n");
    EXPECT_NE(text.find("# size 3 vxworks.z\nSHA256 (vxworks.z) = "
                        "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\n"),
              std::string::npos);

    pack::Manifest read;
    ASSERT_EQ(pack::ReadManifest(text, &read), "");
    EXPECT_EQ(read.van, "SMARTRO");
    EXPECT_EQ(read.publicKey, Signer().publicDer);
    ASSERT_EQ(read.files.size(), 3u);
    EXPECT_EQ(read.files[0].name, "REVISION.TXT");
    EXPECT_EQ(read.files[1].name, "doc/한글.txt");
    EXPECT_EQ(read.files[2].size, 3u);
    EXPECT_EQ(read.files[2].sha256, Sha256("abc"));
    EXPECT_EQ(pack::WriteManifest(read), text);
}

TEST(PackageTrust, SignedPackageMatchingItsManifestIsAcceptedAndNamesItsKey) {
    for (bool withKeys : {true, false}) {
        fake::Log log;
        fake::Platform machine(log);
        SignedPackage().PutInto(machine);
        std::vector<std::string> keys;
        // The signer stands second, behind a key that signed nothing: a match anywhere in the list
        // must do.
        if (withKeys) keys = {Key().Hex(), Signer().Hex()};
        PackageTrust trust = CheckPackageTrust(machine, kFolder, "NICE", keys);
        EXPECT_TRUE(trust.accepted) << trust.file << ": " << trust.reason;
        EXPECT_TRUE(trust.isSigned);
        // The name is the hash of the public key's DER bytes, the same whether or not keys are
        // given.
        EXPECT_EQ(trust.keyName, "SHA256:" + pack::ToHex(Sha256(Signer().publicDer)));
    }
}

TEST(PackageTrust, UnsignedPackageIsTakenOnlyWithoutKeys) {
    fake::Log log;
    fake::Platform machine(log);
    SignedPackage package;
    package.withManifest = package.withSignature = false;
    package.PutInto(machine);
    EXPECT_TRUE(CheckPackageTrust(machine, kFolder, "NICE", {}).accepted);
    PackageTrust trust = CheckPackageTrust(machine, kFolder, "NICE", {Signer().Hex()});
    EXPECT_FALSE(trust.accepted);
    EXPECT_FALSE(trust.isSigned);
    EXPECT_EQ(trust.reason, "the package is not signed");
}

// Each is refused whether or not the build trusts keys: a package that carries a
// manifest is held to it.
TEST(PackageTrust, EveryWayASignedPackageCanBeWrongIsRefused) {
    // Declared before the table because its lambdas hold a reference to it.
    const Key other;
    struct Case {
        const char* what;
        std::function<void(SignedPackage&)> spoil;
        std::string van;
        std::string file;     // the file the refusal names
        std::string reason;   // a part of the reason
        bool onlyWithKeys;
    };
    // Each row names the file blamed and a part of the reason, so a refusal on other grounds fails
    // too. A spoilt manifest is signed again where the signature must not be the reason. The
    // truncated and the oversized one are not, yet KORVSUMS.TXT is blamed: their form is judged
    // before the signature.
    const std::vector<Case> cases = {
        {"bad signature", [](SignedPackage& p) { p.signature[p.signature.size() - 3] ^= 1; }, "NICE",
         "KORVSUMS.SIG", "does not verify", false},
        {"signature not DER", [](SignedPackage& p) { p.signature = "garbage"; }, "NICE", "KORVSUMS.SIG", "not a DER", false},
        {"manifest edited after signing", [](SignedPackage& p) { p.text.replace(p.text.find("NICE"), 4, "NICF"); },
         "NICE", "KORVSUMS.SIG", "does not verify", false},
        {"other key", [&](SignedPackage& p) {
             p.Rewrite(Signer().Hex(), other.Hex());
             // Rewrite signed with the signer's key, so the key now named must sign once more. The
             // package then agrees with itself, and just the list of trusted keys can refuse it;
             // hence no run without keys.
             p.Resign(other);
         }, "NICE", "KORVSUMS.TXT", "does not trust", true},
        {"signed by another key than it names", [&](SignedPackage& p) { p.Resign(other); }, "NICE", "KORVSUMS.SIG",
         "does not verify", false},
        {"file missing", [](SignedPackage& p) { p.files.erase("dll.reg"); }, "NICE", "dll.reg", "not in the package", false},
        {"file extra", [](SignedPackage& p) { p.files["sub/extra.reg"] = "x"; }, "NICE", "sub/extra.reg",
         "not in the manifest", false},
        {"file changed", [](SignedPackage& p) { p.files["config.reg"] = "cfh"; }, "NICE", "config.reg", "SHA-256", false},
        {"file grown", [](SignedPackage& p) { p.files["vxworks.z"] += "!"; }, "NICE", "vxworks.z", "100004 bytes", false},
        {"package renamed", [](SignedPackage&) {}, "KICC", "KORVSUMS.TXT", "VAN company \"NICE\"", false},
        {"package renamed in letter case", [](SignedPackage&) {}, "nice", "KORVSUMS.TXT", "VAN company", false},
        {"manifest truncated", [](SignedPackage& p) { p.text.resize(p.text.size() - 10); }, "NICE", "KORVSUMS.TXT",
         "cut short", false},
        {"manifest without its last hash line", [](SignedPackage& p) {
             // The search starts before the final line end and finds the one ahead of the last
             // line. Cutting there drops the last hash but keeps its size line.
             p.text.resize(p.text.rfind('\n', p.text.size() - 2) + 1);
             p.Resign(Signer());
         }, "NICE", "KORVSUMS.TXT", "cut short", false},
        {"manifest oversized", [](SignedPackage& p) { p.text += std::string(pack::kMaxManifestSize, '#'); }, "NICE",
         "KORVSUMS.TXT", "larger than", false},
        {"unknown format version", [](SignedPackage& p) { p.Rewrite("manifest 1\n", "manifest 2\n"); }, "NICE",
         "KORVSUMS.TXT", "format version \"2\"", false},
        {"name listed twice", [](SignedPackage& p) {
             const size_t at = p.text.find("# size 3 dll.reg");
             // The inner find gives the end of the size line and the outer one the end of the hash
             // line, so `pair` is both lines of dll.reg with their line ends.
             const std::string pair = p.text.substr(at, p.text.find('\n', p.text.find('\n', at) + 1) + 1 - at);
             p.Rewrite(pair, pair + pair);
         }, "NICE", "KORVSUMS.TXT", "twice", false},
        {"name climbing out", [](SignedPackage& p) {
             // The ") =" steers this to the hash line, as the size line with the same name comes
             // first. Both are changed so that they still agree with each other.
             p.Rewrite("sub/notes.txt) =", "../notes.txt) =");
             p.Rewrite("# size 5 sub/notes.txt", "# size 5 ../notes.txt");
         }, "NICE", "KORVSUMS.TXT", "climbs out", false},
        {"upper-case hex", [](SignedPackage& p) {
             const size_t at = p.text.find(") = ") + 4;
             std::string line = p.text.substr(at, 64);
             // std::toupper is undefined for negative values other than EOF, hence the cast to
             // unsigned char.
             for (char& c : line) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             p.Rewrite(p.text.substr(at, 64), line);
         }, "NICE", "KORVSUMS.TXT", "lower-case hex", false},
        {"manifest without signature", [](SignedPackage& p) { p.withSignature = false; }, "NICE", "KORVSUMS.SIG",
         "missing", false},
        {"signature without manifest", [](SignedPackage& p) { p.withManifest = false; }, "NICE", "KORVSUMS.TXT",
         "missing", false},
    };
    for (const Case& c : cases) {
        for (bool withKeys : {true, false}) {
            if (c.onlyWithKeys && !withKeys) continue;
            fake::Log log;
            fake::Platform machine(log);
            SignedPackage package;
            // The package is spoilt before it is written, so the folder holds the spoilt state
            // from the start.
            c.spoil(package);
            package.PutInto(machine);
            std::vector<std::string> keys;
            if (withKeys) keys = {Signer().Hex()};
            PackageTrust trust = CheckPackageTrust(machine, kFolder, c.van, keys);
            EXPECT_FALSE(trust.accepted) << c.what;
            EXPECT_EQ(trust.file, c.file) << c.what << ": " << trust.reason;
            EXPECT_NE(trust.reason.find(c.reason), std::string::npos) << c.what << ": " << trust.reason;
        }
    }
}

// The utility stops at message 2, before the prompt, with the modem untouched.
TEST(PackageTrust, TamperedSignedPackageStopsTheUpdateBeforeThePrompt) {
    UpdateRun run;
    SignedPackage package;
    package.files["vxworks.z"][5] ^= 1;
    run.machine.package = package.files;
    run.machine.package["KORVSUMS.TXT"] = package.text;
    run.machine.package["KORVSUMS.SIG"] = package.signature;
    run.PressOk();
    // The tampered image was altered after signing, so its hash no longer matches the manifest,
    // and the utility reports this as a failed extraction.
    EXPECT_EQ(run.Messages(), std::vector<int>{IDS_EXTRACT_FAILED});
    EXPECT_EQ(run.view.boxes.size(), 1u) << "no prompt";
    EXPECT_FALSE(run.Logged("put") || run.Logged("dele"));
    EXPECT_EQ(run.machine.modem.files["vxworks.z"], "old image");
}

// What goes to the modem is what was proven before the first removal: a signed package's
// file changed at the prompt stops the update with nothing on the modem removed or written,
// and a file changed once the removals are under way never reaches the modem, signed or not.
TEST(PackageTrust, OnlyFilesProvenBeforeTheFirstRemovalReachTheModem) {
    struct Case {
        const char* what;
        bool isSigned;
        bool afterProof;  // changed when the first removal is sent, else while the prompt is up
        const char* file;
        const char* bytes;
        int message;
    };
    // The page added at the prompt does not stop the update, because nothing listed has changed,
    // but it must not be sent. Changes after the proof come too late to matter: the run ends well,
    // and the modem must hold the bytes from before.
    const Case cases[] = {
        {"image changed at the prompt", true, false, "vxworks.z", "other image", IDS_CHANGE_FAILED},
        {"config changed at the prompt", true, false, "config.reg", "KICC", IDS_CHANGE_FAILED},
        {"page not in the manifest added at the prompt", true, false, "korv.hkv", "planted page", IDS_UPDATE_DONE},
        {"nothing changed", true, false, nullptr, nullptr, IDS_UPDATE_DONE},
        {"image changed after the proof", true, true, "vxworks.z", "other image", IDS_UPDATE_DONE},
        {"config changed after the proof", true, true, "config.reg", "KICC", IDS_UPDATE_DONE},
        {"unsigned: image changed after the proof", false, true, "vxworks.z", "other image", IDS_UPDATE_DONE},
        {"unsigned: page changed after the proof", false, true, "system.hkv", "planted page", IDS_UPDATE_DONE},
    };
    const std::string folder = std::string(kFolder) + "\\";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UpdateRun run;
        SignedPackage package;
        package.files.erase("korv.hkv");
        package.Remake();
        run.machine.package = package.files;
        // An unsigned package carries neither file, so there is no manifest to hold it to.
        if (c.isSigned) {
            run.machine.package["KORVSUMS.TXT"] = package.text;
            run.machine.package["KORVSUMS.SIG"] = package.signature;
        }
        auto change = [&] {
            if (c.file) run.machine.PutLocal(folder + c.file, c.bytes);
        };
        if (c.afterProof) {
            run.machine.onFtp = [&](const std::string& line) {
                // This is the first removal a run sends, so the proof is over when the file
                // changes. A different first removal would leave these cases without a change.
                if (line == "dele config.reg.bak") change();
            };
        } else {
            run.view.onPrompt = change;
        }
        const auto before = run.machine.modem.files;
        run.PressOk();
        EXPECT_EQ(run.Messages(), std::vector<int>{c.message});
        if (c.message == IDS_CHANGE_FAILED) {
            EXPECT_EQ(run.view.boxes.back().progressAt, 2);
            EXPECT_FALSE(run.Logged("dele") || run.Logged("put"));
            // The whole set of files is compared, which also catches a change that left no "put"
            // or "dele" in the log.
            EXPECT_EQ(run.machine.modem.files, before);
            continue;
        }
        EXPECT_EQ(run.Logged("put c:\\KVtemp\\SetFile\\korv.hkv"), false) << "not in the package it was proven with";
        // The folder may hold other bytes by now; the comparison is with the package as it was
        // made, so a file read again from disk after the proof would fail here.
        EXPECT_EQ(run.machine.modem.files["vxworks.z"], package.files["vxworks.z"]);
        EXPECT_EQ(run.machine.modem.files["config.reg"], package.files["config.reg"]);
        EXPECT_EQ(run.machine.modem.files["\\doc\\system.hkv"], package.files["system.hkv"]);
    }
}

}  // namespace
}  // namespace korv
