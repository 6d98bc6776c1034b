/*
 * Decides whether the names in a package may be unpacked. CheckEntryName judges one name by
 * itself, first over its bytes and then part by part between slashes, and returns the reason for a
 * refusal or an empty string. NameTable judges names against each other: Add folds a name's case
 * and has Claim enter its folders, then the name itself, into one map. A name goes through
 * CheckEntryName before Add, and reaches Add without a trailing slash. Validation and case folding
 * share one UTF-8 decoder.
 */
#include "Names.h"

#include <cstdint>
#include <vector>

#include "CaseFold.h"
#include "Payload.h"

namespace korv {
namespace pack {

namespace {

// The next code point of UTF-8 `text` at `i`, or -1 when the bytes there are no UTF-8.
int32_t NextCodePoint(const std::string& text, size_t* i) {
    // `*i` must lie inside `text`. It moves only on success, so a caller that gets -1 still stands
    // on the byte that failed.
    const size_t n = text.size();
    const unsigned char c = static_cast<unsigned char>(text[*i]);
    size_t extra;
    uint32_t code;
    if (c < 0x80) {
        ++*i;
        return c;
    } else if (c >= 0xc2 && c <= 0xdf) {
        extra = 1;
        code = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
        extra = 2;
        code = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
        extra = 3;
        code = c & 0x07;
    } else {
        // Bytes 80 to bf only continue a character, c0 and c1 could only spell ASCII in two bytes,
        // and f5 and above would pass U+10FFFF.
        return -1;
    }
    if (*i + extra >= n) return -1;
    for (size_t k = 1; k <= extra; ++k) {
        const unsigned char cc = static_cast<unsigned char>(text[*i + k]);
        if ((cc & 0xc0) != 0x80) return -1;
        code = code << 6 | (cc & 0x3f);
    }
    // Refuses overlong forms, surrogates and codes above U+10FFFF, so each character has one
    // spelling. The bytes e0 80 af, for example, would decode to 2f, a '/' that a search of the
    // bytes for slashes does not see.
    if ((extra == 2 && (code < 0x800 || (code >= 0xd800 && code <= 0xdfff))) ||
        (extra == 3 && (code < 0x10000 || code > 0x10ffff))) {
        return -1;
    }
    *i += extra + 1;
    return static_cast<int32_t>(code);
}

bool ValidUtf8(const std::string& text) {
    for (size_t i = 0; i < text.size();) {
        if (NextCodePoint(text, &i) < 0) return false;
    }
    return true;
}

void AppendUtf8(std::string* out, uint32_t code) {
    if (code < 0x80) {
        *out += static_cast<char>(code);
    } else if (code < 0x800) {
        *out += static_cast<char>(0xc0 | code >> 6);
        *out += static_cast<char>(0x80 | (code & 0x3f));
    } else if (code < 0x10000) {
        *out += static_cast<char>(0xe0 | code >> 12);
        *out += static_cast<char>(0x80 | (code >> 6 & 0x3f));
        *out += static_cast<char>(0x80 | (code & 0x3f));
    } else {
        *out += static_cast<char>(0xf0 | code >> 18);
        *out += static_cast<char>(0x80 | (code >> 12 & 0x3f));
        *out += static_cast<char>(0x80 | (code >> 6 & 0x3f));
        *out += static_cast<char>(0x80 | (code & 0x3f));
    }
}

// Names Windows keeps for devices, whatever extension follows.
bool IsDeviceName(std::string part) {
    // The first dot counts, not the last, and blanks before it go too: "con .tar.gz" becomes "con
    // ", then "con", and matches as "CON".
    part = part.substr(0, part.find('.'));
    while (!part.empty() && part.back() == ' ') part.pop_back();
    for (char& c : part) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    static const char* const kDevices[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    for (const char* device : kDevices) {
        if (part == device) return true;
    }
    // Exactly four characters with a digit from 1 to 9: "COM1" matches, "COM10" and "COM0" do not.
    return part.size() == 4 && (part.compare(0, 3, "COM") == 0 || part.compare(0, 3, "LPT") == 0) &&
           part[3] >= '1' && part[3] <= '9';
}

}  // namespace

std::string Printable(const std::string& name) {
    std::string out;
    for (char c : name.substr(0, 200)) {
        out += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '?' : c;
    }
    return out;
}

std::string FoldCase(const std::string& name) {
    std::string out;
    for (size_t i = 0; i < name.size();) {
        const size_t start = i;
        const int32_t code = NextCodePoint(name, &i);
        // A byte that does not decode is copied as it is and stepped over alone. NextCodePoint
        // left `i` in place, so without this step the loop would not end.
        if (code < 0) {
            out += name[start];
            i = start + 1;
        } else {
            AppendUtf8(&out, FoldCodePoint(static_cast<uint32_t>(code)));
        }
    }
    return out;
}

std::string CheckEntryName(const std::string& name) {
    if (name.empty()) return "has an empty name";
    if (name.size() > Limits::kMaxNameLength) return "has a name longer than 1024 bytes";
    if (name[0] == '/') return "has an absolute path";
    // These are all ASCII, and bytes of longer UTF-8 characters are 80 or above, so the scan
    // cannot mistake part of a character for one of them.
    for (char c : name) {
        if (c == '\\') return "has a backslash in its name";
        if (c == ':') return "names a drive or a stream (':')";
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return "has a control character in its name";
    }
    if (!ValidUtf8(name)) return "has a name that is not UTF-8";
    // Takes off one slash only: "a//" becomes "a/", whose last part is empty and is refused below.
    const std::string path = name.back() == '/' ? name.substr(0, name.size() - 1) : name;
    size_t start = 0;
    for (;;) {
        const size_t slash = path.find('/', start);
        const std::string part = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (part.empty()) return "has an empty folder name in its path";
        if (part == "..") return "climbs out of the target folder ('..')";
        // Windows drops trailing dots and blanks, so "..." or ". ." could climb there too.
        if (part.find_first_not_of(". ") == std::string::npos) return "has a name made only of dots and blanks";
        if (part.back() == '.' || part.back() == ' ') return "has a name ending in a dot or a blank, which Windows cannot hold";
        if (part.find_first_of("<>\"|?*") != std::string::npos) {
            return "has a character Windows does not allow in names (< > \" | ? *)";
        }
        if (IsDeviceName(part)) return "uses a name Windows keeps for a device (\"" + Printable(part) + "\")";
        if (part.size() > Limits::kMaxComponentLength) return "has a folder or file name longer than 255 bytes";
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return "";
}

// Enters one folded name, or checks it against the one already there. `entry` is false for a
// folder merely on another name's path. Such a folder may be met repeatedly and may later get its
// own entry, once; spelling and kind must agree each time. So "a/b" then the folder "a" is fine,
// but the file "a" is not.
std::string NameTable::Claim(const std::string& folded, const std::string& name, bool folder, bool entry,
                             bool* known) {
    const auto found = m_names.emplace(folded, Claimed{name, folder, entry});
    *known = !found.second;
    if (found.second) return "";
    Claimed& other = found.first->second;
    if (other.name != name) return "differs only in letter case from \"" + Printable(other.name) + "\"";
    if (entry && other.entry) return "appears twice";
    if (folder != other.folder) return "is a file and also a folder of other entries";
    // Remembers that the name now has an entry of its own, so a second one is refused as a
    // duplicate.
    other.entry = other.entry || entry;
    return "";
}

std::string NameTable::Add(const std::string& name, bool folder) {
    // Folding keeps every '/' and makes none, so the folders on the way end at the same
    // slashes in both forms.
    const std::string folded = FoldCase(name);
    // Offsets of each slash in the plain and in the folded name. They are kept in pairs because
    // folding can change a character's length in UTF-8, which shifts the later slashes.
    std::vector<std::pair<size_t, size_t>> slashes;
    for (size_t at = name.find('/'), in = folded.find('/'); at != std::string::npos;
         at = name.find('/', at + 1), in = folded.find('/', in + 1)) {
        slashes.emplace_back(at, in);
    }
    // Deepest first: a folder already claimed was claimed with every folder above it.
    bool known = false;
    // Stops at the first folder already known; the same spelling there means the same spelling
    // above. After a refusal, deeper folders may be in the table without those above them, so this
    // shortcut holds only for a table that has refused nothing yet.
    for (auto it = slashes.rbegin(); it != slashes.rend() && !known; ++it) {
        const std::string why = Claim(folded.substr(0, it->second), name.substr(0, it->first), true, false, &known);
        if (!why.empty()) return why;
    }
    return Claim(folded, name, folder, true, &known);
}

}  // namespace pack
}  // namespace korv
