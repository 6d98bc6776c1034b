// The main dialog on a real Win32 modal dialog (template 102): draws what the engine
// asks through IDialogView and passes OK and Cancel on to the engine.
//
// The engine's OK command runs on a worker thread, so that the dialog's thread, which owns
// the window, goes on painting and answering while the update waits on the modem, the
// package or the disk. Every call the engine makes into the view from the worker is
// carried out on the dialog's thread (sent to the dialog as kViewCall), and the worker
// waits for it; the end of the run, which destroys the window, is one of them.
#pragma once

#include <windows.h>

#include <atomic>
#include <functional>
#include <string>

#include "DialogView.h"

namespace korv {

class CFirmwareUpdateDlg;

class DialogWindow : public IDialogView {
public:
    // Loads the application icon at the system's standard icon size.
    DialogWindow(HINSTANCE instance, const std::wstring& appName);
    DialogWindow(const DialogWindow&) = delete;
    DialogWindow& operator=(const DialogWindow&) = delete;

    ~DialogWindow();

    void Attach(CFirmwareUpdateDlg* engine) { m_engine = engine; }
    // Runs the dialog modally until it ends, and its update, if one started, to its end;
    // the result is the dialog's, or -1.
    INT_PTR DoModal();

    void SetItemText(int id, const std::string& text) override;
    void ShowItem(int id, bool show) override;
    long SendItemMessage(int id, unsigned message, unsigned long wParam, long lParam) override;
    int ShowMessageBox(const std::string& text, unsigned type, int number) override;
    void DestroyWindow() override;
    void EndDialog(int result) override;

private:
    static INT_PTR CALLBACK DialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
    static unsigned __stdcall RunUpdate(void* self);
    void OnOK();
    void OnCancel();
    // Runs `call` on the dialog's thread and returns when it has run; from a thread other
    // than the dialog's, does nothing once the window is gone.
    void OnDialogThread(const std::function<void()>& call);
    void WaitForUpdate();
    BOOL OnInitDialog();
    bool OnPaint();
    HCURSOR OnQueryDragIcon() { return m_hIcon; }
    void OnHelp();
    int ShowMessageBoxHere(const std::string& text, unsigned type, int number);
    void CentreOnScreen();

    HINSTANCE m_instance;
    std::wstring m_appName;
    HWND m_hWnd = nullptr;
    HICON m_hIcon;
    CFirmwareUpdateDlg* m_engine = nullptr;
    DWORD m_threadId = GetCurrentThreadId();  // the dialog's
    // The window as the worker addresses it: the handle stays the worker's to send to
    // after the window is gone, when a message to it fails at once.
    HWND m_target = nullptr;
    // The worker running the engine's OK command, from OK to the update's end.
    HANDLE m_worker = nullptr;
    // The call the worker waits on; taken once by whoever runs it.
    std::atomic<const std::function<void()>*> m_call{nullptr};
    // The help topic F1 asks for: the dialog's, or the numbered box's while one is up.
    DWORD m_helpContext;
};

}  // namespace korv
