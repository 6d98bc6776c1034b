// What the engine needs of the dialog window. ui/tty and ui/win32 implement it.
#pragma once

#include <string>

#include "resource.h"

namespace korv {

// Numbers as the Windows dialog functions have them.
constexpr int kIdOk = 1;
constexpr int kIdCancel = 2;
constexpr unsigned kMbOk = 0x0;
constexpr unsigned kMbOkCancel = 0x1;
constexpr unsigned kMbIconExclamation = 0x30;
constexpr unsigned kMbIconInformation = 0x40;
constexpr unsigned kPbmSetRange = 0x401;
constexpr unsigned kPbmSetPos = 0x402;
constexpr unsigned kPbmSetStep = 0x404;
constexpr unsigned kPbmStepIt = 0x405;

// The icon of a box: information for the one success, a warning for every failure and for
// the prompt, so a technician tells "done" from a failure at a glance.
constexpr unsigned BoxIcon(int number) { return number == IDS_UPDATE_DONE ? kMbIconInformation : kMbIconExclamation; }

class IDialogView {
public:
    virtual ~IDialogView() = default;
    virtual void SetItemText(int id, const std::string& text) = 0;
    virtual void ShowItem(int id, bool show) = 0;
    // A message straight to a control's window (the progress bar's PBM_ messages).
    virtual long SendItemMessage(int id, unsigned message, unsigned long wParam, long lParam) = 0;
    // A modal box owned by the dialog, captioned with the application name, with the icon
    // BoxIcon(number) names. `number` is the catalogue number it was loaded by, 0 for a
    // text passed as it is. Returns kIdOk or kIdCancel.
    virtual int ShowMessageBox(const std::string& text, unsigned type, int number) = 0;
    virtual void DestroyWindow() = 0;
    virtual void EndDialog(int result) = 0;
};

}  // namespace korv
