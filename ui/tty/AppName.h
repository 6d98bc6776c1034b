// The application's name: the executable's file name without its folder and extension.
#pragma once

#include <string>

namespace korv {
namespace tty {

// From a path to the executable ("/opt/x/KorvUpdate" gives "KorvUpdate").
std::string AppNameFromPath(const std::string& path);
// From /proc/self/exe, else from argv[0].
std::string ExecutableAppName(const char* argv0);

}  // namespace tty
}  // namespace korv
