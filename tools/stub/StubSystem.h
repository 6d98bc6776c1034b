// What the package stub needs of the machine, one file for each platform
// (posix/StubSystem.cpp, win32/StubSystem.cpp).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Payload.h"
#include "Target.h"

namespace korv {
namespace pack {

// The program's first act: on Windows, DLLs come from System32 only from then on.
void StartUp();

// The running program's own file, where the archive is.
std::unique_ptr<Source> OpenSelf(std::string* error);

// Opens the folder that "/T:" names, creating it and the folders above it when missing.
std::unique_ptr<TargetFolder> OpenTarget(const std::string& folder, std::string* error);

// The switches as the program received them, and the program's own file name.
std::vector<std::string> Arguments(int argc, char** argv);
std::string ProgramName();

// One line for the user: progress goes to standard output, problems to standard error.
void Say(const std::string& line);
void Complain(const std::string& line);
// After a run without "/Q": where a package has no terminal, show what was said.
void ShowMessages(const std::string& program, bool failed);

}  // namespace pack
}  // namespace korv
