/*
 * Sorts korvcheck's arguments and runs one modem check from them. ParseArguments prints nothing:
 * the main programs show its error with kUsage, and they answer help and version before they call
 * Run.
 */
#include "Command.h"

namespace korv {
namespace check {

const char kVersionLine[] = "korvcheck " KORV_VERSION "\n";

const char kUsage[] =
    "usage: korvcheck [--json] [PACKAGE]\n"
    "       korvcheck --help | --version\n"
    "  Looks at the modem without changing it: its revision record, whether KorvUpdate\n"
    "  would update it and, with PACKAGE (NICE.exe, SMARTRO.exe, ...), whether it holds\n"
    "  every file of the package byte for byte. Exit status: 0 yes, 1 no, 2 could not check.\n"
    "  --json     the report as one JSON object\n"
    "  --version  the release's version\n";

bool ParseArguments(const std::vector<std::string>& args, Arguments& out, std::string& error) {
    out = Arguments();
    // Cleared by the first "--"; after it even "--json" is a package name.
    bool options = true;
    for (const std::string& arg : args) {
        if (options && arg == "--") {
            options = false;
        } else if (options && arg == "--json") {
            out.json = true;
        } else if (options && (arg == "--help" || arg == "-h")) {
            out.help = true;
        } else if (options && arg == "--version") {
            out.version = true;
        } else if (options && arg.size() > 1 && arg[0] == '-') {
            // A lone "-" does not come here: it is too short for an option and is taken as a
            // package name.
            error = "unknown option \"" + arg + "\"";
            return false;
        } else if (!out.package.empty()) {
            error = "one package at a time";
            return false;
        } else if (arg.empty()) {
            // Refused because an empty `package` stands for a check without one.
            error = "an empty package name";
            return false;
        } else {
            out.package = arg;
        }
    }
    return true;
}

ModemReport Run(IPlatform& platform, const Arguments& args, const std::string& folder, const char* separators,
                std::function<bool()> stopRequested) {
    CheckRequest request;
    request.appName = "korvcheck";
    request.workFolder = folder;
    request.packagePath = args.package;
    // With the separators "\/:" the path "C:\Pack\NICE.exe" gives "NICE.exe"; a path without any
    // of them is its own name.
    size_t at = args.package.find_last_of(separators);
    request.packageName = at == std::string::npos ? args.package : args.package.substr(at + 1);
    request.stopRequested = std::move(stopRequested);
    ModemReport report = CheckModem(platform, request);
    // Safe to remove only now that CheckModem has finished with its work folder.
    platform.RemoveTree(folder);
    return report;
}

}  // namespace check
}  // namespace korv
