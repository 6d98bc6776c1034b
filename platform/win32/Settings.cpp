#include <windows.h>

#include "System.h"

namespace korv {
namespace sys {

std::string GetSetting(const char* name) {
    std::string value(256, '\0');
    for (;;) {
        DWORD n = GetEnvironmentVariableA(name, &value[0], static_cast<DWORD>(value.size()));
        if (n == 0) return std::string();  // unset or empty
        if (n < value.size()) {
            value.resize(n);
            return value;
        }
        value.resize(n);  // n is the size needed, terminating zero included
    }
}

}  // namespace sys
}  // namespace korv
