// korvcheck's report of a modem, as lines of text and as one JSON object, both UTF-8, each
// ending with a line break. `platform` converts the modem's texts and the catalogue's from
// code page 949. Neither masks anything: the report holds no secret (see ModemCheck).
#pragma once

#include <string>

#include "ModemCheck.h"
#include "Platform.h"

namespace korv {

std::string FormatReport(const ModemReport& report, IPlatform& platform);
std::string FormatJson(const ModemReport& report, IPlatform& platform);

}  // namespace korv
