// Reading a cabinet on Windows through the system's own cabinet library (FDI, cabinet.dll),
// from bytes of a package and never through the file system: the same checks and limits
// as the Linux build's libmspack reader.
#include "Cabinet.h"

#include <windows.h>
#include <fcntl.h>
#include <fdi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "Names.h"

namespace korv {
namespace pack {

namespace {

// FDI's file functions get no pointer of ours: the cabinet's "name" carries it, and it is
// the only name they open, so FDI can read nothing but the cabinet's bytes.
struct Io {
    Source* source;
    uint64_t offset, size;
};

struct Handle {
    Io* io;              // the cabinet being read; null for a file being unpacked
    uint64_t position;
    const Sink* sink;    // where a file being unpacked goes (null: counted only)
    bool sinkFailed;
    uint64_t written;
};

Handle* AsHandle(INT_PTR hf) { return reinterpret_cast<Handle*>(hf); }

FNALLOC(IoAlloc) { return std::malloc(cb); }
FNFREE(IoFree) { std::free(pv); }

FNOPEN(IoOpen) {
    (void)pmode;
    // The name is "korv-cabinet-" and the address of its Io.
    const char prefix[] = "korv-cabinet-";
    if (oflag & (_O_WRONLY | _O_RDWR | _O_CREAT) || std::strncmp(pszFile, prefix, sizeof prefix - 1) != 0) return -1;
    Io* io = reinterpret_cast<Io*>(static_cast<uintptr_t>(std::strtoull(pszFile + sizeof prefix - 1, nullptr, 16)));
    Handle* h = new (std::nothrow) Handle{io, 0, nullptr, false, 0};
    return h ? reinterpret_cast<INT_PTR>(h) : -1;
}

FNREAD(IoRead) {
    Handle* h = AsHandle(hf);
    if (!h->io) return static_cast<UINT>(-1);
    const uint64_t n = std::min<uint64_t>(cb, h->io->size - std::min(h->position, h->io->size));
    if (n && !h->io->source->Read(h->io->offset + h->position, pv, static_cast<size_t>(n))) return static_cast<UINT>(-1);
    h->position += n;
    return static_cast<UINT>(n);
}

FNWRITE(IoWrite) {
    Handle* h = AsHandle(hf);
    if (h->io) return static_cast<UINT>(-1);
    h->written += cb;
    if (cb && h->sink && !(*h->sink)(pv, cb)) {
        h->sinkFailed = true;
        return static_cast<UINT>(-1);
    }
    return cb;
}

// FDI closes the cabinet, and a file being unpacked when it gives up; a file it unpacked
// whole is closed where its end is told (Notify).
FNCLOSE(IoClose) {
    delete AsHandle(hf);
    return 0;
}

FNSEEK(IoSeek) {
    Handle* h = AsHandle(hf);
    if (!h->io) return -1;
    const int64_t base = seektype == SEEK_SET ? 0
                         : seektype == SEEK_CUR ? static_cast<int64_t>(h->position)
                                                : static_cast<int64_t>(h->io->size);
    const int64_t to = base + dist;
    if (to < 0 || static_cast<uint64_t>(to) > h->io->size) return -1;
    h->position = static_cast<uint64_t>(to);
    return static_cast<LONG>(to);
}

// A name in the cabinet as UTF-8: as it is when its flag says so, else in the code page of
// the system that made it, Korean Windows' 949. False when it is neither.
bool NameAsUtf8(const char* name, bool utf8, std::string* out) {
    const std::string given = name;
    if (utf8 || std::all_of(given.begin(), given.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        *out = given;
        return true;
    }
    const int size = static_cast<int>(given.size());
    const int n = MultiByteToWideChar(949, MB_ERR_INVALID_CHARS, given.data(), size, nullptr, 0);
    if (n <= 0) return false;
    std::wstring wide(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(949, MB_ERR_INVALID_CHARS, given.data(), size, &wide[0], n);
    const int m = WideCharToMultiByte(CP_UTF8, 0, wide.data(), n, nullptr, 0, nullptr, nullptr);
    out->assign(static_cast<size_t>(m > 0 ? m : 0), '\0');
    if (m > 0) WideCharToMultiByte(CP_UTF8, 0, wide.data(), n, &(*out)[0], m, nullptr, nullptr);
    return m > 0;
}

class CabinetPayload : public Payload {
public:
    CabinetPayload(Source& source, uint64_t offset, uint64_t size) : m_io{&source, offset, size} {
        char name[64];
        std::snprintf(name, sizeof name, "korv-cabinet-%llx",
                      static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&m_io)));
        m_name = name;
    }
    ~CabinetPayload() override {
        if (m_fdi) FDIDestroy(m_fdi);
    }

    const std::vector<Entry>& Entries() const override { return m_entries; }

    bool Extract(size_t index, const Sink& sink, std::string* error) override {
        const Entry& entry = m_entries.at(index);
        if (entry.size == 0) return true;
        if (!Spend(error) || !Pass(index, &sink, error)) return false;
        if (m_written != entry.size) {
            return Fail(error, "entry \"" + Printable(entry.name) + "\" does not unpack to its recorded size");
        }
        return true;
    }

    bool Open(std::string* error) {
        ERF erf{};
        m_fdi = FDICreate(IoAlloc, IoFree, IoOpen, IoRead, IoWrite, IoClose, IoSeek, cpuUNKNOWN, &erf);
        if (!m_fdi) return Fail(error, "the system's cabinet library cannot be used");
        // The list of files, each checked, then every file unpacked once to nowhere.
        if (!Pass(kListing, nullptr, error)) return false;
        if (m_entries.empty()) return Fail(error, "the cabinet holds no files");
        for (size_t i = 0; i < m_entries.size(); ++i) {
            if (m_entries[i].size == 0) continue;
            if (!Spend(error) || !Pass(i, nullptr, error)) return false;
            if (m_written != m_entries[i].size) {
                return Fail(error, "entry \"" + Printable(m_entries[i].name) + "\" does not unpack to its recorded size");
            }
        }
        // The unpacking that follows has the same allowance again.
        m_passes = 0;
        return true;
    }

private:
    static constexpr size_t kListing = SIZE_MAX;
    // Each file takes a pass of FDI's from the start of the cabinet, ended once the file
    // is out, so a cabinet of many files is unpacked many times over: the passes of one
    // check or one unpacking may each go through all of it at most 8 times 2 GiB in all.
    static constexpr uint64_t kPassBudget = 8 * Limits::kMaxTotalSize;

    bool Spend(std::string* error) {
        if ((m_passes + 1) * m_total > kPassBudget) return Fail(error, "the cabinet has too many files for its size");
        ++m_passes;
        return true;
    }

    static bool Fail(std::string* error, const std::string& reason) {
        *error = reason;
        return false;
    }

    // One pass over the cabinet: with kListing, lists and checks every file and unpacks
    // none; otherwise unpacks file `wanted` (in the cabinet's order) to `sink`, or counts it.
    bool Pass(size_t wanted, const Sink* sink, std::string* error) {
        m_wanted = wanted;
        m_sink = sink;
        m_seen = 0;
        m_written = 0;
        m_done = false;
        m_why.clear();
        std::string name = m_name;
        char path[] = "";
        const BOOL ok = FDICopy(m_fdi, &name[0], path, 0, &CabinetPayload::Notify, nullptr, this);
        if (!m_why.empty()) return Fail(error, m_why);
        if (wanted == kListing ? !ok : !m_done) return Fail(error, "the cabinet is damaged or cut short");
        return true;
    }

    static FNFDINOTIFY(Notify) {
        CabinetPayload* self = static_cast<CabinetPayload*>(pfdin->pv);
        switch (fdint) {
        case fdintCABINET_INFO:
            // The name of a next cabinet: this one is part of a set.
            if (pfdin->psz1 && *pfdin->psz1) {
                self->m_why = "the cabinet is one of a set spread over several files";
                return -1;
            }
            return 0;
        case fdintPARTIAL_FILE:
        case fdintNEXT_CABINET:
            self->m_why = "the cabinet is one of a set spread over several files";
            return -1;
        case fdintCOPY_FILE:
            return self->OnFile(pfdin);
        case fdintCLOSE_FILE_INFO: {
            Handle* h = AsHandle(pfdin->hf);
            self->m_written = h->written;
            const bool failed = h->sinkFailed;
            delete h;
            if (failed) {
                self->m_why = "entry \"" + Printable(self->m_entries.at(self->m_wanted).name) + "\" could not be written";
                return -1;
            }
            self->m_done = true;
            return TRUE;
        }
        default:
            return 0;
        }
    }

    INT_PTR OnFile(PFDINOTIFICATION file) {
        const size_t index = m_seen++;
        if (m_wanted == kListing) {
            if (!AddEntry(file)) return -1;
            return 0;
        }
        // Past the file wanted, the pass is over.
        if (m_done || index > m_wanted) return -1;
        if (index < m_wanted) return 0;
        Handle* h = new (std::nothrow) Handle{nullptr, 0, m_sink, false, 0};
        return h ? reinterpret_cast<INT_PTR>(h) : -1;
    }

    bool AddEntry(PFDINOTIFICATION file) {
        if (m_entries.size() == Limits::kMaxEntries) {
            m_why = "the cabinet has more than 10000 files";
            return false;
        }
        Entry entry;
        if (!NameAsUtf8(file->psz1, (file->attribs & _A_NAME_IS_UTF) != 0, &entry.name)) {
            m_why = "entry \"" + Printable(file->psz1) + "\" has a name that is neither UTF-8 nor Korean (code page 949)";
            return false;
        }
        // Cabinets separate folders with a backslash.
        std::replace(entry.name.begin(), entry.name.end(), '\\', '/');
        entry.size = static_cast<uint64_t>(static_cast<ULONG>(file->cb));
        std::string why = CheckEntryName(entry.name);
        if (why.empty()) why = m_names.Add(entry.name, false);
        if (why.empty() && entry.size > Limits::kMaxEntrySize) why = "is larger than 1 GiB";
        if (!why.empty()) {
            m_why = "entry \"" + Printable(entry.name) + "\" " + why;
            return false;
        }
        m_total += entry.size;
        if (m_total > Limits::kMaxTotalSize) {
            m_why = "the cabinet unpacks to more than 2 GiB";
            return false;
        }
        m_entries.push_back(entry);
        return true;
    }

    Io m_io;
    std::string m_name;
    HFDI m_fdi = nullptr;
    std::vector<Entry> m_entries;
    NameTable m_names;
    uint64_t m_total = 0;
    uint64_t m_passes = 0;
    // The pass under way.
    size_t m_wanted = kListing, m_seen = 0;
    const Sink* m_sink = nullptr;
    uint64_t m_written = 0;
    bool m_done = false;
    std::string m_why;
};

}  // namespace

std::unique_ptr<Payload> OpenCabinetPayload(Source& source, uint64_t offset, uint64_t size, std::string* error) {
    if (offset > source.Size() || size > source.Size() - offset) {
        *error = "the cabinet lies outside the file";
        return nullptr;
    }
    auto payload = std::make_unique<CabinetPayload>(source, offset, size);
    if (!payload->Open(error)) return nullptr;
    return payload;
}

}  // namespace pack
}  // namespace korv
