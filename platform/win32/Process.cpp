// Starting the update package and waiting for it.
#include <windows.h>

#include <vector>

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
    const DWORD flags = NORMAL_PRIORITY_CLASS | (job ? CREATE_SUSPENDED : 0);
    if (!CreateProcessA(application.c_str(), line.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr,
                        &startup, &process)) {
        if (job) CloseHandle(job);
        return false;
    }
    if (job) {
        if (!AssignProcessToJobObject(job, process.hProcess)) {
            CloseHandle(job);
            job = nullptr;
        }
        ResumeThread(process.hThread);
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    exitCode = GetExitCodeProcess(process.hProcess, &code) ? code : 1;
    if (job) CloseHandle(job);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    return true;
}

}  // namespace sys
}  // namespace korv
