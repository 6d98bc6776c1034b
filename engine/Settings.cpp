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

namespace {

bool SameName(const std::string& a, const char* b) {
    size_t i = 0;
    for (; i < a.size() && b[i]; ++i) {
        const auto fold = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
        if (fold(a[i]) != fold(b[i])) return false;
    }
    return i == a.size() && !b[i];
}

}  // namespace

std::vector<std::string> PackageEnvironment(const std::vector<std::string>& environment) {
    static const Setting* const kAll[] = {&kModemAddress, &kModemPort, &kFtpUser, &kFtpPassword,
                                          &kConnectTimeoutMs, &kIoTimeoutMs, &kTracePath};
    std::vector<std::string> kept;
    for (const std::string& entry : environment) {
        const size_t equals = entry.find('=', 1);
        const std::string name = entry.substr(0, equals);
        bool secret = false;
        for (const Setting* setting : kAll) secret = secret || (setting->secret && SameName(name, setting->name));
        if (!secret) kept.push_back(entry);
    }
    return kept;
}

}  // namespace korv
