// Reading the update package as data, for a build that never runs it: the package
// library's reader, as the Linux build has it. Only the file and the folder are Windows'.
#include <windows.h>

#include "FileSource.h"
#include "PackageData.h"
#include "System.h"
#include "TargetFolder.h"
#include "TextCodec.h"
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
    pack::UnpackTarget to;
    to.folder = folder;
    to.open = [&folder](std::string* error) { return pack::OpenTarget(pack::Utf8(win::FromCp949(folder)), error); };
    why = pack::UnpackPackageData(source, to);
    return why.empty();
}

}  // namespace sys
}  // namespace korv
