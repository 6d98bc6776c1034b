// The package's command line: "/Q" (ask nothing), "/T:<folder>" (unpack there), "/C"
// (only unpack). Letters in either case.
#pragma once

#include <string>
#include <vector>

namespace korv {
namespace pack {

struct Switches {
    bool quiet = false;
    bool extractOnly = false;
    std::string folder;  // as given, drive letter and backslashes included
};

extern const char kUsage[];

// The arguments of a raw Windows command line, without the program name: blanks separate,
// double quotes group and are dropped, and a backslash is an ordinary character, so
// "/T:C:\KVtemp\SetFile\" keeps its trailing backslash.
std::vector<std::string> SplitRawCommandLine(const std::string& line);

// False with the reason when a switch is unknown, repeated with another value, or "/T:" is missing.
bool ParseSwitches(const std::vector<std::string>& args, Switches* switches, std::string* error);

}  // namespace pack
}  // namespace korv
