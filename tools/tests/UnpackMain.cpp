// Unpacks a Windows package exactly as the Linux build does, for the package tests:
//   korv_unpack PACKAGE [COMMAND-LINE]    (the utility's own line by default)
// The exit code is the one the utility sees; a refusal comes as the trace's one
// "process" line on standard error. A stop signal requests a stop, as in the utility.
#include <cstdio>
#include <string>

#include "Interrupt.h"
#include "Trace.h"
#include "WindowsPackage.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: korv_unpack PACKAGE [COMMAND-LINE]\n");
        return 64;
    }
    korv::sys::CatchStopSignals();
    korv::trace::Open(stderr, [](const std::string& text) { return text; });
    uint32_t exitCode = 0;
    const std::string line = argc > 2 ? argv[2] : " /Q /T:C:\\KVtemp\\SetFile\\ /C";
    if (!korv::posix::UnpackWindowsPackage(argv[1], line, exitCode)) {
        std::fprintf(stderr, "not a Windows package\n");
        return 65;
    }
    return static_cast<int>(exitCode);
}
