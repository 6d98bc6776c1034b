// korvcheck.exe, a console program: settings from the environment, the report on standard
// output (on a console as UTF-16 through WriteConsoleW, so Korean shows whatever the
// console's code page; redirected, as UTF-8), the exit status.
#include <windows.h>

#include <string>
#include <vector>

#include "CheckReport.h"
#include "Command.h"
#include "ModemCheck.h"
#include "Settings.h"
#include "System.h"
#include "SystemLibraries.h"
#include "Trace.h"

namespace {

volatile LONG g_stop = 0;

// Ctrl-C and Ctrl-Break end the run through its clean-up; a transfer under way ends
// first (WinInet offers no way to cut it short from here).
BOOL WINAPI OnControl(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
    InterlockedExchange(&g_stop, 1);
    return TRUE;
}

bool StopRequested() { return InterlockedCompareExchange(&g_stop, 0, 0) != 0; }

// A new folder of our own under the user's temporary folder, never the utility's C:\KVtemp.
std::string MakePrivateFolder() {
    std::vector<char> temp(MAX_PATH + 1);
    DWORD n = GetTempPathA(static_cast<DWORD>(temp.size()), temp.data());
    if (n == 0 || n >= temp.size()) return std::string();
    std::string base(temp.data(), n);
    if (base.back() != '\\') base += '\\';
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        std::string path = base + "korvcheck-" + std::to_string(GetCurrentProcessId()) + "-" +
                           std::to_string(GetTickCount() + attempt);
        if (CreateDirectoryA(path.c_str(), nullptr)) return path;
        if (GetLastError() != ERROR_ALREADY_EXISTS) break;
    }
    return std::string();
}

void Write(DWORD which, const std::string& utf8) {
    HANDLE out = GetStdHandle(which);
    if (out == nullptr || out == INVALID_HANDLE_VALUE || utf8.empty()) return;
    DWORD mode = 0;
    DWORD written = 0;
    if (GetConsoleMode(out, &mode)) {
        int size = static_cast<int>(utf8.size());
        int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
        if (n <= 0) return;
        std::wstring wide(static_cast<size_t>(n), L'\0');
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, &wide[0], n);
        WriteConsoleW(out, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
    } else {
        WriteFile(out, utf8.data(), static_cast<DWORD>(utf8.size()), &written, nullptr);
    }
}

}  // namespace

int main(int argc, char** argv) {
    korv::pack::LoadSystemLibrariesOnly();
    using namespace korv;
    check::Arguments args;
    std::string error;
    if (!check::ParseArguments(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc), args, error)) {
        Write(STD_ERROR_HANDLE, "korvcheck: " + error + "\n" + check::kUsage);
        return 2;
    }
    if (args.help || args.version) {
        Write(STD_OUTPUT_HANDLE, args.help ? check::kUsage : check::kVersionLine);
        return 0;
    }
    SetConsoleCtrlHandler(OnControl, TRUE);

    std::unique_ptr<IPlatform> platform = CreatePlatform();
    IPlatform& machine = *platform;
    trace::Open(platform->GetSetting(kTracePath.name),
                [&machine](const std::string& cp949) { return machine.ToUtf8(cp949); });
    trace::SetSecrets({ReadSetting(machine, kFtpUser), ReadSetting(machine, kFtpPassword)});

    std::string folder = MakePrivateFolder();
    if (folder.empty()) {
        Write(STD_ERROR_HANDLE, "korvcheck: cannot make a private folder in the temporary folder\n");
        trace::Close();
        return 2;
    }
    ModemReport report = check::Run(machine, args, folder, "\\/:", StopRequested);
    trace::Close();

    if (StopRequested()) {
        Write(STD_ERROR_HANDLE, "korvcheck: stopped\n");
        return 128 + 2;
    }
    Write(STD_OUTPUT_HANDLE, args.json ? FormatJson(report, machine) : FormatReport(report, machine));
    return report.exitStatus;
}
