/*
 * Derives the application's name from the path of the running executable.
 */
#include "AppName.h"

#include <limits.h>
#include <unistd.h>

namespace korv {
namespace tty {

std::string AppNameFromPath(const std::string& path) {
    std::string name = path;
    // The kernel marks an executable that was replaced while it ran.
    const std::string deleted = " (deleted)";
    // Removed before the extension: with no dot in the name, the mark would otherwise stay.
    if (name.size() > deleted.size() &&
        name.compare(name.size() - deleted.size(), deleted.size(), deleted) == 0) {
        name.erase(name.size() - deleted.size());
    }
    size_t slash = name.rfind('/');
    if (slash != std::string::npos) name.erase(0, slash + 1);
    size_t dot = name.rfind('.');
    // Cuts at the last dot only, and a leading dot stays: ".hidden" is kept whole.
    if (dot != std::string::npos && dot > 0) name.erase(dot);
    return name;
}

std::string ExecutableAppName(const char* argv0) {
    char buffer[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    // readlink adds no terminating zero, so the length comes from `n`.
    if (n > 0) return AppNameFromPath(std::string(buffer, static_cast<size_t>(n)));
    return AppNameFromPath(argv0 ? argv0 : "");
}

}  // namespace tty
}  // namespace korv
