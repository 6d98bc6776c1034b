// The main dialog (template 102) and its message boxes in a character terminal (ncursesw).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "DialogView.h"
#include "ProgressBar.h"

namespace korv {

class CFirmwareUpdateDlg;

namespace tty {

class TerminalDialog : public IDialogView {
public:
    explicit TerminalDialog(const std::string& appName);
    ~TerminalDialog() override;
    TerminalDialog(const TerminalDialog&) = delete;
    TerminalDialog& operator=(const TerminalDialog&) = delete;

    // Takes over the terminal; false, with the reason in `error`, when there is none.
    bool Open(std::string& error);
    // The modal run: initialises the dialog, then hands the user's OK and Cancel to it
    // until it has ended. Returns the signal (SIGINT, SIGTERM, SIGHUP) that cut the run
    // short, or 0.
    int DoModal(CFirmwareUpdateDlg& dlg);

    void SetItemText(int id, const std::string& text) override;
    void ShowItem(int id, bool show) override;
    long SendItemMessage(int id, unsigned message, unsigned long wParam, long lParam) override;
    int ShowMessageBox(const std::string& text, unsigned type, int number) override;
    void DestroyWindow() override;
    void EndDialog(int result) override;

    struct Rect {
        int y = -1, x = -1, width = 0;
        bool Contains(int row, int col) const { return row == y && col >= x && col < x + width; }
    };
    struct Box {
        std::string text;  // code page 949, laid out for the screen at each drawing
        bool okCancel = false;
        int focus = 0;
        std::vector<Rect> buttons;
        Rect close;
    };

private:
    void Redraw();
    void DrawDialog(int top, int left);
    void DrawBox(Box& box);
    void DrawButton(const Rect& where, const wchar_t* label, bool focused);
    void DrawFrame(int top, int left, int height, int width, const std::wstring& caption, Rect* close);
    // Keeps the screen current while the engine works: a resize redraws, keys are dropped.
    void Pump();
    // Ends the run at the next step once a signal has come.
    void CheckInterrupted();
    // What a key means for a row of buttons: the index pressed, kEscape, or kNothing.
    int Interpret(int key, int& focus, const std::vector<Rect>& buttons, const Rect& close);

    std::wstring m_caption;
    std::wstring m_status, m_vanName, m_vanVersion;
    bool m_progressVisible = true;
    ProgressBar m_progress;
    int m_focus = 0;  // 0: OK, 1: Cancel
    std::vector<Rect> m_buttons;
    Rect m_close;
    Box* m_box = nullptr;
    bool m_utf8 = false;
    bool m_open = false;
    bool m_shown = false;
    bool m_ended = false;
    void* m_screen = nullptr;
};

}  // namespace tty
}  // namespace korv
