// Walking down a folder tree on Linux one folder at a time through descriptors, never
// through a link: the one walk behind the package's target folder and the utility's
// drive paths.
#pragma once

#include <string>
#include <sys/stat.h>
#include <vector>

namespace korv {
namespace pack {

// True when the folder opened as `fd` is one the work area may use: a real folder, the
// user's own, writable by nobody else.
bool IsTrusted(int fd);
bool IsTrusted(const struct stat& st);

// Finds `name` in the folder opened as `folder` as Windows does, letter case ignored
// (FoldCase): the one entry whose name matches. 0 with its name on disk in `found`;
// ENOENT when none matches; ENOTUNIQ when two or more match (names that differ only in
// letter case, which Windows cannot hold): then neither is taken. `all`, when given,
// receives every match.
int FindName(int folder, const std::string& name, std::string* found, std::vector<std::string>* all = nullptr);

struct WalkRules {
    bool create = false;     // make a missing folder, with mode `mode`
    mode_t mode = 0700;
    bool trusted = false;    // every folder entered must pass IsTrusted
    bool caseBlind = false;  // each name is found as FindName finds it
};

// A walk from a root folder down through named folders. It keeps the descriptors of the
// folders it last went through, so a walk to a nearby folder starts from the deepest one
// they share: files met folder by folder cost one step each, however deep they lie.
class FolderWalk {
public:
    // Takes over `root`, an open folder.
    FolderWalk(int root, WalkRules rules) : m_root(root), m_rules(rules) {}
    ~FolderWalk();
    FolderWalk(const FolderWalk&) = delete;
    FolderWalk& operator=(const FolderWalk&) = delete;

    // The folder reached through the first `count` of `parts` (names without '/'); a
    // descriptor the walk keeps and closes itself. -1 with errno set when a step fails,
    // with the number of steps that succeeded in `reached`.
    int Open(const std::vector<std::string>& parts, size_t count, size_t* reached = nullptr);
    int Open(const std::vector<std::string>& parts) { return Open(parts, parts.size()); }
    // Lets go of the folders kept from `depth` down (when one of them may be removed).
    void Forget(size_t depth);

private:
    int Step(int from, const std::string& name);

    int m_root;
    WalkRules m_rules;
    std::vector<std::string> m_names;  // the names of the kept folders, from the root down
    std::vector<int> m_kept;           // their descriptors
};

// A '/'-separated relative name as its parts ("a//b/" gives "a", "b").
std::vector<std::string> SplitPath(const std::string& relative);

}  // namespace pack
}  // namespace korv
