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

int CFirmwareUpdateApp::Run(int argc, char** argv) {
    std::setlocale(LC_ALL, "");
    m_pszAppName = ExecutableAppName(argc > 0 ? argv[0] : nullptr);
    InitInstance();
    return m_exitCode;
}

bool CFirmwareUpdateApp::InitInstance() {
    std::unique_ptr<IPlatform> platform = CreatePlatform();
    TerminalDialog window(m_pszAppName);
    std::string error;
    if (!window.Open(error)) {
        std::fprintf(stderr, "%s: %s\n", m_pszAppName.c_str(), error.c_str());
        m_exitCode = 1;
        return false;
    }

    // Close-on-exec: the package inherits no descriptor of ours.
    std::string tracePath = ReadSetting(*platform, kTracePath);
    trace::Open(tracePath.empty() ? nullptr : std::fopen(tracePath.c_str(), "ae"), sys::Cp949ToUtf8);
    TracingView tracing(window);
    IDialogView& view = trace::IsOn() ? static_cast<IDialogView&>(tracing) : window;
    {
        CFirmwareUpdateDlg dlg(view, *platform, m_pszAppName);
        int signo = window.DoModal(dlg);
        if (signo) m_exitCode = 128 + signo;
    }
    trace::Close();
    return false;
}

}  // namespace tty
}  // namespace korv
