#include "TerminalDialog.h"

#include <langinfo.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "FirmwareUpdateDlg.h"
#include "Interrupt.h"
#include "MessageTexts.h"
#include "ShortText.h"
#include "TextLayout.h"
#include "resource.h"

#define NCURSES_WIDECHAR 1
#include <curses.h>

namespace korv {
namespace tty {

namespace {

// The template's fixed texts, code page 949 like every other text (messages/catalogue.toml).
const char kVanNameLabel[] = KORV_TEXT_VAN_NAME_LABEL;
const char kVanVersionLabel[] = KORV_TEXT_VAN_VERSION_LABEL;
const char kOkLabel[] = KORV_TEXT_OK_LABEL;
const char kCancelLabel[] = KORV_TEXT_CANCEL_LABEL;

// The dialog's size in cells, and where its parts sit inside it.
constexpr int kWidth = 70;
constexpr int kHeight = 18;
constexpr int kStatusTop = 1, kStatusLeft = 32, kStatusRows = 12, kStatusCols = 36;
constexpr int kFieldLeft = 13, kFieldWidth = 19;
constexpr int kButtonRow = 10, kButtonWidth = 10;
constexpr int kProgressTop = 14, kProgressLeft = 2, kProgressCols = 66;
constexpr int kBoxRow = 8;  // where a message box's top edge goes when the dialog fits
constexpr int kBoxTextMax = 60;

constexpr int kNothing = -1;
constexpr int kEscape = -2;
constexpr int kPollMs = 100;

// Thrown out of the engine's call into the view to cut a run short; caught by DoModal,
// which then runs the dialog's own clean-up.
struct Interrupted {};

// The next key, or ERR after the poll interval. A terminal that has gone away without a
// hang-up signal answers at once, again and again: that ends the run like a hang-up.
int ReadKey() {
    static int quickErrors = 0;
    auto start = std::chrono::steady_clock::now();
    int key = getch();
    if (key != ERR) {
        quickErrors = 0;
    } else if (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(kPollMs / 4)) {
        if (++quickErrors > 50) sys::NoteStopSignal(SIGHUP);
    } else {
        quickErrors = 0;
    }
    return key;
}

bool IsEnter(int key) { return key == '\n' || key == '\r' || key == KEY_ENTER || key == ' '; }

void Put(int y, int x, const std::wstring& text, int width) {
    if (y < 0 || y >= LINES || x < 0 || x >= COLS) return;
    std::wstring clipped = Clip(text, std::min(width, COLS - x));
    mvaddnwstr(y, x, clipped.c_str(), static_cast<int>(clipped.size()));
}

}  // namespace

TerminalDialog::TerminalDialog(const std::string& appName) : m_caption(FromLocale(appName)) {}

TerminalDialog::~TerminalDialog() { DestroyWindow(); }

bool TerminalDialog::Open(std::string& error) {
    if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) {
        error = "no terminal: run it in a terminal (its standard input and output must be one)";
        return false;
    }
    // Installed before curses starts, so curses leaves these signals to us: the run must
    // end through the dialog's clean-up, not in the middle of a transfer (a signal also
    // ends an FTP operation under way, which would otherwise hold the run until it ends).
    sys::CatchStopSignals();

    SCREEN* screen = newterm(nullptr, stdout, stdin);
    if (!screen) {
        const char* term = getenv("TERM");
        error = std::string("cannot use this terminal (TERM=") + (term ? term : "") + ")";
        return false;
    }
    m_screen = screen;
    m_open = true;
    const char* codeset = nl_langinfo(CODESET);
    m_utf8 = codeset && std::strcmp(codeset, "UTF-8") == 0;
    set_escdelay(25);
    cbreak();
    noecho();
    nonl();
    keypad(stdscr, TRUE);
    curs_set(0);
    mousemask(BUTTON1_CLICKED | BUTTON1_RELEASED, nullptr);
    timeout(kPollMs);
    return true;
}

int TerminalDialog::DoModal(CFirmwareUpdateDlg& dlg) {
    try {
        dlg.OnInitDialog();
        // A run refused at its start has closed the dialog already.
        m_shown = m_open;
        Redraw();
        while (!m_ended && !dlg.HasEnded()) {
            CheckInterrupted();
            int key = ReadKey();
            if (key == ERR) continue;
            int pressed = Interpret(key, m_focus, m_buttons, m_close);
            if (pressed == 0) {
                dlg.OnOK();
            } else if (pressed == 1 || pressed == kEscape) {
                dlg.OnCancel();
            } else {
                Redraw();
            }
        }
    } catch (const Interrupted&) {
        m_box = nullptr;
    }
    if (!dlg.HasEnded()) dlg.OnCancel();
    DestroyWindow();
    return sys::StopSignal();
}

void TerminalDialog::CheckInterrupted() {
    if (sys::StopSignal() && !m_ended) throw Interrupted();
}

int TerminalDialog::Interpret(int key, int& focus, const std::vector<Rect>& buttons, const Rect& close) {
    int count = static_cast<int>(buttons.size());
    if (IsEnter(key)) return focus;
    if (key == 27) return kEscape;
    if (key == '\t' || key == KEY_RIGHT || key == KEY_DOWN) {
        focus = (focus + 1) % count;
    } else if (key == KEY_BTAB || key == KEY_LEFT || key == KEY_UP) {
        focus = (focus + count - 1) % count;
    } else if (key == KEY_MOUSE) {
        MEVENT event;
        if (getmouse(&event) == OK && (event.bstate & (BUTTON1_CLICKED | BUTTON1_RELEASED))) {
            for (int i = 0; i < count; ++i) {
                if (buttons[static_cast<size_t>(i)].Contains(event.y, event.x)) {
                    focus = i;
                    return i;
                }
            }
            if (close.Contains(event.y, event.x)) return kEscape;
        }
    }
    return kNothing;
}

void TerminalDialog::SetItemText(int id, const std::string& text) {
    CheckInterrupted();
    std::wstring shown = ToDisplay(text);
    switch (id) {
    case IDC_STATUS: m_status = shown; break;
    case IDC_VAN_NAME: m_vanName = shown; break;
    case IDC_VAN_VERSION: m_vanVersion = shown; break;
    default: break;
    }
    Pump();
}

void TerminalDialog::ShowItem(int id, bool show) {
    CheckInterrupted();
    if (id == IDC_PROGRESS) m_progressVisible = show;
    Pump();
}

long TerminalDialog::SendItemMessage(int id, unsigned message, unsigned long wParam, long lParam) {
    CheckInterrupted();
    long result = id == IDC_PROGRESS ? m_progress.Send(message, wParam, lParam) : 0;
    Pump();
    return result;
}

int TerminalDialog::ShowMessageBox(const std::string& text, unsigned type, int) {
    CheckInterrupted();
    if (!m_open) return (type & kMbOkCancel) ? kIdCancel : kIdOk;
    // A box before the dialog's first drawing (a run refused at its start) shows over it.
    m_shown = true;
    Box box;
    // A prompt's version longer than a screen is cut at once: a modem's record can make
    // one of megabytes, and the box is laid out again at every drawing.
    box.text = ShortenPrompt(text, kMaxShownBytes);
    box.okCancel = (type & kMbOkCancel) != 0;
    // Only a key pressed once the box is up answers it.
    flushinp();
    m_box = &box;
    Redraw();
    int answer = 0;
    for (;;) {
        if (sys::StopSignal()) {
            m_box = nullptr;
            CheckInterrupted();
        }
        int key = ReadKey();
        if (key == ERR) continue;
        int pressed = Interpret(key, box.focus, box.buttons, box.close);
        if (pressed == 0) {
            answer = kIdOk;
        } else if (pressed == 1 || pressed == kEscape) {
            answer = box.okCancel ? kIdCancel : kIdOk;
        } else {
            Redraw();
            continue;
        }
        break;
    }
    m_box = nullptr;
    Redraw();
    return answer;
}

void TerminalDialog::DestroyWindow() {
    if (!m_open) return;
    m_open = false;
    m_shown = false;
    ::erase();
    ::refresh();
    endwin();
    delscreen(static_cast<SCREEN*>(m_screen));
    m_screen = nullptr;
}

void TerminalDialog::EndDialog(int) { m_ended = true; }

void TerminalDialog::Pump() {
    if (!m_shown) return;
    Redraw();
    timeout(0);
    for (int key = getch(); key != ERR; key = getch()) {
        if (key == KEY_RESIZE) Redraw();
    }
    timeout(kPollMs);
}

void TerminalDialog::Redraw() {
    if (!m_shown) return;
    ::erase();
    int top = std::max(0, (LINES - kHeight - 1) / 2);
    int left = std::max(0, (COLS - kWidth) / 2);
    if (LINES < kHeight || COLS < kWidth) {
        // Still answers Enter and Esc; the picture needs the room.
        m_buttons.assign(2, Rect());
        Put(0, 0, m_caption + L": enlarge the terminal to 70x18", COLS);
    } else {
        DrawDialog(top, left);
    }
    if (m_box) DrawBox(*m_box);
    ::refresh();
}

void TerminalDialog::DrawFrame(int top, int left, int height, int width, const std::wstring& caption,
                               Rect* close) {
    for (int y = top; y < top + height; ++y) mvhline(y, left, ' ', width);
    mvaddch(top, left, ACS_ULCORNER);
    mvhline(top, left + 1, ACS_HLINE, width - 2);
    mvaddch(top, left + width - 1, ACS_URCORNER);
    mvvline(top + 1, left, ACS_VLINE, height - 2);
    mvvline(top + 1, left + width - 1, ACS_VLINE, height - 2);
    mvaddch(top + height - 1, left, ACS_LLCORNER);
    mvhline(top + height - 1, left + 1, ACS_HLINE, width - 2);
    mvaddch(top + height - 1, left + width - 1, ACS_LRCORNER);
    if (!caption.empty()) {
        attron(A_BOLD);
        Put(top, left + 2, L" " + caption + L" ", width - 9);
        attroff(A_BOLD);
    }
    if (close) {
        *close = Rect{top, left + width - 5, 3};
        Put(top, close->x, L"[X]", 3);
    }
}

void TerminalDialog::DrawButton(const Rect& where, const wchar_t* label, bool focused) {
    std::wstring text = std::wstring(focused ? L">" : L" ") + L"[ " + label + L" ]" + (focused ? L"<" : L" ");
    if (focused) attron(A_REVERSE);
    Put(where.y, where.x, text, where.width);
    if (focused) attroff(A_REVERSE);
}

void TerminalDialog::DrawDialog(int top, int left) {
    DrawFrame(top, left, kHeight, kWidth, m_caption, &m_close);

    // The logo.
    attron(A_BOLD);
    if (m_utf8) {
        Put(top + 2, left + 3, L"\u2588\u2584\u2580 \u2588\u2580\u2588 \u2588\u2580\u2588 \u2588 \u2588", 20);
        Put(top + 3, left + 3, L"\u2588\u2580\u2584 \u2588\u2584\u2588 \u2588\u2580\u2584 \u2580\u2584\u2580", 20);
    } else {
        Put(top + 2, left + 3, L"K O R V", 20);
    }
    attroff(A_BOLD);

    Put(top + 6, left + 2, ToDisplay(kVanNameLabel), kFieldLeft - 3);
    Put(top + 7, left + 2, ToDisplay(kVanVersionLabel), kFieldLeft - 3);
    Put(top + 6, left + kFieldLeft, Ellipsize(m_vanName, kFieldWidth), kFieldWidth);
    Put(top + 7, left + kFieldLeft, Ellipsize(m_vanVersion, kFieldWidth), kFieldWidth);

    m_buttons = {Rect{top + kButtonRow, left + 2, kButtonWidth},
                 Rect{top + kButtonRow, left + 4 + kButtonWidth, kButtonWidth}};
    DrawButton(m_buttons[0], ToDisplay(kOkLabel).c_str(), m_focus == 0 && !m_box);
    DrawButton(m_buttons[1], ToDisplay(kCancelLabel).c_str(), m_focus == 1 && !m_box);

    // The status field: centred lines, wrapped at word boundaries, in a sunken frame.
    DrawFrame(top + kStatusTop, left + kStatusLeft, kStatusRows, kStatusCols, L"", nullptr);
    int inner = kStatusCols - 2;
    std::vector<std::wstring> lines = WrapText(m_status, inner, kStatusRows - 2);
    for (size_t i = 0; i < lines.size() && static_cast<int>(i) < kStatusRows - 2; ++i) {
        int y = top + kStatusTop + 1 + static_cast<int>(i);
        Put(y, left + kStatusLeft + 1 + (inner - DisplayWidth(lines[i])) / 2, lines[i], inner);
    }

    if (m_progressVisible) {
        DrawFrame(top + kProgressTop, left + kProgressLeft, 3, kProgressCols, L"", nullptr);
        int cells = kProgressCols - 2;
        int blocks = (cells + 1) / 3;
        int filled = m_progress.FilledBlocks(blocks);
        std::wstring bar;
        for (int i = 0; i < filled; ++i) bar += m_utf8 ? L"\u2588\u2588 " : L"## ";
        Put(top + kProgressTop + 1, left + kProgressLeft + 1, bar, cells);
    }

    const std::wstring hint = L"Enter: press   Tab, arrows: move   Esc: cancel";
    if (top + kHeight < LINES) Put(top + kHeight, left + (kWidth - DisplayWidth(hint)) / 2, hint, kWidth);
    // Without a UTF-8 locale the Korean texts are question marks: say how to see them, on a
    // line of its own so that it is never cut.
    const std::wstring locale = L"The Korean texts show as ?? here: run it with LANG=C.UTF-8";
    if (!m_utf8) {
        int y = top + kHeight + 1 < LINES ? top + kHeight + 1 : LINES - 1;
        Put(y, std::max(0, (COLS - DisplayWidth(locale)) / 2), locale, COLS);
    }
}

void TerminalDialog::DrawBox(Box& box) {
    int textMax = std::max(10, std::min(kBoxTextMax, COLS - 11));
    size_t maxRows = static_cast<size_t>(std::max(1, LINES - 4));
    std::vector<std::wstring> lines = box.text.empty() ? std::vector<std::wstring>{L""}
                                                       : BoxLines(box.text, textMax, maxRows);
    int textWidth = 0;
    for (const std::wstring& line : lines) textWidth = std::max(textWidth, DisplayWidth(line));
    int buttonsWidth = box.okCancel ? 2 * kButtonWidth + 2 : kButtonWidth;
    int width = std::max({textWidth + 9, buttonsWidth + 4, DisplayWidth(m_caption) + 10});
    width = std::min(width, COLS);
    int rows = std::min(static_cast<int>(lines.size()), std::max(1, LINES - 4));
    int height = rows + 4;
    // Between the VAN fields and the progress bar, so that both stay in view.
    int top = (LINES - height) / 2;
    if (LINES >= kHeight && COLS >= kWidth) top = std::max(0, (LINES - kHeight - 1) / 2) + kBoxRow;
    top = std::max(0, std::min(top, LINES - height));
    int left = std::max(0, (COLS - width) / 2);

    DrawFrame(top, left, height, width, m_caption, &box.close);
    attron(A_BOLD);
    Put(top + 1, left + 2, L"/!\\", 3);
    attroff(A_BOLD);
    for (int i = 0; i < rows; ++i) Put(top + 1 + i, left + 7, lines[static_cast<size_t>(i)], width - 9);

    int x = left + (width - buttonsWidth) / 2;
    int y = top + height - 2;
    box.buttons = {Rect{y, x, kButtonWidth}};
    if (box.okCancel) box.buttons.push_back(Rect{y, x + kButtonWidth + 2, kButtonWidth});
    DrawButton(box.buttons[0], ToDisplay(kOkLabel).c_str(), box.focus == 0);
    if (box.okCancel) DrawButton(box.buttons[1], ToDisplay(kCancelLabel).c_str(), box.focus == 1);
}

}  // namespace tty
}  // namespace korv
