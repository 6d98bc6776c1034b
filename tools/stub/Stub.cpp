/*
 * Runs a package from its arguments to an exit code: 0 when unpacked, 1 when the package or the
 * unpacking fails, 2 for wrong switches. RunStub parses the switches and passes them to Run, which
 * opens the package itself, has it checked, and gives UnpackInto the callbacks that open the
 * target and report progress. Quiet mode drops the progress lines and the closing ShowMessages,
 * while errors still go to Complain.
 */
#include "Stub.h"

#include <memory>

#include "Archive.h"
#include "StubSystem.h"
#include "Switches.h"
#include "Unpack.h"

namespace korv {
namespace pack {

namespace {

int Run(const Switches& switches, const std::string& program) {
    std::string error;
    std::unique_ptr<Source> self = OpenSelf(&error);
    if (!self) {
        Complain(program + ": cannot read the package: " + error);
        return 1;
    }
    // The whole archive is checked before anything is created or written.
    std::unique_ptr<Payload> payload = OpenZipPayload(*self, &error);
    if (!payload) {
        Complain(program + ": damaged package, nothing unpacked: " + error);
        return 1;
    }
    UnpackTarget to;
    to.folder = switches.folder;
    // Opening the target is handed over as a callback, so nothing is opened at this point. The
    // lambdas capture `switches` by reference, which holds because it outlives the UnpackInto
    // call.
    to.open = [&switches](std::string* why) { return OpenTarget(switches.folder, why); };
    if (!switches.quiet) {
        to.starting = [&switches](const Payload& checked) {
            size_t files = 0;
            // Folders add nothing: three files in two folders are announced as 3.
            for (const Entry& entry : checked.Entries()) files += entry.folder ? 0 : 1;
            Say("Unpacking " + std::to_string(files) + " files into " + switches.folder);
        };
        to.placed = [](const std::string& name) { Say("  " + name); };
    }
    error = UnpackInto(*payload, to);
    if (!error.empty()) {
        Complain(program + ": " + error);
        return 1;
    }
    if (!switches.quiet) Say("Done.");
    return 0;
}

}  // namespace

int RunStub(const std::vector<std::string>& args, const std::string& program) {
    Switches switches;
    std::string error;
    if (!ParseSwitches(args, &switches, &error)) {
        Complain(program + ": " + error);
        Complain(kUsage);
        // Asked to be quiet, it shows no box even when another switch is wrong.
        bool quiet = false;
        // Looks at the raw arguments, because a failed parse may have ended before it reached the
        // quiet switch.
        for (const std::string& arg : args) quiet = quiet || arg == "/Q" || arg == "/q";
        if (!quiet) ShowMessages(program, true);
        return 2;
    }
    const int code = Run(switches, program);
    if (!switches.quiet) ShowMessages(program, code != 0);
    return code;
}

}  // namespace pack
}  // namespace korv
