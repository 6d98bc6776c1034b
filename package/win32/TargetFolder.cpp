#include "TargetFolder.h"

#include <windows.h>

#include <cwchar>
#include <map>
#include <vector>

#include "Utf16.h"

namespace korv {
namespace pack {

namespace {

// Opens the folder at `path` itself, never what a link in its place leads to, and
// keeps it open without delete sharing so it cannot be renamed, removed or swapped for
// a link while the package unpacks. Null when it is not a real folder. Both the path's
// attributes and the handle's are asked: Wine reports a link only in the first.
HANDLE HoldFolder(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY) ||
        (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        return nullptr;
    }
    HANDLE folder = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (folder == INVALID_HANDLE_VALUE) return nullptr;
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(folder, &info) || !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        CloseHandle(folder);
        return nullptr;
    }
    return folder;
}

// Where the path's first folder begins: after "C:\", "\\server\share\" or their "\\?\" forms.
size_t RootLength(const std::wstring& path) {
    size_t skip = 0;
    if (path.compare(0, 8, L"\\\\?\\UNC\\") == 0) {
        skip = 8;
    } else if (path.compare(0, 4, L"\\\\?\\") == 0) {
        return 7;
    } else if (path.compare(0, 2, L"\\\\") == 0) {
        skip = 2;
    } else {
        return 3;
    }
    const size_t server = path.find(L'\\', skip);
    const size_t share = server == std::wstring::npos ? server : path.find(L'\\', server + 1);
    return share == std::wstring::npos ? path.size() : share + 1;
}

class WinTempFile : public TempFile {
public:
    explicit WinTempFile(HANDLE file) : m_file(file) {}
    ~WinTempFile() override {
        if (m_file != INVALID_HANDLE_VALUE) CloseHandle(m_file);
    }
    bool Write(const void* data, size_t length) override {
        const char* in = static_cast<const char*>(data);
        while (length > 0) {
            DWORD put = 0;
            if (!WriteFile(m_file, in, static_cast<DWORD>(length), &put, nullptr) || put == 0) {
                m_error = GetLastError();
                if (!m_error) m_error = ERROR_DISK_FULL;
                return false;
            }
            in += put;
            length -= put;
        }
        return true;
    }
    bool Close(std::string* error) override {
        if (m_file != INVALID_HANDLE_VALUE && !CloseHandle(m_file) && !m_error) m_error = GetLastError();
        m_file = INVALID_HANDLE_VALUE;
        if (m_error) *error = Reason(m_error);
        return m_error == 0;
    }

private:
    HANDLE m_file;
    DWORD m_error = 0;
};

class WinTarget : public TargetFolder {
public:
    WinTarget(const std::wstring& root, std::vector<HANDLE> held) : m_root(root), m_held(std::move(held)) {}
    ~WinTarget() override {
        for (HANDLE folder : m_held) CloseHandle(folder);
        for (auto& folder : m_folders) CloseHandle(folder.second);
    }

    bool MakeFolder(const std::string& relative, bool* created, std::string* error) override {
        const std::wstring path = Path(relative);
        *created = CreateDirectoryW(path.c_str(), nullptr) != 0;
        const DWORD why = GetLastError();
        if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
            *error = "cannot make the folder \"" + relative + "\": " + Reason(why);
            return false;
        }
        // A junction or link would lead the files out of the target folder.
        HANDLE folder = HoldFolder(path);
        if (!folder) {
            *error = "\"" + relative + "\" is in the way: not a folder, or a link";
            return false;
        }
        m_folders[relative] = folder;
        return true;
    }

    std::unique_ptr<TempFile> CreateNew(const std::string& relative, bool* exists, std::string* error) override {
        HANDLE file = CreateFileW(Path(relative).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            const DWORD why = GetLastError();
            *exists = why == ERROR_FILE_EXISTS || why == ERROR_ALREADY_EXISTS;
            *error = "cannot create \"" + relative + "\": " + Reason(why);
            return nullptr;
        }
        return std::make_unique<WinTempFile>(file);
    }

    bool Replace(const std::string& from, const std::string& to, std::string* error) override {
        if (MoveFileExW(Path(from).c_str(), Path(to).c_str(), MOVEFILE_REPLACE_EXISTING)) return true;
        *error = "cannot put \"" + to + "\" in place: " + Reason(GetLastError());
        return false;
    }

    void RemoveFile(const std::string& relative) override { DeleteFileW(Path(relative).c_str()); }
    void RemoveEmptyFolder(const std::string& relative) override {
        // Our own hold on the folder would stop its removal.
        auto held = m_folders.find(relative);
        if (held != m_folders.end()) {
            CloseHandle(held->second);
            m_folders.erase(held);
        }
        RemoveDirectoryW(Path(relative).c_str());
    }

private:
    std::wstring Path(const std::string& relative) const {
        std::wstring path = m_root + L"\\" + Wide(relative);
        for (wchar_t& c : path) {
            if (c == L'/') c = L'\\';
        }
        return path;
    }

    std::wstring m_root;
    std::vector<HANDLE> m_held;               // the target folder and every folder above it
    std::map<std::string, HANDLE> m_folders;  // the folders inside it, held the same way
};

}  // namespace

std::unique_ptr<TargetFolder> OpenTarget(const std::string& folder, std::string* error) {
    const std::wstring given = Wide(folder);
    const DWORD n = GetFullPathNameW(given.c_str(), 0, nullptr, nullptr);
    std::wstring full(n, L'\0');
    if (n == 0 || GetFullPathNameW(given.c_str(), n, &full[0], nullptr) == 0) {
        *error = Reason(GetLastError());
        return nullptr;
    }
    full.resize(wcslen(full.c_str()));
    while (full.size() > 3 && full.back() == L'\\') full.pop_back();
    // Every folder on the way is made when missing, then checked and held before the
    // next is made: a link anywhere on the path would lead the files elsewhere.
    const size_t rootLength = RootLength(full);
    std::vector<size_t> ends;
    for (size_t pos = full.find(L'\\', rootLength); pos != std::wstring::npos; pos = full.find(L'\\', pos + 1)) {
        ends.push_back(pos);
    }
    if (full.size() > rootLength) ends.push_back(full.size());
    std::vector<HANDLE> held;
    for (size_t end : ends) {
        const std::wstring part = full.substr(0, end);
        CreateDirectoryW(part.c_str(), nullptr);
        const DWORD why = GetLastError();
        const DWORD attributes = GetFileAttributesW(part.c_str());
        HANDLE folder = attributes == INVALID_FILE_ATTRIBUTES ? nullptr : HoldFolder(part);
        if (!folder) {
            for (HANDLE h : held) CloseHandle(h);
            *error = "\"" + Utf8(part) + "\" " +
                     (attributes == INVALID_FILE_ATTRIBUTES ? "cannot be made (" + Reason(why) + ")"
                      : attributes & FILE_ATTRIBUTE_REPARSE_POINT ? "is a link or junction: nothing is unpacked through it"
                                                                  : "is not a folder");
            return nullptr;
        }
        held.push_back(folder);
    }
    if (full.back() == L'\\') full.pop_back();
    // Long paths, so deep archive entries fit.
    const std::wstring root = full.compare(0, 4, L"\\\\?\\") == 0 ? full
                              : full.compare(0, 2, L"\\\\") == 0 ? L"\\\\?\\UNC\\" + full.substr(2)
                                                                 : L"\\\\?\\" + full;
    return std::make_unique<WinTarget>(root, std::move(held));
}

}  // namespace pack
}  // namespace korv
