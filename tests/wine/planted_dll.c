/* A DLL planted beside a program under the name of a system DLL that is no KnownDLL
   (wininet.dll, bcrypt.dll, cabinet.dll): whenever it is loaded it writes "<its own
   path>.loaded". The program must take the system's own from System32 instead. */
#include <windows.h>
#include <string.h>

BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID reserved)
{
    char path[MAX_PATH + 16];
    DWORD length, written;
    HANDLE file;
    (void)reserved;
    if (reason != DLL_PROCESS_ATTACH) return TRUE;
    length = GetModuleFileNameA(self, path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return TRUE;
    strcat(path, ".loaded");
    file = CreateFileA(path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file != INVALID_HANDLE_VALUE) {
        WriteFile(file, "loaded", 6, &written, NULL);
        CloseHandle(file);
    }
    return TRUE;
}
