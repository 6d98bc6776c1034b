// The progress bar control's state, driven by the messages a Windows progress bar takes.
#pragma once

namespace korv {
namespace tty {

class ProgressBar {
public:
    // PBM_SETRANGE, PBM_SETPOS, PBM_SETSTEP and PBM_STEPIT, with their results; other
    // messages do nothing and return 0.
    long Send(unsigned message, unsigned long wParam, long lParam);

    int Lower() const { return m_lower; }
    int Upper() const { return m_upper; }
    int Pos() const { return m_pos; }
    // How many of `blocks` blocks are filled at the current position.
    int FilledBlocks(int blocks) const;

private:
    // A new control's defaults.
    int m_lower = 0;
    int m_upper = 100;
    int m_pos = 0;
    int m_step = 10;
};

}  // namespace tty
}  // namespace korv
