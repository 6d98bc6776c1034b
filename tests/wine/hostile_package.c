/* A program in an update package's place, for the tests of what the utility starts.
   Whenever it runs it writes "<its own path>.ran". Beside it, "real-NICE.exe" is run with
   the same command line (and its exit code returned), and "leave-child" makes it first
   start a copy of itself that outlives it: after 5 s the copy writes "<path>.late". */
#include <windows.h>
#include <string.h>

static void mark(const char *self, const char *suffix)
{
    char path[MAX_PATH + 16];
    DWORD written;
    HANDLE file;
    strcpy(path, self);
    strcat(path, suffix);
    file = CreateFileA(path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) return;
    WriteFile(file, "ran", 3, &written, NULL);
    CloseHandle(file);
}

static BOOL start(const char *program, char *line, PROCESS_INFORMATION *process)
{
    STARTUPINFOA startup;
    ZeroMemory(&startup, sizeof startup);
    startup.cb = sizeof startup;
    return CreateProcessA(program, line, NULL, NULL, FALSE, 0, NULL, NULL, &startup, process);
}

int main(void)
{
    char self[MAX_PATH], beside[MAX_PATH + 32], line[32] = " /child";
    char *slash;
    PROCESS_INFORMATION process;
    DWORD code = 0;
    if (!GetModuleFileNameA(NULL, self, MAX_PATH)) return 1;
    if (strstr(GetCommandLineA(), "/child")) {
        Sleep(5000);
        mark(self, ".late");
        return 0;
    }
    mark(self, ".ran");
    strcpy(beside, self);
    slash = strrchr(beside, '\\');
    if (!slash) return 0;
    strcpy(slash + 1, "leave-child");
    if (GetFileAttributesA(beside) != INVALID_FILE_ATTRIBUTES && start(self, line, &process)) {
        CloseHandle(process.hProcess);
        CloseHandle(process.hThread);
    }
    strcpy(slash + 1, "real-NICE.exe");
    if (GetFileAttributesA(beside) == INVALID_FILE_ATTRIBUTES) return 0;
    if (!start(beside, GetCommandLineA(), &process)) return 1;
    WaitForSingleObject(process.hProcess, INFINITE);
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    return (int)code;
}
