// Files and folders through the Windows functions.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <cwchar>
#include <vector>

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
    bool Rewind() override {
        LARGE_INTEGER start = {};
        return SetFilePointerEx(m_file, start, nullptr, FILE_BEGIN) != 0;
    }

private:
    HANDLE m_file;
};

// The system's own reading of a path that the ANSI functions take, with the long-path
// prefix, so a deep tree that a package unpacked can be walked and removed whole.
std::wstring LongPath(const std::string& path) {
    int n = MultiByteToWideChar(CP_ACP, 0, path.data(), static_cast<int>(path.size()), nullptr, 0);
    if (n <= 0) return std::wstring();
    std::wstring wide(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_ACP, 0, path.data(), static_cast<int>(path.size()), &wide[0], n);
    DWORD size = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (size == 0) return std::wstring();
    std::wstring full(size, L'\0');
    size = GetFullPathNameW(wide.c_str(), size, &full[0], nullptr);
    full.resize(size);
    if (full.compare(0, 4, L"\\\\?\\") == 0) return full;
    if (full.compare(0, 2, L"\\\\") == 0) return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

// True when the handle holds the entry at `path` itself. Wine opens what a Unix link
// leads to even when asked for the link, and deletes that: its path then differs.
bool IsEntryAt(HANDLE handle, const std::wstring& path) {
    DWORD size = GetFinalPathNameByHandleW(handle, nullptr, 0, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (size == 0) return false;
    std::wstring final(size, L'\0');
    DWORD n = GetFinalPathNameByHandleW(handle, &final[0], size, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0 || n >= size) return false;
    return CompareStringOrdinal(final.data(), static_cast<int>(n), path.data(), static_cast<int>(path.size()),
                                TRUE) == CSTR_EQUAL;
}

// Opens the entry at `path` itself, a link as the link, or fails.
HANDLE OpenAsItself(const std::wstring& path, DWORD access, DWORD share) {
    HANDLE handle = CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return handle;
    if (!IsEntryAt(handle, path)) {
        CloseHandle(handle);
        return INVALID_HANDLE_VALUE;
    }
    return handle;
}

// The entry at `path`, opened so that it can be deleted.
HANDLE OpenEntry(const std::wstring& path) {
    return OpenAsItself(path, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
}

// The folder at `path`, held without delete sharing while its entries are removed:
// it cannot be renamed or swapped for a link meanwhile. (A handle with delete access
// would make Wine refuse to list the folder.)
HANDLE HoldFolder(const std::wstring& path) {
    return OpenAsItself(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE);
}

DWORD OpenedAttributes(HANDLE entry) {
    FILE_ATTRIBUTE_TAG_INFO info;
    if (!GetFileInformationByHandleEx(entry, FileAttributeTagInfo, &info, sizeof info)) {
        return INVALID_FILE_ATTRIBUTES;
    }
    return info.FileAttributes;
}

// Deletes exactly the opened entry (an empty folder, a file or a link) and closes it.
bool DeleteOpened(HANDLE entry) {
    FILE_DISPOSITION_INFO disposition;
    disposition.DeleteFile = TRUE;
    bool ok = SetFileInformationByHandle(entry, FileDispositionInfo, &disposition, sizeof disposition);
    if (!ok && GetLastError() == ERROR_ACCESS_DENIED) {
        // A read-only entry: clear the flag on this very entry, then delete it.
        FILE_BASIC_INFO basic;
        if (GetFileInformationByHandleEx(entry, FileBasicInfo, &basic, sizeof basic) &&
            (basic.FileAttributes & FILE_ATTRIBUTE_READONLY)) {
            basic.FileAttributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
            if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
            ok = SetFileInformationByHandle(entry, FileBasicInfo, &basic, sizeof basic) &&
                 SetFileInformationByHandle(entry, FileDispositionInfo, &disposition, sizeof disposition);
        }
    }
    CloseHandle(entry);
    return ok;
}

// Removes a link or junction itself, never what it leads to. Only a link that the
// system opens as the link is removed: Wine lists a Unix link to a folder as a reparse
// point but opens, renames and removes the folder behind it, so there it stays put.
bool RemoveLink(const std::wstring& path) {
    HANDLE entry = OpenEntry(path);
    if (entry == INVALID_HANDLE_VALUE) return false;
    DWORD attributes = OpenedAttributes(entry);
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        CloseHandle(entry);
        return false;
    }
    return DeleteOpened(entry);
}

// Removes what is at `path` now, as itself: a file, a link or an empty folder.
bool RemoveEntry(const std::wstring& path) {
    HANDLE entry = OpenEntry(path);
    return entry != INVALID_HANDLE_VALUE && DeleteOpened(entry);
}

std::string Narrow(const std::wstring& wide, UINT codePage) {
    int n = WideCharToMultiByte(codePage, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    if (n <= 0) return std::string();
    std::string narrow(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(codePage, 0, wide.data(), static_cast<int>(wide.size()), &narrow[0], n, nullptr, nullptr);
    return narrow;
}

// Adds the files below `wide` (a long path) to `files`: `name` and `path` are the
// folder's own, relative in UTF-8 and as the ANSI functions take it.
bool ListBelow(const std::wstring& wide, const std::string& name, const std::string& path,
               std::vector<FoundFile>& files) {
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((wide + L"\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return false;
    bool ok = true;
    do {
        if (std::wcscmp(found.cFileName, L".") == 0 || std::wcscmp(found.cFileName, L"..") == 0) continue;
        const std::string leaf = Narrow(found.cFileName, CP_UTF8);
        const std::string inside = name.empty() ? leaf : name + "/" + leaf;
        const std::string entryPath = path + "\\" + Narrow(found.cFileName, CP_ACP);
        if (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
            ok = false;
        } else if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            ok = ListBelow(wide + L"\\" + found.cFileName, inside, entryPath, files);
        } else {
            files.push_back({inside, entryPath});
        }
    } while (ok && FindNextFileW(search, &found));
    FindClose(search);
    return ok;
}

// The security of a folder that is ours alone: owned by the account this process runs as,
// full control for it, SYSTEM and Administrators, passed on to everything made inside, and
// nothing inherited from the drive (which lets every signed-in user change what is made
// under C:\).
class PrivateSecurity {
public:
    PrivateSecurity() {
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return;
        DWORD size = 0;
        GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        std::vector<BYTE> user(size ? size : 1);
        wchar_t* sid = nullptr;
        if (size && GetTokenInformation(token, TokenUser, user.data(), size, &size) &&
            ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &sid)) {
            PSID userSid = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
            m_user.assign(static_cast<BYTE*>(userSid), static_cast<BYTE*>(userSid) + GetLengthSid(userSid));
            std::wstring sddl = L"O:" + std::wstring(sid) + L"D:P(A;OICI;FA;;;" + std::wstring(sid) +
                                L")(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
            ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &m_descriptor,
                                                                 nullptr);
            LocalFree(sid);
        }
        CloseHandle(token);
    }
    ~PrivateSecurity() {
        if (m_descriptor) LocalFree(m_descriptor);
    }
    PrivateSecurity(const PrivateSecurity&) = delete;
    PrivateSecurity& operator=(const PrivateSecurity&) = delete;

    // Null when the descriptor could not be made.
    SECURITY_ATTRIBUTES* Attributes() {
        if (!m_descriptor) return nullptr;
        m_attributes = {sizeof m_attributes, m_descriptor, FALSE};
        return &m_attributes;
    }

    // True when the folder opened as `folder` reads back as made: owned by this account,
    // with an access list that inherits nothing and allows no one but this account (full
    // control), SYSTEM and Administrators. (Wine reads back a list made from the Unix
    // folder's mode, without the protection flag and the Administrators entry: what it
    // shows must pass too, and does, as it inherits nothing and names no one else.)
    bool Holds(HANDLE folder) const {
        if (m_user.empty()) return false;
        PSID owner = nullptr;
        PACL dacl = nullptr;
        PSECURITY_DESCRIPTOR read = nullptr;
        if (GetSecurityInfo(folder, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                            nullptr, &dacl, nullptr, &read) != ERROR_SUCCESS) {
            return false;
        }
        PSID user = const_cast<BYTE*>(m_user.data());
        BYTE system[SECURITY_MAX_SID_SIZE], admins[SECURITY_MAX_SID_SIZE];
        DWORD systemSize = sizeof system, adminsSize = sizeof admins;
        bool ok = owner && EqualSid(owner, user) && dacl && dacl->AceCount > 0 &&
                  CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &systemSize) &&
                  CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &adminsSize);
        bool userHasAll = false;
        for (DWORD i = 0; ok && i < dacl->AceCount; ++i) {
            void* entry = nullptr;
            ok = GetAce(dacl, i, &entry) != 0;
            const auto* header = ok ? static_cast<const ACE_HEADER*>(entry) : nullptr;
            ok = ok && header->AceType == ACCESS_ALLOWED_ACE_TYPE && !(header->AceFlags & INHERITED_ACE);
            if (!ok) break;
            auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
            PSID sid = &allowed->SidStart;
            bool mine = EqualSid(sid, user) != 0;
            ok = mine || EqualSid(sid, system) || EqualSid(sid, admins);
            if (mine && (allowed->Mask & FILE_ALL_ACCESS) == FILE_ALL_ACCESS) userHasAll = true;
        }
        LocalFree(read);
        return ok && userHasAll;
    }

private:
    PSECURITY_DESCRIPTOR m_descriptor = nullptr;
    SECURITY_ATTRIBUTES m_attributes{};
    std::vector<BYTE> m_user;
};

struct Folder {
    std::wstring path;
    HANDLE held;    // the folder itself, held while it is listed
    HANDLE search;  // its listing, INVALID_HANDLE_VALUE before the first entry
};

}  // namespace

bool MakeFolder(const std::string& path) {
    // A link or junction in the folder's place is removed, so the folder made is real.
    DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        RemoveLink(LongPath(path));
    }
    // Every folder the engine makes holds what it uploads: none is made open to others,
    // and one that does not read back as ours alone (a drive that keeps no access lists)
    // is not used.
    PrivateSecurity security;
    SECURITY_ATTRIBUTES* attributesForNew = security.Attributes();
    if (!attributesForNew || !CreateDirectoryA(path.c_str(), attributesForNew)) return false;
    std::wstring made = LongPath(path);
    HANDLE folder = made.empty() ? INVALID_HANDLE_VALUE
                                 : OpenAsItself(made, READ_CONTROL | FILE_READ_ATTRIBUTES,
                                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    if (folder == INVALID_HANDLE_VALUE) return false;
    DWORD opened = OpenedAttributes(folder);
    bool ours = opened != INVALID_FILE_ATTRIBUTES && (opened & FILE_ATTRIBUTE_DIRECTORY) &&
                !(opened & FILE_ATTRIBUTE_REPARSE_POINT) && security.Holds(folder);
    CloseHandle(folder);
    return ours;
}

// A walk of our own rather than the shell's delete, which follows links out of the
// tree under Wine. Depth first with an explicit stack, so no tree is too deep for it;
// each folder is opened as itself and held while its entries go, a link is removed as
// a link and never entered.
bool RemoveTree(const std::string& path) {
    std::wstring top = LongPath(path);
    DWORD topAttributes = top.empty() ? INVALID_FILE_ATTRIBUTES : GetFileAttributesW(top.c_str());
    if (topAttributes == INVALID_FILE_ATTRIBUTES) {
        // Nothing there is nothing left; anything else that stops the look may hide a tree.
        DWORD error = GetLastError();
        return !top.empty() && (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND);
    }

    bool ok = true;
    std::vector<Folder> stack;
    auto visit = [&](const std::wstring& entryPath, DWORD listed) {
        if (!(listed & FILE_ATTRIBUTE_DIRECTORY)) {
            ok = RemoveEntry(entryPath) && ok;
            return;
        }
        if (listed & FILE_ATTRIBUTE_REPARSE_POINT) {
            ok = RemoveLink(entryPath) && ok;
            return;
        }
        HANDLE held = HoldFolder(entryPath);
        DWORD opened = held == INVALID_HANDLE_VALUE ? INVALID_FILE_ATTRIBUTES : OpenedAttributes(held);
        if (opened == INVALID_FILE_ATTRIBUTES || !(opened & FILE_ATTRIBUTE_DIRECTORY) ||
            (opened & FILE_ATTRIBUTE_REPARSE_POINT)) {
            // It changed since it was listed: removed as what it is now, never entered.
            if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
            ok = opened != INVALID_FILE_ATTRIBUTES && RemoveEntry(entryPath) && ok;
            return;
        }
        stack.push_back({entryPath, held, INVALID_HANDLE_VALUE});
    };

    visit(top, topAttributes);
    while (!stack.empty()) {
        Folder& folder = stack.back();
        WIN32_FIND_DATAW found;
        bool more;
        if (folder.search == INVALID_HANDLE_VALUE) {
            folder.search = FindFirstFileW((folder.path + L"\\*").c_str(), &found);
            more = folder.search != INVALID_HANDLE_VALUE;
        } else {
            more = FindNextFileW(folder.search, &found) != 0;
        }
        if (!more) {
            if (folder.search != INVALID_HANDLE_VALUE) FindClose(folder.search);
            CloseHandle(folder.held);
            ok = RemoveEntry(folder.path) && ok;
            stack.pop_back();
            continue;
        }
        if (std::wcscmp(found.cFileName, L".") == 0 || std::wcscmp(found.cFileName, L"..") == 0) continue;
        std::wstring child = folder.path + L"\\" + found.cFileName;
        visit(child, found.dwFileAttributes);
    }
    return ok;
}

// The file itself, never what a link in its place or on the way to it leads to.
bool RemoveFile(const std::string& path) {
    std::wstring full = LongPath(path);
    HANDLE entry = full.empty() ? INVALID_HANDLE_VALUE : OpenEntry(full);
    if (entry == INVALID_HANDLE_VALUE) return false;
    DWORD attributes = OpenedAttributes(entry);
    if (attributes == INVALID_FILE_ATTRIBUTES ||
        ((attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT))) {
        CloseHandle(entry);
        return false;
    }
    return DeleteOpened(entry);
}

std::string SearchedFolder(const std::string& pattern) {
    char full[MAX_PATH];
    char* namePart = nullptr;
    DWORD n = GetFullPathNameA(pattern.c_str(), sizeof full, full, &namePart);
    if (n == 0 || n >= sizeof full) return std::string();
    std::string folder = namePart ? std::string(full, static_cast<size_t>(namePart - full)) : full;
    // "C:\" keeps its backslash; a deeper folder is named without one.
    if (folder.size() > 3 && folder.back() == '\\') folder.pop_back();
    return folder;
}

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

bool ListFiles(const std::string& folder, std::vector<FoundFile>& files) {
    files.clear();
    std::wstring wide = LongPath(folder);
    return !wide.empty() && ListBelow(wide, "", folder, files);
}

// The file itself, held with no write or delete sharing until the stream is closed: nobody
// can write to it, replace or remove it meanwhile, and a file someone holds open for
// writing is not opened at all. Never through a link in its place.
std::unique_ptr<IByteStream> OpenHeld(const std::string& path) {
    std::wstring full = LongPath(path);
    if (full.empty()) return nullptr;
    HANDLE file = OpenAsItself(full, GENERIC_READ, FILE_SHARE_READ);
    if (file == INVALID_HANDLE_VALUE) return nullptr;
    DWORD attributes = OpenedAttributes(file);
    if (attributes == INVALID_FILE_ATTRIBUTES ||
        (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) ||
        GetFileType(file) != FILE_TYPE_DISK) {
        CloseHandle(file);
        return nullptr;
    }
    return std::make_unique<FileStream>(file);
}

std::unique_ptr<IByteStream> OpenRead(const std::string& path) {
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return nullptr;
    return std::make_unique<FileStream>(file);
}

}  // namespace sys
}  // namespace korv
