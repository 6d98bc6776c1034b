// Windows' own DLLs come from System32 only. A DLL that is not one of the system's
// KnownDLLs is otherwise looked for beside the program first, where anyone who can drop
// a file next to KorvUpdate.exe (a download folder, a USB stick) would have it run.
#pragma once

namespace korv {
namespace pack {

// The first act of every program we ship: from then on the process loads DLLs from
// System32 only. WinInet, CNG and the cabinet library are delay-loaded (no import at the
// start); the loader hook here takes each from System32 at its first call, on a Windows 7
// without SetDefaultDllDirectories too, by its full path.
void LoadSystemLibrariesOnly();

// A system DLL loaded from System32 and nowhere else, for a caller that looks its
// functions up one by one (a function a Windows or Wine lacks is then simply missing);
// null when it cannot be loaded. The result is the DLL's HMODULE.
void* LoadSystemLibrary(const char* name);

}  // namespace pack
}  // namespace korv
