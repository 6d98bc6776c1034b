#include "Unpack.h"

#include <algorithm>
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

// Names in the order of a walk down the tree: a folder first, then everything below it,
// then its next sibling. Taken in this order, the target walks to each folder once.
bool TreeOrder(const std::string& a, const std::string& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        const auto key = [](char c) { return c == '/' ? 0 : static_cast<unsigned char>(c) + 1; };
        return key(x) < key(y);
    });
}

}  // namespace

bool Unpack(Payload& payload, TargetFolder& target, std::string* error,
            const std::function<void(const std::string&)>& placed) {
    const std::vector<Entry>& entries = payload.Entries();
    std::set<std::string> names;
    // Every folder the entries need, each folder's parents with it.
    std::set<std::string> needed;
    for (const Entry& entry : entries) {
        names.insert(FoldCase(entry.name));
        for (std::string folder = entry.folder ? entry.name : Parent(entry.name);
             !folder.empty() && needed.insert(folder).second; folder = Parent(folder)) {
        }
    }
    std::vector<std::string> folders(needed.begin(), needed.end());
    std::sort(folders.begin(), folders.end(), TreeOrder);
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

    for (const std::string& folder : folders) {
        bool made = false;
        if (!target.MakeFolder(folder, &made, error)) return rollback();
        if (made) created.push_back(folder);
    }

    // Each file is written under a temporary name at the top of the target that no entry
    // uses; a leftover of an interrupted run is skipped, never overwritten. The files come
    // in the order the payload reads them best (a cabinet: all in one pass).
    unsigned counter = 0;
    std::unique_ptr<TempFile> file;
    std::string writing;  // the entry whose file is open
    const auto close = [&]() {
        std::string closeError;
        const bool closed = file->Close(&closeError);
        file.reset();
        if (!closed) *error = "cannot write \"" + writing + "\": " + closeError;
        return closed;
    };
    EntryReceiver receiver;
    receiver.begin = [&](size_t index) {
        const Entry& entry = entries.at(index);
        std::string temp;
        for (int tries = 0; !file && tries < 1000; ++tries) {
            temp = ".kvpart-" + std::to_string(counter++);
            if (names.count(FoldCase(temp))) continue;
            bool exists = false;
            file = target.CreateNew(temp, &exists, error);
            if (!file && !exists) return false;
        }
        if (!file) {
            *error = "no free temporary name for \"" + entry.name + "\"";
            return false;
        }
        pending.push_back({temp, entry.name});
        writing = entry.name;
        return true;
    };
    receiver.data = [&](const void* data, size_t length) { return file->Write(data, length); };
    receiver.end = [&](size_t) { return close(); };
    if (!payload.ExtractEach(receiver, error)) {
        if (file) close();
        return rollback();
    }

    std::sort(pending.begin(), pending.end(),
              [](const Pending& a, const Pending& b) { return TreeOrder(a.name, b.name); });
    for (const Pending& item : pending) {
        if (!target.Replace(item.temp, item.name, error)) return rollback();
        ++renamed;
        if (placed) placed(item.name);
    }
    return true;
}

std::string UnpackInto(Payload& payload, const UnpackTarget& to) {
    if (to.prepare) {
        const std::string why = to.prepare();
        if (!why.empty()) return why;
    }
    std::string error;
    std::unique_ptr<TargetFolder> target = to.open(&error);
    if (!target) return "cannot use the folder \"" + to.folder + "\": " + error;
    if (to.starting) to.starting(payload);
    if (!Unpack(payload, *target, &error, to.placed)) {
        return to.stopped && to.stopped() ? "stopped, nothing unpacked" : "unpacking failed: " + error;
    }
    return std::string();
}

}  // namespace pack
}  // namespace korv
