// The terminal's progress bar answers the progress messages as a Windows progress bar does.
#include <gtest/gtest.h>

#include "DialogView.h"
#include "ProgressBar.h"

namespace korv {
namespace tty {
namespace {

long Range(int lower, int upper) { return lower | (static_cast<long>(upper) << 16); }

TEST(ProgressBar, AWholeUpdateEndsExactlyFull) {
    ProgressBar bar;
    EXPECT_EQ(bar.Send(kPbmSetRange, 0, Range(0, 30)), Range(0, 100));
    EXPECT_EQ(bar.Send(kPbmSetPos, 0, 0), 0);
    EXPECT_EQ(bar.Send(kPbmSetStep, 2, 0), 10);
    for (int i = 0; i < 14; ++i) EXPECT_EQ(bar.Send(kPbmStepIt, 0, 0), 2 * i);
    EXPECT_EQ(bar.Pos(), 28);
    EXPECT_EQ(bar.FilledBlocks(21), 19);
    bar.Send(kPbmStepIt, 0, 0);
    EXPECT_EQ(bar.Pos(), 30);
    EXPECT_EQ(bar.FilledBlocks(21), 21);
}

TEST(ProgressBar, StepsPastEitherEndStartOverFromTheOther) {
    struct Case {
        int lower, upper, pos, step, after;
    };
    const Case cases[] = {
        {0, 30, 30, 2, 2},    // one step past the maximum
        {0, 30, 29, 2, 1},
        {0, 30, 28, 2, 30},   // reaching the maximum is no wrap
        {10, 20, 18, 25, 13}, // a step longer than the range
        {0, 30, 1, -2, 29},   // a backward step past the minimum
    };
    for (const Case& c : cases) {
        ProgressBar bar;
        bar.Send(kPbmSetRange, 0, Range(c.lower, c.upper));
        bar.Send(kPbmSetPos, static_cast<unsigned long>(c.pos), 0);
        bar.Send(kPbmSetStep, static_cast<unsigned long>(static_cast<long>(c.step)), 0);
        EXPECT_EQ(bar.Send(kPbmStepIt, 0, 0), c.pos);
        EXPECT_EQ(bar.Pos(), c.after) << c.pos << " + " << c.step << " in " << c.lower << ".." << c.upper;
    }
}

TEST(ProgressBar, PositionsOutsideTheRangeAreHeldAtItsEnds) {
    ProgressBar bar;
    bar.Send(kPbmSetRange, 0, Range(0, 30));
    EXPECT_EQ(bar.Send(kPbmSetPos, 45, 0), 0);
    EXPECT_EQ(bar.Pos(), 30);
    EXPECT_EQ(bar.FilledBlocks(21), 21);
    bar.Send(kPbmSetRange, 0, Range(5, 30));
    bar.Send(kPbmSetPos, 1, 0);
    EXPECT_EQ(bar.Pos(), 5);
    EXPECT_EQ(bar.FilledBlocks(21), 0);
    // A bar that has moved at all shows a block.
    bar.Send(kPbmSetPos, 6, 0);
    EXPECT_EQ(bar.FilledBlocks(21), 1);
    // A message that is no progress message changes nothing.
    EXPECT_EQ(bar.Send(0x0400, 3, 3), 0);
    EXPECT_EQ(bar.Pos(), 6);
}

}  // namespace
}  // namespace tty
}  // namespace korv
