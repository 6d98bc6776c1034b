/*
 * Turns a raw command line into filled-in switches in two steps. SplitRawCommandLine cuts the text
 * into arguments, and ParseSwitches takes that list in order, stopping at the first argument it
 * cannot accept with a one-line reason. Neither keeps state between calls.
 */
#include "Switches.h"

#include <cctype>

namespace korv {
namespace pack {

const char kUsage[] = "usage: PACKAGE.exe /T:<folder> [/Q] [/C]  (unpacks the package's files into <folder>)";

std::vector<std::string> SplitRawCommandLine(const std::string& line) {
    std::vector<std::string> args;
    size_t i = 0;
    const size_t n = line.size();
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    // The program name, quoted or up to the first blank; a leading blank means none.
    if (i < n && line[i] == '"') {
        i = line.find('"', 1);
        i = i == std::string::npos ? n : i + 1;
    } else {
        while (i < n && !blank(line[i])) ++i;
    }
    for (;;) {
        while (i < n && blank(line[i])) ++i;
        if (i >= n) break;
        std::string arg;
        bool quoted = false;
        // Quotes may open or close inside an argument: /T:"C:\My Files"\x becomes the one argument
        // /T:C:\My Files\x. An unclosed quote runs to the end of the line, and a bare "" gives an
        // empty argument, which ParseSwitches refuses as unknown.
        for (; i < n && (quoted || !blank(line[i])); ++i) {
            if (line[i] == '"') {
                quoted = !quoted;
            } else {
                arg += line[i];
            }
        }
        args.push_back(arg);
    }
    return args;
}

bool ParseSwitches(const std::vector<std::string>& args, Switches* switches, std::string* error) {
    *switches = Switches();
    bool haveFolder = false;
    for (const std::string& arg : args) {
        // Zero matches no case below, so anything without a leading slash ends as unknown. The
        // unsigned cast keeps toupper defined for bytes above 0x7F.
        const char letter = arg.size() >= 2 && arg[0] == '/' ? static_cast<char>(std::toupper(static_cast<unsigned char>(arg[1]))) : 0;
        if (letter == 'Q' && arg.size() == 2) {
            switches->quiet = true;
        } else if (letter == 'C' && arg.size() == 2) {
            switches->extractOnly = true;
        } else if (letter == 'T' && arg.size() >= 3 && arg[2] == ':') {
            const std::string folder = arg.substr(3);
            if (folder.empty()) {
                *error = "no target folder (/T:<folder>)";
                return false;
            }
            // Repeating the same folder is accepted. The comparison is exact, so C:\a and c:\a
            // count as different.
            if (haveFolder && folder != switches->folder) {
                *error = "two different target folders (/T:)";
                return false;
            }
            switches->folder = folder;
            haveFolder = true;
        } else {
            *error = "unknown switch \"" + arg + "\"";
            return false;
        }
    }
    if (!haveFolder) {
        *error = "no target folder (/T:<folder>)";
        return false;
    }
    return true;
}

}  // namespace pack
}  // namespace korv
