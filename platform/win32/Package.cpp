// Reading the update package as data, for a build that never runs it: the package
// library's reader, as the Linux build has it.
#include <windows.h>

#include <memory>

#include "Archive.h"
#include "Cabinet.h"
#include "FileSource.h"
#include "PeResources.h"
#include "System.h"
#include "TargetFolder.h"
#include "TextCodec.h"
#include "Unpack.h"
#include "Utf16.h"

namespace korv {
namespace sys {


bool UnpackPackage(const std::string& package, const std::string& folder, std::string& why) {
    // Nobody may write to the package while it is read: what is checked is what is unpacked.
    HANDLE file = CreateFileW(win::FromCp949(package).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    LARGE_INTEGER size;
    if (file == INVALID_HANDLE_VALUE || GetFileType(file) != FILE_TYPE_DISK || !GetFileSizeEx(file, &size)) {
        why = "is not a file that can be read (Windows error " + std::to_string(GetLastError()) + ")";
        if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
        return false;
    }
    pack::FileSource source(file, static_cast<uint64_t>(size.QuadPart));
    const bool windows = pack::IsWindowsExecutable(source);
    std::string error;
    // The whole payload is checked before anything is created or written.
    std::unique_ptr<pack::Payload> payload =
        windows ? pack::OpenWindowsPayload(source, &error) : pack::OpenZipPayload(source, &error);
    if (!payload) {
        why = (windows ? "damaged package" : "no package this build reads") + std::string(", nothing unpacked: ") + error;
        return false;
    }
    std::unique_ptr<pack::TargetFolder> target = pack::OpenTarget(pack::Utf8(win::FromCp949(folder)), &error);
    if (!target) {
        why = "cannot use the folder \"" + folder + "\": " + error;
        return false;
    }
    if (!pack::Unpack(*payload, *target, &error)) {
        why = "unpacking failed: " + error;
        return false;
    }
    return true;
}

}  // namespace sys
}  // namespace korv
