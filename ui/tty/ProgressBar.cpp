/*
 * Keeps a progress bar's range, position and step as messages change them, and turns the position
 * into a count of filled blocks; each handled message returns the value it replaced.
 */
#include "ProgressBar.h"

#include "DialogView.h"

namespace korv {
namespace tty {

long ProgressBar::Send(unsigned message, unsigned long wParam, long lParam) {
    long previous = 0;
    switch (message) {
    case kPbmSetRange:
        // The old limits come back packed, lower in the low 16 bits: 0 to 100 gives 0x640000.
        previous = (m_lower & 0xFFFF) | (static_cast<long>(m_upper & 0xFFFF) << 16);
        m_lower = static_cast<int>(lParam & 0xFFFF);
        m_upper = static_cast<int>((lParam >> 16) & 0xFFFF);
        break;
    case kPbmSetPos:
        previous = m_pos;
        m_pos = static_cast<int>(static_cast<long>(wParam));
        if (m_pos < m_lower) m_pos = m_lower;
        if (m_pos > m_upper) m_pos = m_upper;
        break;
    case kPbmSetStep:
        previous = m_step;
        m_step = static_cast<int>(static_cast<long>(wParam));
        break;
    case kPbmStepIt: {
        previous = m_pos;
        m_pos += m_step;
        // Past either end the bar starts over from the other one.
        int range = m_upper - m_lower;
        // An empty range would make the remainders below divide by zero.
        if (range <= 0) {
            m_pos = m_lower;
        } else if (m_pos > m_upper) {
            // With 0 to 100, 95 plus a step of 10 wraps to 5, while exactly 100 stays full.
            m_pos = m_lower + (m_pos - m_lower) % range;
        } else if (m_pos < m_lower) {
            m_pos = m_upper - (m_lower - m_pos) % range;
        }
        break;
    }
    default:
        break;
    }
    return previous;
}

int ProgressBar::FilledBlocks(int blocks) const {
    long range = m_upper - m_lower;
    if (range <= 0 || blocks <= 0) return 0;
    long done = m_pos - m_lower;
    // Setting a range does not move the position, so it can lie outside the limits here.
    if (done <= 0) return 0;
    if (done >= range) return blocks;
    // Whole blocks only, but a bar that has moved shows at least one.
    long filled = done * blocks / range;
    return static_cast<int>(filled < 1 ? 1 : filled);
}

}  // namespace tty
}  // namespace korv
