// The folder a package unpacks into, one implementation for each system in files of the
// same names: package/posix/TargetFolder.cpp (the Linux stub, the Linux build's reader of
// Windows packages, korvpack's check) and package/win32/TargetFolder.cpp (the Windows stub,
// the Windows build's package reader).
#pragma once

#include <memory>
#include <string>

namespace korv {
namespace pack {

// A file being written under a temporary name.
class TempFile {
public:
    virtual ~TempFile() = default;
    virtual bool Write(const void* data, size_t length) = 0;
    // Flushes and closes; false with the reason when the data did not all reach the disk.
    virtual bool Close(std::string* error) = 0;
};

// Relative names are UTF-8 and '/'-separated, and every folder on their way must be a
// real folder inside the target, never a link out of it.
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

}  // namespace pack
}  // namespace korv
