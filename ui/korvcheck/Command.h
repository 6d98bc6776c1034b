// korvcheck's command line, the same in both builds: `korvcheck [--json] [PACKAGE]`.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "ModemCheck.h"

namespace korv {
namespace check {

extern const char kUsage[];
extern const char kVersionLine[];  // "korvcheck <the release's version>" and a line break

struct Arguments {
    bool json = false;
    bool help = false;
    bool version = false;
    std::string package;  // empty: look at the modem alone
};

// False with one line saying why for an unknown option or a second package.
bool ParseArguments(const std::vector<std::string>& args, Arguments& out, std::string& error);

// The check `args` ask for, in the caller's new private `folder`, which is removed after it.
// `separators` are the characters that end a folder name in a path on this system.
ModemReport Run(IPlatform& platform, const Arguments& args, const std::string& folder, const char* separators,
                std::function<bool()> stopRequested);

}  // namespace check
}  // namespace korv
