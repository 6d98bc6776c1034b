// The package stub's machine on Windows: its own file from GetModuleFileNameW and its raw
// command line; the target folder is the package library's (package/win32/TargetFolder).
#include "StubSystem.h"

#include <windows.h>

#include "FileSource.h"
#include "Switches.h"
#include "SystemLibraries.h"
#include "Utf16.h"

namespace korv {
namespace pack {

namespace {

std::string g_messages;


std::wstring ModulePath() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, &path[0], static_cast<DWORD>(path.size()));
        if (n == 0) return L"";
        if (n < path.size()) return path.substr(0, n);
        path.resize(path.size() * 2);
    }
}

}  // namespace

std::unique_ptr<Source> OpenSelf(std::string* error) {
    const std::wstring path = ModulePath();
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    LARGE_INTEGER size;
    if (file == INVALID_HANDLE_VALUE || !GetFileSizeEx(file, &size)) {
        *error = Reason(GetLastError());
        if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
        return nullptr;
    }
    return std::make_unique<FileSource>(file, static_cast<uint64_t>(size.QuadPart));
}

std::vector<std::string> Arguments(int, char**) {
    // The raw line: a C runtime's argv would read the trailing backslash of
    // "/T:C:\KVtemp\SetFile\" before a quote as an escape.
    return SplitRawCommandLine(Utf8(GetCommandLineW()));
}

void StartUp() { LoadSystemLibrariesOnly(); }

std::string ProgramName() {
    const std::wstring path = ModulePath();
    return Utf8(path.substr(path.find_last_of(L"\\/") + 1));
}

namespace {
void WriteTo(DWORD which, const std::string& line) {
    HANDLE out = GetStdHandle(which);
    if (out == nullptr || out == INVALID_HANDLE_VALUE) return;
    const std::string text = line + "\r\n";
    DWORD put;
    WriteFile(out, text.data(), static_cast<DWORD>(text.size()), &put, nullptr);
}
}  // namespace

void Say(const std::string& line) {
    g_messages += line + "\n";
    WriteTo(STD_OUTPUT_HANDLE, line);
}

void Complain(const std::string& line) {
    g_messages += line + "\n";
    WriteTo(STD_ERROR_HANDLE, line);
}

// A package started from Explorer has no console: show the lines in one box.
void ShowMessages(const std::string& program, bool failed) {
    if (g_messages.empty()) return;
    MessageBoxW(nullptr, Wide(g_messages).c_str(), Wide(program).c_str(),
                MB_OK | (failed ? MB_ICONEXCLAMATION : MB_ICONINFORMATION));
}

}  // namespace pack
}  // namespace korv
