#include "Unpack.h"

#include <memory>
#include <set>

#include "Names.h"

namespace korv {
namespace pack {

namespace {

struct Pending {
    std::string temp;
    std::string name;
};

std::string Parent(const std::string& name) {
    const size_t slash = name.rfind('/');
    return slash == std::string::npos ? "" : name.substr(0, slash);
}

}  // namespace

bool Unpack(Payload& payload, TargetFolder& target, std::string* error,
            const std::function<void(const std::string&)>& placed) {
    const std::vector<Entry>& entries = payload.Entries();
    std::set<std::string> names;
    for (const Entry& entry : entries) names.insert(FoldCase(entry.name));
    std::set<std::string> known;
    std::vector<std::string> created;
    std::vector<Pending> pending;
    size_t renamed = 0;

    // Until the renames start, a failure takes back every temporary file and new folder.
    auto rollback = [&]() {
        for (size_t i = renamed; i < pending.size(); ++i) target.RemoveFile(pending[i].temp);
        if (renamed == 0) {
            for (auto it = created.rbegin(); it != created.rend(); ++it) target.RemoveEmptyFolder(*it);
        }
        return false;
    };
    auto ensure = [&](const std::string& folder) {
        for (size_t end = 0; end != std::string::npos;) {
            end = folder.find('/', end + 1);
            const std::string part = folder.substr(0, end);
            if (known.count(part)) continue;
            bool made = false;
            if (!target.MakeFolder(part, &made, error)) return false;
            if (made) created.push_back(part);
            known.insert(part);
        }
        return true;
    };

    unsigned counter = 0;
    for (size_t index = 0; index < entries.size(); ++index) {
        const Entry& entry = entries[index];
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
            if (names.count(FoldCase(temp))) continue;
            bool exists = false;
            file = target.CreateNew(temp, &exists, error);
            if (!file && !exists) return rollback();
        }
        if (!file) {
            *error = "no free temporary name beside \"" + entry.name + "\"";
            return rollback();
        }
        pending.push_back({temp, entry.name});
        const bool written = payload.Extract(index, [&](const void* data, size_t length) {
            return file->Write(data, length);
        }, error);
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
        ++renamed;
        if (placed) placed(item.name);
    }
    return true;
}

}  // namespace pack
}  // namespace korv
