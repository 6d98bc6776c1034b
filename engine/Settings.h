// The connection settings: read from the environment, factory value when unset or empty.
#pragma once

#include <string>
#include <vector>

#include "Platform.h"

namespace korv {

struct Setting {
    const char* name;
    const char* factory;
    bool secret = false;  // never handed on: the modem's login
};

constexpr Setting kModemAddress{"KORV_MODEM_ADDRESS", "192.168.1.1"};
constexpr Setting kModemPort{"KORV_MODEM_PORT", "21"};
constexpr Setting kFtpUser{"KORV_FTP_USER", "adsl", true};
constexpr Setting kFtpPassword{"KORV_FTP_PASSWORD", "birchlot", true};
constexpr Setting kConnectTimeoutMs{"KORV_CONNECT_TIMEOUT_MS", "60000"};
constexpr Setting kIoTimeoutMs{"KORV_IO_TIMEOUT_MS", "60000"};
constexpr Setting kTracePath{"KORV_TRACE", ""};

// A transfer that moves fewer bytes a second than this, for as long as the I/O time-out,
// is given up: the modem, on the PC's own cable, sends many times as much even while it
// writes its flash; a modem that drips its data would hold the run for hours.
constexpr unsigned long kSpeedFloorBytesPerSecond = 1024;

inline std::string ReadSetting(IPlatform& platform, const Setting& setting) {
    std::string value = platform.GetSetting(setting.name);
    return value.empty() ? setting.factory : value;
}

// The environment a package is started with, from the utility's own ("NAME=value"
// entries, in their order): every entry but the secret settings. Names are compared with
// ASCII letter case ignored, as Windows compares them, so no spelling of one slips through;
// a leading '=' belongs to the name (Windows' "=C:=C:\\work" entries).
std::vector<std::string> PackageEnvironment(const std::vector<std::string>& environment);

// A setting that is a whole number from `min` to `max`, in decimal digits only: its factory
// value when unset or empty; false, with `value` untouched, when it is set to anything else.
bool ReadNumberSetting(IPlatform& platform, const Setting& setting, unsigned long min,
                       unsigned long max, unsigned long& value);

}  // namespace korv
