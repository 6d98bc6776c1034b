/* A program in an update package's place, for the tests of what the utility starts.
   Whenever it runs it writes "<its own path>.ran". Beside it, "real-NICE.exe" is run with
   the same command line (and its exit code returned), and "leave-child" makes it first
   start a copy of itself that outlives it: after 5 s the copy writes "<path>.late".
   "child-holds-job" beside it gives that copy a handle of the job the program runs in
   (taken from its parent), so that the job outlives its creator's handle; "dump-env"
   makes it write its environment to "<path>.env". */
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

static BOOL exists_beside(const char *self, const char *name)
{
    char path[MAX_PATH + 32];
    char *slash;
    strcpy(path, self);
    slash = strrchr(path, '\\');
    if (!slash) return FALSE;
    strcpy(slash + 1, name);
    return GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES;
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

/* An inheritable handle of the job this process runs in, copied from the parent's handles
   (whoever started us holds one), or NULL. */
static HANDLE job_of_parent(void)
{
    PROCESSENTRY32 entry;
    DWORD parent = 0, self = GetCurrentProcessId();
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0), process, job = NULL;
    ULONG_PTR value;
    if (snapshot == INVALID_HANDLE_VALUE) return NULL;
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32First(snapshot, &entry); more; more = Process32Next(snapshot, &entry))
        if (entry.th32ProcessID == self) parent = entry.th32ParentProcessID;
    CloseHandle(snapshot);
    process = parent ? OpenProcess(PROCESS_DUP_HANDLE, FALSE, parent) : NULL;
    if (!process) return NULL;
    for (value = 4; value < 0x10000 && !job; value += 4) {
        HANDLE copy;
        BOOL inside = FALSE;
        JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info;
        if (!DuplicateHandle(process, (HANDLE)value, GetCurrentProcess(), &copy, 0, TRUE,
                             DUPLICATE_SAME_ACCESS))
            continue;
        if (QueryInformationJobObject(copy, JobObjectBasicAccountingInformation, &info, sizeof info, NULL)
            && IsProcessInJob(GetCurrentProcess(), copy, &inside) && inside)
            job = copy;
        else
            CloseHandle(copy);
    }
    CloseHandle(process);
    return job;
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
    if (exists_beside(self, "dump-env")) dump_environment(self);
    if (exists_beside(self, "leave-child")) {
        HANDLE job = exists_beside(self, "child-holds-job") ? job_of_parent() : NULL;
        if (start(self, line, job != NULL, &process)) {
            CloseHandle(process.hProcess);
            CloseHandle(process.hThread);
        }
    }
    strcpy(beside, self);
    slash = strrchr(beside, '\\');
    if (!slash) return 0;
    strcpy(slash + 1, "real-NICE.exe");
    if (GetFileAttributesA(beside) == INVALID_FILE_ATTRIBUTES) return 0;
    if (!start(beside, GetCommandLineA(), FALSE, &process)) return 1;
    WaitForSingleObject(process.hProcess, INFINITE);
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    return (int)code;
}
