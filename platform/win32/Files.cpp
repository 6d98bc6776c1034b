// Files and folders through the Windows functions and the shell.
#include <windows.h>
#include <shellapi.h>

#include <cstring>

#include "System.h"

namespace korv {
namespace sys {

namespace {

class FileStream : public IByteStream {
public:
    explicit FileStream(HANDLE file) : m_file(file) {}
    ~FileStream() override { CloseHandle(m_file); }
    uint64_t Length() override {
        LARGE_INTEGER size;
        return GetFileSizeEx(m_file, &size) ? static_cast<uint64_t>(size.QuadPart) : 0;
    }
    size_t Read(void* buffer, size_t size) override {
        DWORD chunk = size > 0x10000000 ? 0x10000000 : static_cast<DWORD>(size);
        DWORD got = 0;
        if (!ReadFile(m_file, buffer, chunk, &got, nullptr)) return 0;
        return got;
    }

private:
    HANDLE m_file;
};

}  // namespace

bool MakeFolder(const std::string& path) { return CreateDirectoryA(path.c_str(), nullptr) != 0; }

bool RemoveTree(const std::string& path) {
    // The shell's list form: the path, a zero byte, then a second one ending the list.
    char from[MAX_PATH];
    if (path.size() + 2 > sizeof from) return false;
    std::memset(from, 0, sizeof from);
    std::memcpy(from, path.data(), path.size());
    SHFILEOPSTRUCTA op;
    std::memset(&op, 0, sizeof op);
    op.wFunc = FO_DELETE;
    op.pFrom = from;
    op.fFlags = FOF_NOCONFIRMATION | FOF_NOERRORUI;
    return SHFileOperationA(&op) == 0 && !op.fAnyOperationsAborted;
}

bool RemoveFile(const std::string& path) { return DeleteFileA(path.c_str()) != 0; }

std::vector<FoundFile> FindFiles(const std::string& pattern) {
    std::vector<FoundFile> found;
    // The folder searched, in full: the current folder for a bare pattern.
    char full[MAX_PATH];
    char* namePart = nullptr;
    DWORD n = GetFullPathNameA(pattern.c_str(), sizeof full, full, &namePart);
    if (n == 0 || n >= sizeof full) return found;
    std::string folder = namePart ? std::string(full, static_cast<size_t>(namePart - full)) : full;
    if (folder.empty() || folder.back() != '\\') folder += '\\';

    WIN32_FIND_DATAA data;
    HANDLE search = FindFirstFileA(pattern.c_str(), &data);
    if (search == INVALID_HANDLE_VALUE) return found;
    do {
        found.push_back({data.cFileName, folder + data.cFileName});
    } while (FindNextFileA(search, &data));
    FindClose(search);
    return found;
}

std::unique_ptr<IByteStream> OpenRead(const std::string& path) {
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return nullptr;
    return std::make_unique<FileStream>(file);
}

}  // namespace sys
}  // namespace korv
