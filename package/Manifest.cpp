/*
 * Writes and reads the text that lists a package's files with their sizes and SHA-256 hashes, and
 * takes the raw point and the raw signature out of their DER forms. ReadManifest is strict about
 * order, digits and line ends, so that a given content has one accepted spelling, the one
 * WriteManifest produces. It returns the reason for a refusal and an empty text for success.
 * PublicKeyPoint and SignatureToRaw work the other way round: an empty result is the refusal.
 */
#include "Manifest.h"

#include <algorithm>

#include "Names.h"
#include "Payload.h"

namespace korv {
namespace pack {

const char kManifestName[] = "KORVSUMS.TXT";
const char kSignatureName[] = "KORVSUMS.SIG";

namespace {

// These heads are arrays, not pointers, because the reader takes sizeof less one as their length.
// The trailing blanks belong to them.
const char kVersionLine[] = "# korvpack manifest ";
const char kVanLine[] = "# van ";
const char kKeyLine[] = "# key ";
const char kSizeLine[] = "# size ";
const char kHashHead[] = "SHA256 (";
const char kHashTail[] = ") = ";
constexpr size_t kHashHex = 64;

// SubjectPublicKeyInfo of an id-ecPublicKey on prime256v1, up to its 65-byte point.
const unsigned char kP256KeyHead[] = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48,
                                      0xce, 0x3d, 0x02, 0x01, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                      0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00};
// The point is one marker byte and two coordinates of 32 bytes.
constexpr size_t kPointSize = 65;

// Searching backwards from position 0 can match only at the very start.
bool StartsWith(const std::string& text, const char* head) { return text.rfind(head, 0) == 0; }

// Lower-case hex only, so that one manifest has one spelling.
bool FromHex(const std::string& hex, std::string* bytes) {
    if (hex.size() % 2 != 0) return false;
    bytes->clear();
    for (size_t i = 0; i < hex.size(); i += 2) {
        int value = 0;
        for (size_t j = i; j < i + 2; ++j) {
            const char c = hex[j];
            int digit;
            if (c >= '0' && c <= '9') {
                digit = c - '0';
            } else if (c >= 'a' && c <= 'f') {
                digit = c - 'a' + 10;
            } else {
                return false;
            }
            // "a3" gives 10 * 16 + 3 = 163.
            value = value * 16 + digit;
        }
        bytes->push_back(static_cast<char>(value));
    }
    return true;
}

// A decimal without a leading zero, at most `limit`.
bool ReadCount(const std::string& text, uint64_t limit, uint64_t* value) {
    // Nineteen digits always fit 64 bits, so the sum cannot overflow before it meets the limit.
    // "0" passes and "007" does not.
    if (text.empty() || text.size() > 19 || (text[0] == '0' && text.size() > 1)) return false;
    *value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        *value = *value * 10 + static_cast<uint64_t>(c - '0');
    }
    return *value <= limit;
}

// A DER INTEGER at `*at` that is positive and fits 32 bytes, as 32 bytes.
bool ReadInteger(const std::string& der, size_t* at, std::string* out) {
    if (*at + 2 > der.size() || der[*at] != 0x02) return false;
    const size_t length = static_cast<unsigned char>(der[*at + 1]);
    *at += 2;
    // 33 bytes are 32 and a possible sign byte. The limit also turns away DER's long length forms,
    // whose first byte is 128 or more.
    if (length == 0 || length > 33 || *at + length > der.size()) return false;
    std::string value = der.substr(*at, length);
    *at += length;
    if (static_cast<unsigned char>(value[0]) & 0x80) return false;  // negative
    if (value[0] == 0) {
        // One zero byte only where the next would read as a sign.
        if (length == 1 || !(static_cast<unsigned char>(value[1]) & 0x80)) return false;
        value.erase(0, 1);
    }
    // A value of 33 bytes without a leading zero gets this far and stops here. Shorter ones are
    // padded on the left, so 31 bytes gain one zero byte.
    if (value.size() > 32) return false;
    *out = std::string(32 - value.size(), '\0') + value;
    return true;
}

}  // namespace

bool IsReservedName(const std::string& name) {
    const std::string folded = FoldCase(name);
    // Both sides are folded, so "korvsums.txt" is reserved as well.
    return folded == FoldCase(kManifestName) || folded == FoldCase(kSignatureName);
}

std::string ToHex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    // The bytes are taken as unsigned, since a negative char would give a negative index after the
    // shift.
    for (unsigned char c : bytes) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

std::string WriteManifest(Manifest manifest) {
    // Sorting by bytes gives the order ReadManifest demands. The manifest was passed by value, so
    // the caller's list keeps its own order.
    std::sort(manifest.files.begin(), manifest.files.end(),
              [](const ManifestFile& a, const ManifestFile& b) { return a.name < b.name; });
    std::string text = kVersionLine + std::to_string(kManifestVersion) + "\n";
    text += kVanLine + manifest.van + "\n";
    text += kKeyLine + ToHex(manifest.publicKey) + "\n";
    for (const ManifestFile& file : manifest.files) {
        text += kSizeLine + std::to_string(file.size) + " " + file.name + "\n";
        text += kHashHead + file.name + kHashTail + ToHex(file.sha256) + "\n";
    }
    return text;
}

std::string ReadManifest(const std::string& text, Manifest* manifest) {
    if (text.size() > kMaxManifestSize) return "the manifest is larger than 2 MiB";
    // After this test there is at least one line, and each search for a line end below finds one.
    if (text.empty() || text.back() != '\n') return "the manifest is cut short (its last line has no end)";
    if (text.find('\0') != std::string::npos || text.find('\r') != std::string::npos) {
        return "the manifest holds a NUL or carriage return byte";
    }
    std::vector<std::string> lines;
    for (size_t start = 0; start < text.size();) {
        const size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    auto at = [](size_t index, const std::string& why) {
        return "the manifest's line " + std::to_string(index + 1) + " " + why;
    };

    if (!StartsWith(lines[0], kVersionLine)) return "the manifest does not start with \"# korvpack manifest\"";
    const std::string version = lines[0].substr(sizeof kVersionLine - 1);
    // The text is compared, not a parsed number, so "01" or a trailing blank is refused too.
    if (version != std::to_string(kManifestVersion)) {
        return "the manifest is of format version \"" + Printable(version) + "\", which this build does not read";
    }
    if (lines.size() < 3 || !StartsWith(lines[1], kVanLine) || !StartsWith(lines[2], kKeyLine)) {
        return "the manifest does not name its VAN company and key on lines 2 and 3";
    }
    *manifest = Manifest();
    // From here on the caller's manifest is being filled, and a later refusal leaves it
    // incomplete.
    manifest->van = lines[1].substr(sizeof kVanLine - 1);
    // The company is held to the rules of an entry name, and to a single part without folders.
    if (manifest->van.empty() || manifest->van.find('/') != std::string::npos ||
        !CheckEntryName(manifest->van).empty()) {
        return at(1, "names no usable VAN company");
    }
    if (!FromHex(lines[2].substr(sizeof kKeyLine - 1), &manifest->publicKey) ||
        PublicKeyPoint(manifest->publicKey).empty()) {
        return at(2, "holds no P-256 public key");
    }

    // Three head lines are followed by pairs, so lines[i + 1] always exists below: 7 lines hold
    // two files, 8 are refused.
    if ((lines.size() - 3) % 2 != 0) return "the manifest is cut short (a size line without its hash line)";
    NameTable names;
    uint64_t total = 0;
    for (size_t i = 3; i < lines.size(); i += 2) {
        const std::string& sizeLine = lines[i];
        const std::string& hashLine = lines[i + 1];
        if (!StartsWith(sizeLine, kSizeLine)) return at(i, "is not \"# size <bytes> <name>\"");
        // The first blank after the count ends it, and later ones stay in the name: "# size 12 a
        // b.txt" gives 12 and "a b.txt".
        const size_t blank = sizeLine.find(' ', sizeof kSizeLine - 1);
        if (blank == std::string::npos) return at(i, "is not \"# size <bytes> <name>\"");
        ManifestFile file;
        const std::string count = sizeLine.substr(sizeof kSizeLine - 1, blank - (sizeof kSizeLine - 1));
        if (!ReadCount(count, Limits::kMaxEntrySize, &file.size)) return at(i, "holds no size of at most 1 GiB");
        file.name = sizeLine.substr(blank + 1);
        const std::string why = CheckEntryName(file.name);
        if (!why.empty()) return at(i, "names a file that " + why);
        if (file.name.back() == '/' || IsReservedName(file.name)) return at(i, "names a file a package cannot list");
        // The strict comparison catches a wrong order and an exact repeat at once; the name table
        // then looks for clashes between names that differ in their bytes.
        if (!manifest->files.empty() && !(manifest->files.back().name < file.name)) {
            return at(i, "names \"" + Printable(file.name) + "\" out of order or twice");
        }
        const std::string clash = names.Add(file.name, false);
        if (!clash.empty()) return at(i, "names \"" + Printable(file.name) + "\", which " + clash);
        // The expected head is built from the size line's name, so both lines must name the same
        // file.
        const std::string expected = kHashHead + file.name + kHashTail;
        // The length is tested first, so exactly 64 digits reach FromHex and the hash has 32
        // bytes.
        if (hashLine.size() != expected.size() + kHashHex || hashLine.compare(0, expected.size(), expected) != 0 ||
            !FromHex(hashLine.substr(expected.size()), &file.sha256)) {
            return at(i + 1, "is not \"SHA256 (" + Printable(file.name) + ") = <64 lower-case hex digits>\"");
        }
        total += file.size;
        if (total > Limits::kMaxTotalSize) return at(i, "brings the files past 2 GiB");
        if (manifest->files.size() >= Limits::kMaxEntries) return at(i, "lists more than 10000 files");
        manifest->files.push_back(file);
    }
    if (manifest->files.empty()) return "the manifest lists no file";
    return "";
}

std::string PublicKeyPoint(const std::string& publicKeyDer) {
    // The length is given explicitly, because the head ends in a zero byte.
    const std::string head(reinterpret_cast<const char*>(kP256KeyHead), sizeof kP256KeyHead);
    if (publicKeyDer.size() != head.size() + kPointSize || publicKeyDer.compare(0, head.size(), head) != 0 ||
        publicKeyDer[head.size()] != 0x04) {
        return "";
    }
    return publicKeyDer.substr(head.size());
}

std::string SignatureToRaw(const std::string& der) {
    // One length byte is enough: two integers of at most 2 + 33 bytes make 70, below the 128 where
    // the long form starts.
    if (der.size() < 2 || der[0] != 0x30 || static_cast<unsigned char>(der[1]) != der.size() - 2) return "";
    size_t at = 2;
    std::string r, s;
    // Reading must end exactly at the last byte, so nothing can follow the second integer. The
    // result is 32 + 32 = 64 bytes.
    if (!ReadInteger(der, &at, &r) || !ReadInteger(der, &at, &s) || at != der.size()) return "";
    return r + s;
}

}  // namespace pack
}  // namespace korv
