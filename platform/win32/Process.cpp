// Starting the update package and waiting for it.
#include <windows.h>

#include <vector>

#include "System.h"

namespace korv {
namespace sys {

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
    if (!CreateProcessA(application.c_str(), line.data(), nullptr, nullptr, FALSE,
                        NORMAL_PRIORITY_CLASS, nullptr, nullptr, &startup, &process)) {
        return false;
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    exitCode = GetExitCodeProcess(process.hProcess, &code) ? code : 1;
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    return true;
}

}  // namespace sys
}  // namespace korv
