#include "FirmwareUpdateApp.h"

#include <clocale>
#include <cstdio>

#include "AppName.h"
#include "FirmwareUpdateDlg.h"
#include "Settings.h"
#include "System.h"
#include "TerminalDialog.h"
#include "Trace.h"

namespace korv {
namespace tty {

namespace {

void PrintUsage(std::FILE* to, const std::string& name) {
    std::fprintf(to,
                 "usage: %s [-h | --help | --version]\n"
                 "  Updates the modem's firmware and files from the update package (NICE.exe,\n"
                 "  SMARTRO.exe, ...) in the current folder, in a terminal dialog. It takes no other\n"
                 "  argument: the connection settings come from the environment (KORV_MODEM_ADDRESS,\n"
                 "  KORV_MODEM_PORT, KORV_FTP_USER, KORV_FTP_PASSWORD, ...; see KorvUpdate(1)).\n",
                 name.c_str());
}

}  // namespace

int CFirmwareUpdateApp::Run(int argc, char** argv) {
    std::setlocale(LC_ALL, "");
    m_strAppName = ExecutableAppName(argc > 0 ? argv[0] : nullptr);
    // On Linux a command answers --help and --version; anything else it was given is a
    // mistake to say, never a run of the dialog that would contact the modem.
    if (argc > 1) {
        const std::string arg = argv[1];
        const bool help = arg == "--help" || arg == "-h";
        if (argc == 2 && help) {
            PrintUsage(stdout, m_strAppName);
            return 0;
        }
        if (argc == 2 && arg == "--version") {
            std::printf("%s %s\n", m_strAppName.c_str(), KORV_VERSION);
            return 0;
        }
        std::fprintf(stderr, "%s: unknown argument \"%s\"\n", m_strAppName.c_str(),
                     argc == 2 || (!help && arg != "--version") ? arg.c_str() : argv[2]);
        PrintUsage(stderr, m_strAppName);
        return 2;
    }
    InitInstance();
    return m_exitCode;
}

void CFirmwareUpdateApp::InitInstance() {
    std::unique_ptr<IPlatform> platform = CreatePlatform();
    TerminalDialog window(m_strAppName);
    std::string error;
    if (!window.Open(error)) {
        std::fprintf(stderr, "%s: %s\n", m_strAppName.c_str(), error.c_str());
        m_exitCode = 1;
        return;
    }

    // Close-on-exec: the package inherits no descriptor of ours.
    std::string tracePath = ReadSetting(*platform, kTracePath);
    trace::Open(tracePath.empty() ? nullptr : std::fopen(tracePath.c_str(), "ae"), sys::Cp949ToUtf8);
    TracingView tracing(window);
    IDialogView& view = trace::IsOn() ? static_cast<IDialogView&>(tracing) : window;
    {
        CFirmwareUpdateDlg dlg(view, *platform, m_strAppName);
        int signo = window.DoModal(dlg);
        if (signo) m_exitCode = 128 + signo;
        // The dialog is gone by now: the line stays on the terminal for the technician.
        if (signo && dlg.UpdateCutShort()) {
            std::fprintf(stderr,
                         "%s: the update was stopped after it began to change the modem: the modem may be half "
                         "updated. Run %s again before switching the modem off.\n",
                         m_strAppName.c_str(), m_strAppName.c_str());
        }
    }
    trace::Close();
}

}  // namespace tty
}  // namespace korv
