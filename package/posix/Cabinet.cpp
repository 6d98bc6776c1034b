#include "Cabinet.h"

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <iconv.h>
#include <map>
#include <new>
#include <vector>

#include <mspack.h>

#include "Archive.h"
#include "Names.h"

namespace korv {
namespace pack {

namespace {

// libmspack opens files by name through our own I/O: these two are the only names there
// are, so it can read nothing but the cabinet's bytes and write nothing but to a sink.
const char kCabinetName[] = "cabinet";
const char kOutputName[] = "output";
constexpr uint64_t kBlockSize = 32768;  // the most a cabinet's data block unpacks to

// The I/O libmspack is given; `system` comes first, so the pointer libmspack passes back
// is this whole record.
struct Io {
    mspack_system system;
    Source* source;
    uint64_t offset, size;
    const Sink* sink;
    bool sinkFailed;
    uint64_t written;
};

struct Handle {
    Io* io;
    bool writing;
    uint64_t position;
};

Handle* AsHandle(mspack_file* file) { return reinterpret_cast<Handle*>(file); }

mspack_file* IoOpen(mspack_system* self, const char* name, int mode) {
    Io* io = reinterpret_cast<Io*>(self);
    const bool writing = mode == MSPACK_SYS_OPEN_WRITE;
    if (!(mode == MSPACK_SYS_OPEN_READ && std::strcmp(name, kCabinetName) == 0) &&
        !(writing && std::strcmp(name, kOutputName) == 0 && io->sink)) {
        return nullptr;
    }
    return reinterpret_cast<mspack_file*>(new (std::nothrow) Handle{io, writing, 0});
}

void IoClose(mspack_file* file) { delete AsHandle(file); }

int IoRead(mspack_file* file, void* buffer, int bytes) {
    Handle* h = AsHandle(file);
    if (h->writing || bytes < 0) return -1;
    const uint64_t n = std::min<uint64_t>(static_cast<uint64_t>(bytes), h->io->size - h->position);
    if (n && !h->io->source->Read(h->io->offset + h->position, buffer, static_cast<size_t>(n))) return -1;
    h->position += n;
    return static_cast<int>(n);
}

int IoWrite(mspack_file* file, void* buffer, int bytes) {
    Handle* h = AsHandle(file);
    if (!h->writing || bytes < 0) return -1;
    h->io->written += static_cast<uint64_t>(bytes);
    if (bytes && !(*h->io->sink)(buffer, static_cast<size_t>(bytes))) {
        h->io->sinkFailed = true;
        return -1;
    }
    return bytes;
}

int IoSeek(mspack_file* file, off_t offset, int mode) {
    Handle* h = AsHandle(file);
    const int64_t base = mode == MSPACK_SYS_SEEK_START ? 0
                         : mode == MSPACK_SYS_SEEK_CUR ? static_cast<int64_t>(h->position)
                                                       : static_cast<int64_t>(h->io->size);
    const int64_t to = base + static_cast<int64_t>(offset);
    if (h->writing || to < 0 || static_cast<uint64_t>(to) > h->io->size) return -1;
    h->position = static_cast<uint64_t>(to);
    return 0;
}

off_t IoTell(mspack_file* file) { return static_cast<off_t>(AsHandle(file)->position); }
void IoMessage(mspack_file*, const char*, ...) {}
void* IoAlloc(mspack_system*, size_t bytes) { return std::malloc(bytes); }
void IoFree(void* p) { std::free(p); }
void IoCopy(void* from, void* to, size_t bytes) { std::memmove(to, from, bytes); }

std::string Reason(int code) {
    switch (code) {
    case MSPACK_ERR_SIGNATURE: return "no cabinet found";
    case MSPACK_ERR_READ:
    case MSPACK_ERR_SEEK: return "the cabinet is cut short (truncated?)";
    case MSPACK_ERR_CHECKSUM: return "fails its checksum (damaged)";
    case MSPACK_ERR_DECRUNCH: return "has damaged compressed data";
    case MSPACK_ERR_NOMEMORY: return "out of memory";
    case MSPACK_ERR_DATAFORMAT: return "the cabinet is damaged";
    default: return "cannot be read (libmspack error " + std::to_string(code) + ")";
    }
}

// A cabinet's name is UTF-8 when its flag says so, else in the code page of the system that
// made it: Korean Windows, code page 949. False when it is neither.
bool NameAsUtf8(const mscabd_file* file, std::string* utf8) {
    const std::string name = file->filename;
    if ((file->attribs & MSCAB_ATTRIB_UTF_NAME) ||
        std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        *utf8 = name;
        return true;
    }
    iconv_t cd = iconv_open("UTF-8", "CP949");
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    std::string out(name.size() * 3, '\0');
    char* in = const_cast<char*>(name.data());
    char* to = &out[0];
    size_t inLeft = name.size(), outLeft = out.size();
    const bool ok = iconv(cd, &in, &inLeft, &to, &outLeft) != static_cast<size_t>(-1) && inLeft == 0;
    iconv_close(cd);
    out.resize(out.size() - outLeft);
    *utf8 = out;
    return ok;
}

bool Fail(std::string* error, const std::string& reason) {
    *error = reason;
    return false;
}

bool FailEntry(std::string* error, const std::string& name, const std::string& reason) {
    return Fail(error, "entry \"" + Printable(name) + "\" " + reason);
}

class CabinetPayload : public Payload {
public:
    CabinetPayload(Source& source, uint64_t offset, uint64_t size) {
        m_io.system = {IoOpen, IoClose, IoRead, IoWrite, IoSeek, IoTell, IoMessage, IoAlloc, IoFree, IoCopy, nullptr};
        m_io.source = &source;
        m_io.offset = offset;
        m_io.size = size;
        m_io.sink = nullptr;
        m_io.sinkFailed = false;
        m_io.written = 0;
    }
    ~CabinetPayload() override {
        if (m_cabinet) m_decompressor->close(m_decompressor, m_cabinet);
        if (m_decompressor) mspack_destroy_cab_decompressor(m_decompressor);
    }

    const std::vector<Entry>& Entries() const override { return m_entries; }

    bool Extract(size_t index, const Sink& sink, std::string* error) override {
        const Entry& entry = m_entries.at(index);
        // An empty file has no data to reach: libmspack would unpack its folder again
        // from the start up to where the file is recorded.
        if (entry.size == 0) return true;
        // What libmspack unpacks to reach the file and then the file itself: from where it
        // stopped, or from the start of the folder when it has to go back.
        const mscabd_file* file = m_files.at(index);
        const bool restart = file->folder != m_folder || file->offset < m_offset;
        const uint64_t work = file->offset - (restart ? 0 : m_offset) + file->length;
        if (work > m_budget) return FailEntry(error, entry.name, "takes the cabinet past 2 GiB of unpacking");
        m_budget -= work;
        m_folder = nullptr;  // known again only once the file is out
        m_io.sink = &sink;
        m_io.sinkFailed = false;
        m_io.written = 0;
        const int rc = m_decompressor->extract(m_decompressor, m_files.at(index), kOutputName);
        m_io.sink = nullptr;
        if (m_io.sinkFailed) return FailEntry(error, entry.name, "could not be written");
        if (rc != MSPACK_ERR_OK) return FailEntry(error, entry.name, Reason(rc));
        if (m_io.written != entry.size) return FailEntry(error, entry.name, "does not unpack to its recorded size");
        m_folder = file->folder;
        m_offset = file->offset + file->length;
        return true;
    }

    bool Open(std::string* error) {
        int selftest;
        MSPACK_SYS_SELFTEST(selftest);
        if (selftest != MSPACK_ERR_OK) return Fail(error, "libmspack does not fit this build");
        m_decompressor = mspack_create_cab_decompressor(&m_io.system);
        if (!m_decompressor) return Fail(error, "out of memory");
        m_cabinet = m_decompressor->open(m_decompressor, kCabinetName);
        if (!m_cabinet) return Fail(error, Reason(m_decompressor->last_error(m_decompressor)));
        if ((m_cabinet->flags & (MSCAB_HDR_PREVCAB | MSCAB_HDR_NEXTCAB)) || m_cabinet->prevname || m_cabinet->nextname) {
            return Fail(error, "the cabinet is one of a set spread over several files");
        }
        std::map<const mscabd_folder*, size_t> folders;
        for (const mscabd_folder* folder = m_cabinet->folders; folder; folder = folder->next) {
            folders.emplace(folder, folders.size());
        }
        for (mscabd_file* file = m_cabinet->files; file; file = file->next) {
            if (m_files.size() == Limits::kMaxEntries) return Fail(error, "the cabinet has more than 10000 files");
            if (!folders.count(file->folder)) return FailEntry(error, file->filename, "lies in another cabinet");
            m_files.push_back(file);
        }
        // In the order of their data, so that each folder is unpacked once from its start.
        std::stable_sort(m_files.begin(), m_files.end(), [&](const mscabd_file* a, const mscabd_file* b) {
            const size_t fa = folders[a->folder], fb = folders[b->folder];
            return fa != fb ? fa < fb : a->offset < b->offset;
        });

        NameTable names;
        uint64_t total = 0, unpacked = 0, end = 0;
        const mscabd_folder* current = nullptr;
        for (const mscabd_file* file : m_files) {
            Entry entry;
            if (!NameAsUtf8(file, &entry.name)) {
                return FailEntry(error, file->filename, "has a name that is neither UTF-8 nor Korean (code page 949)");
            }
            // Cabinets separate folders with a backslash.
            std::replace(entry.name.begin(), entry.name.end(), '\\', '/');
            entry.size = file->length;
            const std::string why = CheckEntryName(entry.name);
            if (!why.empty()) return FailEntry(error, file->filename, why);
            const std::string clash = names.Add(entry.name, false);
            if (!clash.empty()) return FailEntry(error, entry.name, clash);
            if (entry.size > Limits::kMaxEntrySize) return FailEntry(error, entry.name, "is larger than 1 GiB");
            total += entry.size;
            if (total > Limits::kMaxTotalSize) return Fail(error, "the cabinet unpacks to more than 2 GiB");
            const uint64_t start = file->offset, stop = start + file->length;
            if (stop > file->folder->num_blocks * kBlockSize) return FailEntry(error, entry.name, "is bigger than its folder");
            if (file->folder != current) {
                current = file->folder;
                end = 0;
            }
            // Files that share data would let a small cabinet unpack to many copies.
            if (file->length && start < end) return FailEntry(error, entry.name, "overlaps another file");
            // What must be unpacked to reach every file, gaps included.
            unpacked += std::max(stop, end) - end;
            end = std::max(stop, end);
            if (unpacked > Limits::kMaxTotalSize) return Fail(error, "the cabinet unpacks to more than 2 GiB");
            m_entries.push_back(entry);
        }
        if (m_entries.empty()) return Fail(error, "the cabinet holds no files");
        const Sink discard = [](const void*, size_t) { return true; };
        for (size_t i = 0; i < m_entries.size(); ++i) {
            if (!Extract(i, discard, error)) return false;
        }
        // The unpacking that follows has the same allowance again.
        m_budget = Limits::kMaxTotalSize;
        return true;
    }

private:
    Io m_io;
    mscab_decompressor* m_decompressor = nullptr;
    mscabd_cabinet* m_cabinet = nullptr;
    std::vector<mscabd_file*> m_files;
    std::vector<Entry> m_entries;
    // Where libmspack stands after the last file it unpacked, and how many bytes it may
    // still unpack in this pass over the cabinet, including the bytes it skips.
    const mscabd_folder* m_folder = nullptr;
    uint64_t m_offset = 0;
    uint64_t m_budget = Limits::kMaxTotalSize;
};

}  // namespace

std::unique_ptr<Payload> ReadCabinet(Source& source, uint64_t offset, uint64_t size, std::string* error) {
    auto payload = std::make_unique<CabinetPayload>(source, offset, size);
    if (!payload->Open(error)) return nullptr;
    return payload;
}

}  // namespace pack
}  // namespace korv
