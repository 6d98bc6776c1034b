#include "SystemLibraries.h"

#include <windows.h>
#include <delayimp.h>

#include <cstring>
#include <string>

#ifndef LOAD_LIBRARY_SEARCH_SYSTEM32
#define LOAD_LIBRARY_SEARCH_SYSTEM32 0x00000800
#endif

namespace korv {
namespace pack {

namespace {

// Whether this Windows has the search flags (Windows 8 on, or Windows 7 with its update
// KB2533623); without them only a full path keeps the program's folder out.
bool g_searchFlags = false;

// `name` from System32 and nowhere else.
HMODULE LoadFromSystem32(const char* name) {
    if (g_searchFlags) return LoadLibraryExA(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    wchar_t folder[MAX_PATH];
    const UINT length = GetSystemDirectoryW(folder, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return nullptr;
    std::wstring path(folder, length);
    path += L'\\';
    for (const char* c = name; *c; ++c) path += static_cast<wchar_t>(static_cast<unsigned char>(*c));
    // Its own imports are then looked for beside it, in System32, too.
    return LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

// The delay-load helper asks before it loads a DLL: it gets the one from System32. Should
// that fail, the helper's own LoadLibraryA still searches only the default folders that
// LoadSystemLibrariesOnly set.
FARPROC WINAPI BeforeDelayLoad(unsigned notification, PDelayLoadInfo info) {
    if (notification != dliNotePreLoadLibrary) return nullptr;
    return reinterpret_cast<FARPROC>(LoadFromSystem32(info->szDll));
}

}  // namespace

void LoadSystemLibrariesOnly() {
    // Looked up, not imported: a Windows 7 without the update lacks it, and the program
    // must still start there.
    using SetDirectories = BOOL(WINAPI*)(DWORD);
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    FARPROC found = kernel ? GetProcAddress(kernel, "SetDefaultDllDirectories") : nullptr;
    SetDirectories set = nullptr;
    static_assert(sizeof set == sizeof found, "a function pointer");
    std::memcpy(&set, &found, sizeof set);
    g_searchFlags = set && set(LOAD_LIBRARY_SEARCH_SYSTEM32);
}

void* LoadSystemLibrary(const char* name) { return LoadFromSystem32(name); }

}  // namespace pack
}  // namespace korv

extern "C" {
PfnDliHook __pfnDliNotifyHook2 = korv::pack::BeforeDelayLoad;
}
