/*
 * Looks a name up in the process environment; an unset variable reads as empty.
 */
#include <cstdlib>

#include "System.h"

namespace korv {
namespace sys {

std::string GetSetting(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

}  // namespace sys
}  // namespace korv
