/*
 * Takes a package from its command-line switches to an exit code. RunStub parses the switches and
 * calls Run, which checks the archive in the stub's own file and only then opens the target folder
 * and hands the entries to Unpack. Unpack does not test the names again, so its entries must come
 * from CheckArchive. Exit code 0 means everything is in place, 1 that a step of Run failed and 2
 * that the switches were refused.
 */
#include "Unpack.h"

#include <memory>
#include <set>

#include "StubSystem.h"
#include "Switches.h"

namespace korv {
namespace pack {

namespace {

struct Pending {
    std::string temp;
    std::string name;
};

// Windows matches names without regard to letter case.
std::string Folded(std::string name) {
    // Only A to Z change; the bytes of letters outside ASCII pass through as they are.
    for (char& c : name) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return name;
}

// "sub/deeper/x" gives "sub/deeper"; a name without a slash gives "", the target folder itself.
std::string Parent(const std::string& name) {
    const size_t slash = name.rfind('/');
    return slash == std::string::npos ? "" : name.substr(0, slash);
}

}  // namespace

bool Unpack(Source& source, const std::vector<Entry>& entries, TargetFolder& target, bool quiet,
            std::string* error) {
    // Holds all entry names, later ones included, so that a temporary name cannot take one still
    // to be written.
    std::set<std::string> names;
    for (const Entry& entry : entries) names.insert(Folded(entry.name));
    std::set<std::string> known;
    std::vector<std::string> created;
    std::vector<Pending> pending;
    size_t placed = 0;

    // Until the renames start, a failure takes back every temporary file and new folder.
    auto rollback = [&]() {
        // Entries before `placed` have already given up their temporary names to the rename.
        for (size_t i = placed; i < pending.size(); ++i) target.RemoveFile(pending[i].temp);
        if (placed == 0) {
            // Newest first, because a folder is created after its parent and must be removed
            // before it.
            for (auto it = created.rbegin(); it != created.rend(); ++it) target.RemoveEmptyFolder(*it);
        }
        return false;
    };
    auto ensure = [&](const std::string& folder) {
        // For "a/b/c" the parts are "a", "a/b" and "a/b/c": the last search finds no slash, substr
        // then takes the whole name and the loop ends.
        for (size_t end = 0; end != std::string::npos;) {
            end = folder.find('/', end + 1);
            const std::string part = folder.substr(0, end);
            if (known.count(part)) continue;
            bool made = false;
            if (!target.MakeFolder(part, &made, error)) return false;
            // Folders that were there before are not recorded, so rollback leaves them alone.
            if (made) created.push_back(part);
            known.insert(part);
        }
        return true;
    };

    unsigned counter = 0;
    for (const Entry& entry : entries) {
        if (entry.folder) {
            if (!ensure(entry.name)) return rollback();
            continue;
        }
        const std::string parent = Parent(entry.name);
        if (!parent.empty() && !ensure(parent)) return rollback();
        // A temporary name beside the file that no entry uses; a leftover of an
        // interrupted run is skipped, never overwritten.
        std::unique_ptr<TempFile> file;
        std::string temp;
        for (int tries = 0; !file && tries < 1000; ++tries) {
            temp = (parent.empty() ? "" : parent + "/") + ".kvpart-" + std::to_string(counter++);
            if (names.count(Folded(temp))) continue;
            bool exists = false;
            file = target.CreateNew(temp, &exists, error);
            // Only a name already in use is worth another try; other failures end the unpacking.
            if (!file && !exists) return rollback();
        }
        if (!file) {
            *error = "no free temporary name beside \"" + entry.name + "\"";
            return rollback();
        }
        // Listed before its data is written, so that rollback also removes a half-written file.
        pending.push_back({temp, entry.name});
        const bool written = ReadEntry(source, entry, [&](const void* data, size_t length) {
            return file->Write(data, length);
        }, error);
        // Close runs even after a failed read, and before rollback removes the file. Its separate
        // error string keeps ReadEntry's reason when closing succeeds.
        std::string closeError;
        const bool closed = file->Close(&closeError);
        if (!closed) {
            *error = "cannot write \"" + entry.name + "\": " + closeError;
            return rollback();
        }
        if (!written) return rollback();
    }

    for (const Pending& item : pending) {
        if (!target.Replace(item.temp, item.name, error)) return rollback();
        // Counted only after the rename succeeded, so a file whose rename failed still loses its
        // temporary copy in rollback.
        ++placed;
        if (!quiet) Say("  " + item.name);
    }
    return true;
}

namespace {

int Run(const Switches& switches, const std::string& program) {
    std::string error;
    std::unique_ptr<Source> self = OpenSelf(&error);
    if (!self) {
        Complain(program + ": cannot read the package: " + error);
        return 1;
    }
    // The whole archive is checked before anything is created or written.
    std::vector<Entry> entries;
    if (!CheckArchive(*self, &entries, &error)) {
        Complain(program + ": damaged package, nothing unpacked: " + error);
        return 1;
    }
    std::unique_ptr<TargetFolder> target = OpenTarget(switches.folder, &error);
    if (!target) {
        Complain(program + ": cannot use the folder \"" + switches.folder + "\": " + error);
        return 1;
    }
    size_t files = 0;
    for (const Entry& entry : entries) files += entry.folder ? 0 : 1;
    if (!switches.quiet) Say("Unpacking " + std::to_string(files) + " files into " + switches.folder);
    if (!Unpack(*self, entries, *target, switches.quiet, &error)) {
        Complain(program + ": unpacking failed: " + error);
        return 1;
    }
    if (!switches.quiet) Say("Done.");
    return 0;
}


}  // namespace

int RunStub(const std::vector<std::string>& args, const std::string& program) {
    Switches switches;
    std::string error;
    if (!ParseSwitches(args, &switches, &error)) {
        Complain(program + ": " + error);
        Complain(kUsage);
        // Asked to be quiet, it shows no box even when another switch is wrong.
        bool quiet = false;
        for (const std::string& arg : args) quiet = quiet || arg == "/Q" || arg == "/q";
        if (!quiet) ShowMessages(program, true);
        return 2;
    }
    const int code = Run(switches, program);
    if (!switches.quiet) ShowMessages(program, code != 0);
    return code;
}

}  // namespace pack
}  // namespace korv
