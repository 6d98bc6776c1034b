/*
 * Starts the program, names it after its executable and runs the one modal dialog. WinMain must
 * set the module and name before InitInstance, which hands them to the window and the engine. The
 * platform is created first there, because the trace setting and the engine both depend on it.
 */
#include "FirmwareUpdateApp.h"

#include <commctrl.h>

#include "DialogWindow.h"
#include "FirmwareUpdateDlg.h"
#include "Platform.h"
#include "Settings.h"
#include "SystemLibraries.h"
#include "Trace.h"
#include "Wide.h"

namespace korv {

std::wstring ApplicationName() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        // A result equal to the buffer size means the path was cut short, so the loop doubles the
        // buffer and asks again.
        DWORD n = GetModuleFileNameW(nullptr, &path[0], static_cast<DWORD>(path.size()));
        if (n == 0) return L"KorvUpdate";
        if (n < path.size()) {
            path.resize(n);
            break;
        }
        path.resize(path.size() * 2);
    }
    size_t slash = path.find_last_of(L"\\/");
    std::wstring name = slash == std::wstring::npos ? path : path.substr(slash + 1);
    // Only the last extension goes: "a.b.exe" gives "a.b".
    size_t dot = name.find_last_of(L'.');
    if (dot != std::wstring::npos) name.resize(dot);
    return name;
}

void CFirmwareUpdateApp::InitInstance() {
    // The progress bar's window class must exist before the dialog is created.
    INITCOMMONCONTROLSEX controls = {sizeof controls, ICC_PROGRESS_CLASS};
    InitCommonControlsEx(&controls);

    std::unique_ptr<IPlatform> platform = CreatePlatform();
    IPlatform& machine = *platform;
    trace::Open(platform->GetSetting(kTracePath.name),
                [&machine](const std::string& cp949) { return machine.ToUtf8(cp949); });
    {
        // Locals die in reverse order at the closing brace: the engine before the views it draws
        // through, and all before the trace closes.
        DialogWindow window(m_hInstance, m_strAppName);
        TracingView tracing(window);
        IDialogView& view = trace::IsOn() ? static_cast<IDialogView&>(tracing) : window;
        CFirmwareUpdateDlg dlg(view, *platform, win::ToCp949(m_strAppName));
        window.Attach(&dlg);
        window.DoModal();  // its result is not examined
    }
    trace::Close();
}

}  // namespace korv

namespace {
korv::CFirmwareUpdateApp theApp;
}

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
    korv::pack::LoadSystemLibrariesOnly();
    theApp.m_hInstance = instance;
    theApp.m_strAppName = korv::ApplicationName();
    theApp.InitInstance();
    return 0;
}
