// What the package stub needs of the machine, one file for each platform
// (posix/StubSystem.cpp, win32/StubSystem.cpp).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Archive.h"

namespace korv {
namespace pack {

// The running program's own file, where the archive is.
std::unique_ptr<Source> OpenSelf(std::string* error);

// A file being written under a temporary name.
class TempFile {
public:
    virtual ~TempFile() = default;
    virtual bool Write(const void* data, size_t length) = 0;
    // Flushes and closes; false with the reason when the data did not all reach the disk.
    virtual bool Close(std::string* error) = 0;
};

// The folder the package unpacks into. Relative names are UTF-8 and '/'-separated, and
// every folder on their way must be a real folder inside it, never a link out of it.
class TargetFolder {
public:
    virtual ~TargetFolder() = default;
    // Makes sure `relative` is a folder; `created` tells whether this call made it.
    virtual bool MakeFolder(const std::string& relative, bool* created, std::string* error) = 0;
    // A new file that must not exist yet; null with `exists` set when it does.
    virtual std::unique_ptr<TempFile> CreateNew(const std::string& relative, bool* exists, std::string* error) = 0;
    // Renames `from` to `to` in one step, replacing a file named `to`.
    virtual bool Replace(const std::string& from, const std::string& to, std::string* error) = 0;
    virtual void RemoveFile(const std::string& relative) = 0;
    // Removes `relative` when it is an empty folder.
    virtual void RemoveEmptyFolder(const std::string& relative) = 0;
};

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
