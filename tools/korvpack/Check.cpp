/*
 * Examines an update package as it would be used: it opens the file as a Windows or Linux package,
 * unpacks it into a temporary folder and judges the unpacked files. Reasons against it are
 * gathered from the fitness, file name and trust checks and reported together, not one per run.
 * The listing and verdict are printed only after all of these, and the status is 0 only when no
 * reason was found. A stop request ends the check without a verdict.
 */
#include "Check.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "Archive.h"
#include "Cabinet.h"
#include "Common.h"
#include "FileSource.h"
#include "PackageTrust.h"
#include "PeResources.h"
#include "Stop.h"
#include "System.h"
#include "TargetFolder.h"
#include "Unpack.h"

namespace korv {
namespace pack {
namespace {

// PE and ELF number their machines differently, and 3, 62 and 183 are ELF numbers. In a Windows
// file they are therefore printed as plain hexadecimal, so 62 gives "machine 0x3e".
std::string MachineName(unsigned machine, bool windows) {
    switch (machine) {
        case 0x14c: return "32-bit x86";
        case 0x8664: return "x86-64";
        case 0xaa64: return "ARM64";
        case 3: return windows ? "machine 0x3" : "32-bit x86";
        case 62: return windows ? "machine 0x3e" : "x86-64";
        case 183: return windows ? "machine 0xb7" : "ARM64";
    }
    char text[32];
    std::snprintf(text, sizeof text, "machine 0x%x", machine);
    return text;
}

// What the package's stub runs on, from its PE or ELF header: which Windows (or Linux)
// can start it at all.
std::string StubArchitecture(Source& file, bool windows) {
    const char unknown[] = "stub of unknown kind";
    // 64 bytes cover both formats: the PE header's offset fills the last four bytes, from 0x3c,
    // and the ELF machine number is at 18.
    uint8_t header[64] = {};
    if (file.Size() < sizeof header || !file.Read(0, header, sizeof header)) return unknown;
    if (windows) {
        uint8_t pe[6];
        // The offset comes from the file itself, so a failed read there means an unknown stub. The
        // six bytes are the four-byte signature and the two-byte machine number after it.
        if (!file.Read(Get32(header + 0x3c), pe, sizeof pe) || std::memcmp(pe, "PE\0\0", 4) != 0) return unknown;
        return "stub for " + MachineName(Get16(pe + 4), true);
    }
    // An ELF file in little-endian order, as every stub korvpack makes.
    if (std::memcmp(header, "\x7f" "ELF", 4) != 0 || header[5] != 1) return unknown;
    return "stub for " + MachineName(Get16(header + 18), false);
}

int CheckUnpacked(const std::string& package) {
    const std::string name = BaseName(package);
    // O_NONBLOCK keeps the open from hanging on a named pipe, which the regular-file test below
    // then refuses.
    const int fd = open(package.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return Refuse(name + ": cannot read it: " + std::strerror(errno));
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return Refuse(name + ": not a file");
    }
    FileSource whole(fd, static_cast<uint64_t>(st.st_size));
    StoppableSource file(whole, sys::StopRequested);
    std::string error;
    std::string kind = "a Linux package";
    std::unique_ptr<Payload> payload;
    const bool windows = IsWindowsExecutable(file);
    if (windows) {
        uint64_t offset = 0, size = 0;
        std::string ignored;
        // This lookup only chooses the wording of `kind`. Its message goes to `ignored`, so that a
        // missing cabinet leaves no text in `error`.
        const bool cabinet = FindPeResource(file, kResourceRcData, "CABINET", &offset, &size, &ignored) ==
                             ResourceLookup::kFound;
        kind = cabinet ? "a Windows package with a cabinet" : "a Windows package";
        payload = OpenWindowsPayload(file, &error);
    } else {
        payload = OpenZipPayload(file, &error);
    }
    kind += ", " + StubArchitecture(file, windows);
    TempFolder temp;
    std::unique_ptr<TargetFolder> target;
    // The steps depend on each other and stop at the first failure, so `error` tells of that step.
    if (!payload || !temp.Make(&error) || !(target = OpenTarget(temp.Path(), "", &error)) ||
        !Unpack(*payload, *target, &error)) {
        close(fd);
        return Refuse(name + ": cannot be read: " + error);
    }
    close(fd);

    size_t files = 0;
    uint64_t total = 0;
    std::vector<std::string> names;
    std::string listing;
    for (const Entry& entry : payload->Entries()) {
        // Names are collected before folders are skipped, so WindowsNameFaults sees folder names
        // too, while the count and the total cover files only.
        names.push_back(entry.name);
        if (entry.folder) continue;
        ++files;
        total += entry.size;
        listing += "  " + entry.name + "  (" + std::to_string(entry.size) + " bytes)\n";
    }
    std::vector<std::string> reasons = FitnessFaults(temp.Path(), package);
    if (windows) {
        for (const std::string& reason : WindowsNameFaults(names)) reasons.push_back(reason);
    }
    // Whether it is signed, by which key, and whether a utility of this build takes it.
    // The utility holds the VAN company's name in code page 949, as Windows gives it.
    const PackageTrust trust =
        CheckPackageTrust(*CreateStoppablePlatform(), temp.Path(), sys::Utf8ToCp949(VanName(package)));
    std::string signature;
    if (trust.isSigned && !trust.keyName.empty()) {
        // Trust is mentioned only when this build has trusted keys and accepts the package. With
        // no keys built in, the key's name stands alone.
        signature = "manifest signed by key " + trust.keyName +
                    (TrustedKeys().empty() ? "" : trust.accepted ? ", which this build trusts" : "");
    } else {
        signature = trust.isSigned ? "manifest signed" : "no signed manifest";
    }
    // A refusal on trust is one more reason beside the others, so a package can be otherwise sound
    // and still be reported as not fit.
    if (!trust.accepted) reasons.push_back((trust.file.empty() ? "" : trust.file + ": ") + trust.reason);
    // Nothing is said of a check a stop cut short.
    if (Stopped()) return kCannot;
    std::printf("%s: %s, %zu files, %llu bytes\n%s", name.c_str(), kind.c_str(), files,
                static_cast<unsigned long long>(total), listing.c_str());
    std::printf("%s: %s\n", name.c_str(), signature.c_str());
    RefuseUnfit(package, reasons);
    std::printf("%s: %s\n", name.c_str(), reasons.empty() ? "fit for the field" : "not fit for the field");
    return reasons.empty() ? 0 : kNotFit;
}

}  // namespace

int CheckPackage(const std::string& package) {
    const int status = CheckUnpacked(package);
    std::fflush(stdout);
    return status;
}

}  // namespace pack
}  // namespace korv
