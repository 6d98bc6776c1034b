/* A program in an update package's place, for the tests of what the utility starts.
   Whenever it runs it writes "<its own path>.ran", and "<path>.login" when it sees the
   modem's login in its environment. Beside it, "real-NICE.exe" is run with the same
   command line (and its exit code returned), and "leave-child" makes it first start two
   copies of itself that would outlive it, one of them holding a duplicate of the utility's
   own handle to the job it runs in: after 5 s each copy writes "<path>.late". "dump-env"
   beside it makes it write its whole environment to "<path>.env". */
#include <windows.h>
#include <tlhelp32.h>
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

static BOOL start(const char *program, char *line, BOOL inherit, PROCESS_INFORMATION *process)
{
    STARTUPINFOA startup;
    ZeroMemory(&startup, sizeof startup);
    startup.cb = sizeof startup;
    return CreateProcessA(program, line, NULL, NULL, inherit, 0, NULL, NULL, &startup, process);
}

/* The utility's handle to the job this program runs in, duplicated into this program as
   inheritable: found by trying the utility's handle values. Null when there is none. */
static HANDLE parents_job(void)
{
    PROCESSENTRY32 entry;
    DWORD self = GetCurrentProcessId(), parent = 0, value;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0), process, mine;
    BOOL in;
    if (snapshot == INVALID_HANDLE_VALUE) return NULL;
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32First(snapshot, &entry); more; more = Process32Next(snapshot, &entry))
        if (entry.th32ProcessID == self) parent = entry.th32ParentProcessID;
    CloseHandle(snapshot);
    process = parent ? OpenProcess(PROCESS_DUP_HANDLE, FALSE, parent) : NULL;
    if (!process) return NULL;
    for (value = 4; value < 0x10000; value += 4) {
        if (!DuplicateHandle(process, (HANDLE)(ULONG_PTR)value, GetCurrentProcess(), &mine, 0, TRUE,
                             DUPLICATE_SAME_ACCESS))
            continue;
        if (IsProcessInJob(GetCurrentProcess(), mine, &in) && in) {
            CloseHandle(process);
            return mine;
        }
        CloseHandle(mine);
    }
    CloseHandle(process);
    return NULL;
}

static void dump_environment(const char *self)
{
    char path[MAX_PATH + 16];
    char *block = GetEnvironmentStringsA(), *at;
    DWORD written;
    HANDLE file;
    if (!block) return;
    for (at = block; *at; at += strlen(at) + 1) {}
    strcpy(path, self);
    strcat(path, ".env");
    file = CreateFileA(path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file != INVALID_HANDLE_VALUE) {
        WriteFile(file, block, (DWORD)(at - block), &written, NULL);
        CloseHandle(file);
    }
    FreeEnvironmentStringsA(block);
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
    if (GetEnvironmentVariableA("KORV_FTP_USER", NULL, 0) || GetEnvironmentVariableA("KORV_FTP_PASSWORD", NULL, 0))
        mark(self, ".login");
    strcpy(beside, self);
    slash = strrchr(beside, '\\');
    if (!slash) return 0;
    strcpy(slash + 1, "dump-env");
    if (GetFileAttributesA(beside) != INVALID_FILE_ATTRIBUTES) dump_environment(self);
    strcpy(slash + 1, "leave-child");
    if (GetFileAttributesA(beside) != INVALID_FILE_ATTRIBUTES) {
        HANDLE job = parents_job();
        if (start(self, line, FALSE, &process)) {
            CloseHandle(process.hProcess);
            CloseHandle(process.hThread);
        }
        /* This one inherits the job's handle, and with it keeps the job open. */
        if (job && start(self, line, TRUE, &process)) {
            CloseHandle(process.hProcess);
            CloseHandle(process.hThread);
        }
        if (job) CloseHandle(job);
        else mark(self, ".nojob");
    }
    strcpy(slash + 1, "real-NICE.exe");
    if (GetFileAttributesA(beside) == INVALID_FILE_ATTRIBUTES) return 0;
    if (!start(beside, GetCommandLineA(), FALSE, &process)) return 1;
    WaitForSingleObject(process.hProcess, INFINITE);
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    return (int)code;
}
