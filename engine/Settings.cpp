#include "Settings.h"

#include <cstdlib>

namespace korv {

unsigned long ReadNumberSetting(IPlatform& platform, const Setting& setting) {
    std::string value = ReadSetting(platform, setting);
    char* end = nullptr;
    unsigned long number = std::strtoul(value.c_str(), &end, 10);
    if (value.empty() || *end != '\0' || number == 0 || value[0] == '-') {
        number = std::strtoul(setting.factory, nullptr, 10);
    }
    return number;
}

}  // namespace korv
