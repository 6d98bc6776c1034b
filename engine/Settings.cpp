/*
 * Turns one connection setting into a bounded number, and filters the utility's environment before
 * a package inherits it. Both work from the same Setting records: the number is parsed from what
 * ReadSetting gives, factory text included, while the filter looks only at names and secret flags.
 */
#include "Settings.h"

namespace korv {

bool ReadNumberSetting(IPlatform& platform, const Setting& setting, unsigned long min,
                       unsigned long max, unsigned long& value) {
    const std::string text = ReadSetting(platform, setting);
    // Eighteen digits stay below 10^18, so the sum cannot overflow before the range test; leading
    // zeros count towards the limit.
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
    // A new secret setting has to be listed here too, or its entry is passed on.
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
