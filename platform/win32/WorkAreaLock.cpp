// The work area's lock: a named mutex in the global namespace, which every session and
// account on the PC sees, as C:\KVtemp is one folder for them all. Its handle is held
// until the process ends and is not inherited, so a package we start never holds it.
#include <windows.h>

#include "System.h"

namespace korv {
namespace sys {

bool LockWorkArea() {
    HANDLE mutex = CreateMutexW(nullptr, FALSE, L"Global\\KorvUpdate.KVtemp");
    DWORD error = GetLastError();
    // None made: another account's lock, which we may not open, or the name taken by
    // another kind of object. Either way a run cannot tell the work area is free.
    if (!mutex) return false;
    if (error == ERROR_ALREADY_EXISTS) {
        CloseHandle(mutex);
        return false;
    }
    return true;
}

}  // namespace sys
}  // namespace korv
