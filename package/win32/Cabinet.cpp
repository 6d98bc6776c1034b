// Reading a cabinet on Windows through the system's own cabinet library (FDI, cabinet.dll),
// from bytes of a package and never through the file system: the same checks and limits
// as the Linux build's libmspack reader. FDI unpacks a folder from its start on: every
// file is taken in one pass, as FDI tells of them.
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

// Where the file being unpacked goes: FDI unpacks one at a time.
struct Output {
    const Sink* sink;  // null: counted only
    bool failed;
    uint64_t written;
};

struct Handle {
    Io* io;          // the cabinet being read; null for a file being unpacked
    uint64_t position;
    Output* output;  // for a file being unpacked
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
    Handle* h = new (std::nothrow) Handle{io, 0, nullptr};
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
    Output& out = *h->output;
    out.written += cb;
    if (cb && out.sink && !(*out.sink)(pv, cb)) {
        out.failed = true;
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
bool NameAsUtf8(const std::string& given, bool utf8, std::string* out) {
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

// A file as the cabinet's own table records it (CFFILE): FDI tells neither where in its
// folder a file's data lies nor what it unpacks to reach it, so the bound on unpacking is
// reckoned from the table, and FDI's files are held to it one by one.
struct Record {
    std::string name;  // as stored
    uint64_t size = 0, offset = 0;
    unsigned folder = 0;
    bool utf8 = false;
};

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

    // One file alone: a pass of its own, which unpacks its folder from the start up to it.
    bool Extract(size_t index, const Sink& sink, std::string* error) override {
        const Record& record = m_records.at(index);
        if (record.size == 0) return true;
        if (!Spend(record.offset + record.size, record.name, error)) return false;
        m_wanted = index;
        m_receiver = nullptr;
        return Pass(&sink, error);
    }

    // Every file in one pass, in the cabinet's order.
    bool ExtractEach(const EntryReceiver& to, std::string* error) override {
        if (!Spend(m_passWork, m_records.empty() ? "" : m_records.back().name, error)) return false;
        m_wanted = kAll;
        m_receiver = &to;
        return Pass(&to.data, error);
    }

    bool Open(std::string* error) {
        if (!ReadTable(error)) return false;
        ERF erf{};
        m_fdi = FDICreate(IoAlloc, IoFree, IoOpen, IoRead, IoWrite, IoClose, IoSeek, cpuUNKNOWN, &erf);
        if (!m_fdi) return Fail(error, "the system's cabinet library cannot be used");
        // Every file unpacked once to nowhere, in one pass; the unpacking that follows has
        // the same allowance again.
        m_wanted = kAll;
        m_receiver = nullptr;
        if (!Pass(nullptr, error)) return false;
        m_budget = Limits::kMaxTotalSize;
        return true;
    }

private:
    static constexpr size_t kAll = SIZE_MAX;

    static bool Fail(std::string* error, const std::string& reason) {
        *error = reason;
        return false;
    }

    bool Spend(uint64_t work, const std::string& name, std::string* error) {
        if (work > m_budget) return Fail(error, "entry \"" + Printable(name) + "\" takes the cabinet past 2 GiB of unpacking");
        m_budget -= work;
        return true;
    }

    bool Read(uint64_t at, void* buffer, size_t length) {
        return at <= m_io.size && length <= m_io.size - at && m_io.source->Read(m_io.offset + at, buffer, length);
    }

    // The cabinet's table of files, each checked, and what one pass over it unpacks: every
    // byte from where FDI stands to the end of each file it unpacks, the gaps between files
    // included, or from the start of the folder when it has to go back.
    bool ReadTable(std::string* error) {
        uint8_t header[36];
        if (!Read(0, header, sizeof header) || std::memcmp(header, "MSCF", 4) != 0) {
            return Fail(error, "the cabinet is damaged or cut short");
        }
        const uint64_t filesAt = Get32(header + 16);
        const unsigned count = Get16(header + 28), flags = Get16(header + 30);
        if (flags & 3) return Fail(error, "the cabinet is one of a set spread over several files");
        if (count > Limits::kMaxEntries) return Fail(error, "the cabinet has more than 10000 files");
        uint64_t at = filesAt, total = 0;
        for (unsigned i = 0; i < count; ++i) {
            uint8_t fixed[16];
            char name[Limits::kMaxNameLength + 1];
            const size_t room = static_cast<size_t>(std::min<uint64_t>(sizeof name, m_io.size - std::min(m_io.size, at + 16)));
            if (!Read(at, fixed, sizeof fixed) || !Read(at + 16, name, room)) {
                return Fail(error, "the cabinet is damaged or cut short");
            }
            const char* end = static_cast<const char*>(std::memchr(name, '\0', room));
            if (!end) return Fail(error, "the cabinet is damaged or cut short");
            Record record;
            record.name.assign(name, static_cast<size_t>(end - name));
            record.size = Get32(fixed);
            record.offset = Get32(fixed + 4);
            record.folder = Get16(fixed + 8);
            record.utf8 = (Get16(fixed + 14) & _A_NAME_IS_UTF) != 0;
            at += 16 + record.name.size() + 1;
            if (record.folder >= 0xFFFD) return Fail(error, "the cabinet is one of a set spread over several files");
            Entry entry;
            if (!NameAsUtf8(record.name, record.utf8, &entry.name)) {
                return Fail(error, "entry \"" + Printable(record.name) +
                                       "\" has a name that is neither UTF-8 nor Korean (code page 949)");
            }
            // Cabinets separate folders with a backslash.
            std::replace(entry.name.begin(), entry.name.end(), '\\', '/');
            entry.size = record.size;
            std::string why = CheckEntryName(entry.name);
            if (why.empty()) why = m_names.Add(entry.name, false);
            if (why.empty() && entry.size > Limits::kMaxEntrySize) why = "is larger than 1 GiB";
            if (!why.empty()) return Fail(error, "entry \"" + Printable(entry.name) + "\" " + why);
            total += entry.size;
            if (total > Limits::kMaxTotalSize) return Fail(error, "the cabinet unpacks to more than 2 GiB");
            m_entries.push_back(entry);
            m_records.push_back(record);
        }
        if (m_entries.empty()) return Fail(error, "the cabinet holds no files");

        // Files that share data would let a small cabinet unpack to many copies.
        std::vector<const Record*> byData;
        for (const Record& record : m_records) {
            if (record.size) byData.push_back(&record);
        }
        std::sort(byData.begin(), byData.end(), [](const Record* a, const Record* b) {
            return a->folder != b->folder ? a->folder < b->folder : a->offset < b->offset;
        });
        for (size_t i = 1; i < byData.size(); ++i) {
            const Record& a = *byData[i - 1];
            const Record& b = *byData[i];
            if (a.folder == b.folder && b.offset < a.offset + a.size) {
                return Fail(error, "entry \"" + Printable(b.name) + "\" overlaps another file");
            }
        }
        // One pass, in the table's order, which is FDI's. An empty file is never unpacked.
        uint64_t work = 0, position = 0;
        unsigned folder = 0;
        bool started = false;
        for (const Record& record : m_records) {
            if (!record.size) continue;
            const bool back = !started || record.folder != folder || record.offset < position;
            work += record.offset - (back ? 0 : position) + record.size;
            if (work > Limits::kMaxTotalSize) return Fail(error, "the cabinet unpacks to more than 2 GiB");
            started = true;
            folder = record.folder;
            position = record.offset + record.size;
        }
        m_passWork = work;
        return true;
    }

    // One pass of FDI's over the cabinet: the file wanted (or every file) to `sink`, each
    // file FDI tells of held to the table.
    bool Pass(const Sink* sink, std::string* error) {
        m_output = Output{sink, false, 0};
        m_seen = 0;
        m_why.clear();
        m_stopped = false;
        m_done = false;
        std::string name = m_name;
        char path[] = "";
        const BOOL ok = FDICopy(m_fdi, &name[0], path, 0, &CabinetPayload::Notify, nullptr, this);
        if (m_stopped) return false;  // the receiver said why
        if (!m_why.empty()) return Fail(error, m_why);
        if (m_output.failed) return Fail(error, "entry \"" + Printable(m_entries.at(m_current).name) + "\" could not be written");
        // A pass for one file is given up once that file is out.
        if (m_wanted == kAll ? !ok || m_seen != m_records.size() : !m_done) {
            return Fail(error, "the cabinet is damaged or cut short");
        }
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
        case fdintCLOSE_FILE_INFO:
            return self->OnFileEnd(pfdin);
        default:
            return 0;
        }
    }

    INT_PTR OnFile(PFDINOTIFICATION file) {
        const size_t index = m_seen++;
        if (index >= m_records.size() || m_records[index].name != file->psz1 ||
            m_records[index].size != static_cast<ULONG>(file->cb)) {
            m_why = "the cabinet is damaged";
            return -1;
        }
        // Past the file wanted, the pass is over.
        if (m_wanted != kAll && index != m_wanted) return index > m_wanted ? -1 : 0;
        m_current = index;
        if (m_receiver && !m_receiver->begin(index)) return Stop();
        if (m_records[index].size == 0) {
            // Nothing to unpack, and nowhere to go for it.
            if (m_receiver && !m_receiver->end(index)) return Stop();
            return 0;
        }
        m_output.written = 0;
        Handle* h = new (std::nothrow) Handle{nullptr, 0, &m_output};
        return h ? reinterpret_cast<INT_PTR>(h) : -1;
    }

    INT_PTR OnFileEnd(PFDINOTIFICATION file) {
        delete AsHandle(file->hf);
        if (m_output.written != m_records.at(m_current).size) {
            m_why = "entry \"" + Printable(m_entries.at(m_current).name) + "\" does not unpack to its recorded size";
            return -1;
        }
        if (m_receiver && !m_receiver->end(m_current)) return Stop();
        m_done = true;
        return TRUE;
    }

    INT_PTR Stop() {
        m_stopped = true;
        return -1;
    }

    Io m_io;
    std::string m_name;
    HFDI m_fdi = nullptr;
    std::vector<Record> m_records;
    std::vector<Entry> m_entries;
    NameTable m_names;
    // What one pass over every file unpacks, and what the passes may still unpack.
    uint64_t m_passWork = 0;
    uint64_t m_budget = Limits::kMaxTotalSize;
    // The pass under way.
    size_t m_wanted = kAll, m_seen = 0, m_current = 0;
    const EntryReceiver* m_receiver = nullptr;
    Output m_output{nullptr, false, 0};
    bool m_stopped = false, m_done = false;
    std::string m_why;
};

}  // namespace

std::unique_ptr<Payload> ReadCabinet(Source& source, uint64_t offset, uint64_t size, std::string* error) {
    auto payload = std::make_unique<CabinetPayload>(source, offset, size);
    if (!payload->Open(error)) return nullptr;
    return payload;
}

}  // namespace pack
}  // namespace korv
