// Starting the update package and waiting for it.
#include <windows.h>

#include <string>
#include <vector>

#include "Settings.h"
#include "System.h"

namespace korv {
namespace sys {

namespace {

// A job that ends every process in it when its last handle is closed: whatever the
// package starts ends with it. Null when the system gives none (a job of our own that
// allows no other): the package then runs as it always did.
HANDLE KillOnCloseJob() {
    HANDLE job = CreateJobObjectA(nullptr, nullptr);
    if (!job) return nullptr;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits;
    ZeroMemory(&limits, sizeof limits);
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
        CloseHandle(job);
        return nullptr;
    }
    return job;
}

// Text between UTF-16, as the system keeps the environment, and UTF-8, as the engine
// takes it.
std::string ToUtf8(const wchar_t* text, size_t length) {
    const int size = static_cast<int>(length);
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, size, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
    if (n > 0) WideCharToMultiByte(CP_UTF8, 0, text, size, &out[0], n, nullptr, nullptr);
    return out;
}

std::wstring ToUtf16(const std::string& text) {
    const int size = static_cast<int>(text.size());
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
    std::wstring out(static_cast<size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), size, &out[0], n);
    return out;
}

// The environment block the package is started with: ours, as the engine hands it on
// (without the modem's login), each entry ended by a zero and the block by another.
std::vector<wchar_t> PackageEnvironmentBlock() {
    std::vector<std::string> current;
    if (wchar_t* block = GetEnvironmentStringsW()) {
        for (const wchar_t* entry = block; *entry; entry += wcslen(entry) + 1) {
            current.push_back(ToUtf8(entry, wcslen(entry)));
        }
        FreeEnvironmentStringsW(block);
    }
    std::vector<wchar_t> out;
    for (const std::string& entry : PackageEnvironment(current)) {
        const std::wstring wide = ToUtf16(entry);
        out.insert(out.end(), wide.begin(), wide.end());
        out.push_back(L'\0');
    }
    if (out.empty()) out.push_back(L'\0');
    out.push_back(L'\0');
    return out;
}

// Ends every process in the job, then lets the job go: a process in it that holds a
// handle of its own to the job (a duplicate of ours) would keep it open, and itself
// alive, past our closing.
void EndJob(HANDLE job) {
    if (!job) return;
    TerminateJobObject(job, 1);
    CloseHandle(job);
}

}  // namespace

bool RunAndWait(const std::string& application, const std::string& commandLine,
                uint32_t& exitCode) {
    // CreateProcessA may write into the command line: hand it a copy.
    std::vector<char> line(commandLine.begin(), commandLine.end());
    line.push_back('\0');
    STARTUPINFOA startup;
    ZeroMemory(&startup, sizeof startup);
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process;
    ZeroMemory(&process, sizeof process);
    HANDLE job = KillOnCloseJob();
    // Suspended until it is in the job, so that nothing it starts can escape it.
    const DWORD flags = NORMAL_PRIORITY_CLASS | CREATE_UNICODE_ENVIRONMENT | (job ? CREATE_SUSPENDED : 0);
    std::vector<wchar_t> environment = PackageEnvironmentBlock();
    if (!CreateProcessA(application.c_str(), line.data(), nullptr, nullptr, FALSE, flags, environment.data(),
                        nullptr, &startup, &process)) {
        EndJob(job);
        return false;
    }
    if (job) {
        if (!AssignProcessToJobObject(job, process.hProcess)) {
            EndJob(job);
            job = nullptr;
        }
        ResumeThread(process.hThread);
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    exitCode = GetExitCodeProcess(process.hProcess, &code) ? code : 1;
    EndJob(job);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    return true;
}

}  // namespace sys
}  // namespace korv
