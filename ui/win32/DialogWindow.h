// The main dialog on a real Win32 modal dialog (template 102): draws what the engine
// asks through IDialogView and passes OK and Cancel on to the engine.
#pragma once

#include <windows.h>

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

    void Attach(CFirmwareUpdateDlg* engine) { m_engine = engine; }
    // Runs the dialog modally until it ends; the result is the dialog's, or -1.
    INT_PTR DoModal();

    void SetItemText(int id, const std::string& text) override;
    void ShowItem(int id, bool show) override;
    long SendItemMessage(int id, unsigned message, unsigned long wParam, long lParam) override;
    int ShowMessageBox(const std::string& text, unsigned type, int number) override;
    void DestroyWindow() override;
    void EndDialog(int result) override;

private:
    static INT_PTR CALLBACK DialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
    BOOL OnInitDialog();
    bool OnPaint();
    HCURSOR OnQueryDragIcon() { return m_hIcon; }
    void OnHelp();
    void CentreOnScreen();

    HINSTANCE m_instance;
    std::wstring m_appName;
    HWND m_hWnd = nullptr;
    HICON m_hIcon;
    CFirmwareUpdateDlg* m_engine = nullptr;
    // The help topic F1 asks for: the dialog's, or the numbered box's while one is up.
    DWORD m_helpContext;
};

}  // namespace korv
