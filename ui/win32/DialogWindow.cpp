#include "DialogWindow.h"

#include <commctrl.h>
#include <process.h>

#include "FirmwareUpdateDlg.h"
#include "IconPlacement.h"
#include "ShortText.h"
#include "Wide.h"
#include "resource.h"

namespace korv {

namespace {
// Help topics are numbered as the framework numbers them: dialogs from 0x20000 plus
// the template's id, numbered messages from 0x30000 plus the message's.
const DWORD kHelpDialogBase = 0x20000;
const DWORD kHelpPromptBase = 0x30000;

// Sent by the update's worker: run the view call it waits on (DialogWindow::m_call).
const UINT kViewCall = WM_APP + 1;

// How much of a VAN version the confirmation prompt shows. The message box does not
// break a long Latin word, so a version of one must fit one line of a small screen:
// 45 "W"s and "..." take about 550 pixels, the box about 640 (measured under Wine).
const size_t kPromptVersionBytes = 48;

bool KeyDown(int key) { return GetKeyState(key) < 0; }

// The start of `text` that fits the control's width, and "...": a static control cuts
// what it cannot show without a sign that the text goes on.
std::wstring FitToControl(HWND control, const std::wstring& text) {
    RECT client;
    if (text.empty() || !control || !GetClientRect(control, &client)) return text;
    HDC dc = GetDC(control);
    if (!dc) return text;
    HFONT font = reinterpret_cast<HFONT>(SendMessageW(control, WM_GETFONT, 0, 0));
    HGDIOBJ previous = font ? SelectObject(dc, font) : nullptr;
    std::wstring shown = text;
    const wchar_t dots[] = L"...";
    int width = client.right - client.left;
    SIZE whole{}, dotsSize{};
    if (GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &whole) &&
        whole.cx > width && GetTextExtentPoint32W(dc, dots, 3, &dotsSize)) {
        int fit = 0;
        SIZE part{};
        if (!GetTextExtentExPointW(dc, text.c_str(), static_cast<int>(text.size()),
                                   width > dotsSize.cx ? width - dotsSize.cx : 0, &fit, nullptr, &part)) {
            fit = 0;
        }
        shown = text.substr(0, static_cast<size_t>(fit)) + dots;
    }
    if (previous) SelectObject(dc, previous);
    ReleaseDC(control, dc);
    return shown;
}
}  // namespace

DialogWindow::DialogWindow(HINSTANCE instance, const std::wstring& appName)
    : m_instance(instance),
      m_appName(appName),
      // Shared: the system owns the icon and frees it with the module.
      m_hIcon(static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(IDR_MAINFRAME), IMAGE_ICON,
                                            GetSystemMetrics(SM_CXICON),
                                            GetSystemMetrics(SM_CYICON), LR_SHARED))),
      m_helpContext(kHelpDialogBase + IDD_FIRMWAREUPDATE_DIALOG) {}

DialogWindow::~DialogWindow() {
    WaitForUpdate();
    if (m_worker) CloseHandle(m_worker);
}

INT_PTR DialogWindow::DoModal() {
    INT_PTR result = DialogBoxParamW(m_instance, MAKEINTRESOURCEW(IDD_FIRMWAREUPDATE_DIALOG), nullptr,
                                     DialogProc, reinterpret_cast<LPARAM>(this));
    // The engine and its view must outlive the update: the process never ends under it.
    WaitForUpdate();
    return result;
}

void DialogWindow::OnOK() {
    // One update a run: while it works, and after it has ended, OK does nothing.
    if (m_worker || m_engine->HasEnded()) return;
    m_target = m_hWnd;
    uintptr_t worker = _beginthreadex(nullptr, 0, RunUpdate, this, 0, nullptr);
    if (worker) {
        m_worker = reinterpret_cast<HANDLE>(worker);
        return;
    }
    // Without a thread of its own the update runs here, and the window waits with it.
    m_engine->OnOK();
}

void DialogWindow::OnCancel() {
    // The engine looks for no stop while it works: its prompt is where the technician stops
    // an update, so Cancel, Esc and the close box do nothing until the update's end closes
    // the dialog.
    if (m_worker) return;
    m_engine->OnCancel();
}

unsigned __stdcall DialogWindow::RunUpdate(void* self) {
    static_cast<DialogWindow*>(self)->m_engine->OnOK();
    return 0;
}

void DialogWindow::OnDialogThread(const std::function<void()>& call) {
    if (GetCurrentThreadId() == m_threadId) {
        call();
        return;
    }
    m_call.store(&call);
    SendMessageW(m_target, kViewCall, 0, 0);
    // Left if the window was gone: nothing may run it once this returns.
    m_call.store(nullptr);
}

void DialogWindow::WaitForUpdate() {
    if (!m_worker) return;
    // The worker's last calls may still be on their way: they are run while it is waited for.
    while (MsgWaitForMultipleObjects(1, &m_worker, FALSE, INFINITE, QS_SENDMESSAGE) == WAIT_OBJECT_0 + 1) {
        MSG message;
        PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
    }
}

INT_PTR CALLBACK DialogWindow::DialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_INITDIALOG) {
        auto* self = reinterpret_cast<DialogWindow*>(lParam);
        SetWindowLongPtrW(hwnd, DWLP_USER, lParam);
        self->m_hWnd = hwnd;
        return self->OnInitDialog();
    }
    auto* self = reinterpret_cast<DialogWindow*>(GetWindowLongPtrW(hwnd, DWLP_USER));
    if (!self || !self->m_engine) return FALSE;
    switch (message) {
    case WM_COMMAND:
        // The buttons, Enter, Esc and the close box all arrive here as IDOK or IDCANCEL.
        if (LOWORD(wParam) == IDOK) {
            self->OnOK();
            return TRUE;
        }
        if (LOWORD(wParam) == IDCANCEL) {
            self->OnCancel();
            return TRUE;
        }
        return FALSE;
    case kViewCall:
        if (const std::function<void()>* call = self->m_call.exchange(nullptr)) (*call)();
        return TRUE;
    case WM_PAINT:
        return self->OnPaint();
    case WM_QUERYDRAGICON:
        return reinterpret_cast<INT_PTR>(self->OnQueryDragIcon());
    case WM_HELP:
        self->OnHelp();
        return TRUE;
    case WM_DESTROY:
        SetWindowLongPtrW(hwnd, DWLP_USER, 0);
        self->m_hWnd = nullptr;
        return FALSE;
    }
    return FALSE;
}

BOOL DialogWindow::OnInitDialog() {
    SendMessageW(m_hWnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(m_hIcon));
    SendMessageW(m_hWnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(m_hIcon));
    if (m_engine) m_engine->OnInitDialog();
    CentreOnScreen();
    return TRUE;  // the focus goes to the first tab stop, the OK button
}

void DialogWindow::CentreOnScreen() {
    RECT window, area;
    if (!GetWindowRect(m_hWnd, &window)) return;
    if (!SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0)) {
        area = {0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
    }
    int width = window.right - window.left;
    int height = window.bottom - window.top;
    int x = area.left + (area.right - area.left - width) / 2;
    int y = area.top + (area.bottom - area.top - height) / 2;
    SetWindowPos(m_hWnd, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

bool DialogWindow::OnPaint() {
    if (!IsIconic(m_hWnd)) return false;  // the dialog's own painting
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(m_hWnd, &ps);
    SendMessageW(m_hWnd, WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
    RECT client;
    GetClientRect(m_hWnd, &client);
    win::IconOrigin at = win::CentreIcon(client.right - client.left, client.bottom - client.top,
                                         GetSystemMetrics(SM_CXICON), GetSystemMetrics(SM_CYICON));
    DrawIcon(dc, at.x, at.y, m_hIcon);
    EndPaint(m_hWnd, &ps);
    return true;
}

void DialogWindow::OnHelp() {
    if (KeyDown(VK_SHIFT) || KeyDown(VK_CONTROL) || KeyDown(VK_MENU)) return;
    // The help file sits beside the executable, with its name and the extension ".HLP".
    wchar_t path[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return;
    std::wstring help(path, n);
    size_t slash = help.find_last_of(L'\\');
    size_t dot = help.find_last_of(L'.');
    if (dot != std::wstring::npos && (slash == std::wstring::npos || dot > slash)) help.resize(dot);
    help += L".HLP";
    WinHelpW(m_hWnd, help.c_str(), HELP_CONTEXT, m_helpContext);
}

void DialogWindow::SetItemText(int id, const std::string& text) {
    OnDialogThread([&] {
        if (!m_hWnd) return;
        std::wstring shown = win::ShownFromCp949(text);
        if (id == IDC_VAN_NAME || id == IDC_VAN_VERSION) shown = FitToControl(GetDlgItem(m_hWnd, id), shown);
        SetDlgItemTextW(m_hWnd, id, shown.c_str());
    });
}

void DialogWindow::ShowItem(int id, bool show) {
    OnDialogThread([&] {
        if (m_hWnd) ShowWindow(GetDlgItem(m_hWnd, id), show ? SW_SHOW : SW_HIDE);
    });
}

long DialogWindow::SendItemMessage(int id, unsigned message, unsigned long wParam, long lParam) {
    LRESULT result = 0;
    OnDialogThread([&] {
        if (m_hWnd) result = SendDlgItemMessageW(m_hWnd, id, message, wParam, lParam);
    });
    return static_cast<long>(result);
}

int DialogWindow::ShowMessageBox(const std::string& text, unsigned type, int number) {
    // A box that could not be shown confirms nothing.
    int answer = kIdCancel;
    OnDialogThread([&] { answer = ShowMessageBoxHere(text, type, number); });
    return answer;
}

int DialogWindow::ShowMessageBoxHere(const std::string& text, unsigned type, int number) {
    std::wstring body;
    if (number > 0) {
        // A numbered message comes from the string table, as the framework loads it.
        const wchar_t* resource = nullptr;
        int length = LoadStringW(m_instance, static_cast<UINT>(number),
                                 reinterpret_cast<LPWSTR>(&resource), 0);
        if (length > 0) body.assign(resource, static_cast<size_t>(length));
        // The paragraph that names a cause follows the message's own text: shown below it.
        std::wstring whole = win::ShownFromCp949(text);
        if (!body.empty() && whole.size() > body.size() && whole.compare(0, body.size(), body) == 0) body = whole;
    }
    // A prompt keeps its name and its whole question; only a long version is cut.
    if (body.empty()) body = win::ShownFromCp949(ShortenPrompt(text, kPromptVersionBytes));

    DWORD previous = m_helpContext;
    if (number > 0) m_helpContext = kHelpPromptBase + static_cast<DWORD>(number);
    HWND owner = m_hWnd && IsWindow(m_hWnd) ? m_hWnd : nullptr;
    int answer = MessageBoxW(owner, body.c_str(), m_appName.c_str(), type | BoxIcon(number));
    m_helpContext = previous;
    // A box that could not be shown confirms nothing.
    return answer == IDOK ? kIdOk : kIdCancel;
}

void DialogWindow::DestroyWindow() {
    OnDialogThread([&] {
        if (m_hWnd && IsWindow(m_hWnd)) {
            ::DestroyWindow(m_hWnd);
            // The modal loop sees its window gone only once it takes a posted message: a call
            // sent by the worker is run inside its wait for one, which would then go on.
            PostMessageW(nullptr, WM_NULL, 0, 0);
        }
        m_hWnd = nullptr;
    });
}

void DialogWindow::EndDialog(int result) {
    OnDialogThread([&] {
        if (m_hWnd && IsWindow(m_hWnd)) ::EndDialog(m_hWnd, result);
    });
}

}  // namespace korv
