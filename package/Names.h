// The names a package may hold: they stay inside the target folder and every one of them
// can be created on Linux and on Windows alike.
#pragma once

#include <map>
#include <string>
#include <utility>

namespace korv {
namespace pack {

// Empty when `name` ('/'-separated, UTF-8, a folder with a trailing '/') may be unpacked
// under a target folder; otherwise the reason.
std::string CheckEntryName(const std::string& name);

// A name for a one-line message: at most 200 bytes, control bytes shown as '?'.
std::string Printable(const std::string& name);

// `name` as Windows compares names: letter case ignored (Unicode's simple case folding,
// CaseFold.h); bytes that are no UTF-8 stay as they are.
std::string FoldCase(const std::string& name);

// The names of one package, checked together: Windows ignores letter case, so no two
// names may differ only in it, and no name may be both a file and a folder.
class NameTable {
public:
    // Empty when the checked `name` (without a trailing '/') can join; otherwise the
    // reason, naming the entry in the way.
    std::string Add(const std::string& name, bool folder);

private:
    // `known` tells whether `folded` was claimed before.
    std::string Claim(const std::string& folded, const std::string& name, bool folder, bool entry, bool* known);
    // Folded name -> the name as first met, whether it is a folder, and whether an entry
    // of its own claimed it (rather than a path through it).
    struct Claimed {
        std::string name;
        bool folder;
        bool entry;
    };
    std::map<std::string, Claimed> m_names;
};

}  // namespace pack
}  // namespace korv
