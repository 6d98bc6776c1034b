#include "Settings.h"

namespace korv {

bool ReadNumberSetting(IPlatform& platform, const Setting& setting, unsigned long min,
                       unsigned long max, unsigned long& value) {
    const std::string text = ReadSetting(platform, setting);
    if (text.empty() || text.size() > 18) return false;
    unsigned long long number = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        number = number * 10 + static_cast<unsigned>(c - '0');
    }
    if (number < min || number > max) return false;
    value = static_cast<unsigned long>(number);
    return true;
}

}  // namespace korv
