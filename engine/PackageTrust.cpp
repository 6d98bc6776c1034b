#include "PackageTrust.h"

namespace korv {

PackageTrust CheckPackageTrust(IPlatform&, const std::string&, const std::string&) {
    PackageTrust trust;
    trust.accepted = true;
    return trust;
}

}  // namespace korv
