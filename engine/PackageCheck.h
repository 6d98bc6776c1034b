// Whether an unpacked package may be sent to a modem: what the transfer plan's table says
// a package must hold (the firmware image, the VAN company's certificates, a revision
// record the modem can be updated from again), checked before anything on the modem is
// touched. The utility, korvpack and korvcheck all ask this one check.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "Platform.h"

namespace korv {

struct PackageFault {
    PackageFault() = default;
    PackageFault(std::string file_, std::string reason_, std::string renameTo_ = std::string())
        : file(std::move(file_)), reason(std::move(reason_)), renameTo(std::move(renameTo_)) {}
    std::string file;    // the package's file it concerns (the plan's name); empty for the package itself
    std::string reason;  // one English line
    std::string renameTo;  // a renamed package: the name it must have ("NICE.exe"); else empty
};

// Every reason this unpacked package folder may not be sent to a modem for this VAN company.
// `folder` is a system path; the plan's files are opened in it through `platform`, under
// the names the plan gives them. A package without a revision record is passed over (the
// modem keeps its own) unless `recordRequired`, as for the packages korvpack makes (which
// must also give the record a VAN version). A certificate of another company's packages
// is a fault: the package was renamed.
std::vector<PackageFault> CheckPackageFolder(IPlatform& platform, const std::string& folder,
                                             const std::string& vanName, bool recordRequired = false);

// Equal but for the letter case of ASCII letters (a package's names, the VAN name).
bool SameIgnoringCase(const std::string& a, const std::string& b);

// Why a revision record would stop the next run (the identity check and the VAN-version
// read the utility applies to the modem's record); empty when it would not. With
// `versionRequired`, as for the packages korvpack makes, an empty VAN version is a fault too.
std::string RecordFault(IPlatform& platform, const std::string& path, bool versionRequired = false);

}  // namespace korv
