// Where the minimised dialog draws its icon: centred in the client area, rounding as
// the signed division does (toward zero), so a 0 x 0 client area puts a 32 x 32 icon
// at (-15, -15).
#pragma once

namespace korv {
namespace win {

struct IconOrigin {
    int x;
    int y;
};

constexpr IconOrigin CentreIcon(int clientWidth, int clientHeight, int iconWidth, int iconHeight) {
    return {(clientWidth - iconWidth + 1) / 2, (clientHeight - iconHeight + 1) / 2};
}

}  // namespace win
}  // namespace korv
