// A read-only look at a modem: what its revision record says, whether the utility would
// update it, and whether it holds a package's files byte for byte. It never sends a
// command that changes the modem and never touches the utility's work area.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "PackageCheck.h"
#include "Platform.h"

namespace korv {

enum class FileState { Same, Differs, MissingOnModem, RefusedByModem, NotInPackage };

// One file of the transfer plan, the package's copy against the modem's.
struct FileComparison {
    std::string file;    // the package's file name, as the plan names it
    std::string remote;  // the plan's remote name on the modem
    FileState state = FileState::Same;
    uint64_t packageSize = 0;
    uint64_t modemSize = 0;      // what was read of the modem's file
    bool modemLonger = false;    // it went past its bound (the package's size plus one byte)
    bool offsetKnown = false;    // a differing file: whether firstDifference is known
    uint64_t firstDifference = 0;
    std::string reply;  // missing or refused: the modem's reply (code page 949, masked)
};

struct ModemReport {
    int exitStatus = 2;    // 0 as hoped, 1 when not, 2 when it could not check
    std::string problem;   // why it could not check, one English line; empty otherwise
    std::string server;
    // The modem (texts are code page 949, as the modem sent them). The login's user name
    // and password appear in no text of the report: each shows as "****".
    bool loggedIn = false;
    std::string loginText;  // the utility's box for a failed login
    // Why the modem could not be reached or read, from the PC's view of its network
    // ("no-link", ...; empty when none was found) and its paragraph (code page 949).
    std::string cause, causeText;
    bool recordRead = false;
    std::string revision, model, vanVersion;
    bool updatable = false;
    int message = 0;          // the utility's message when it would not update (0: none)
    std::string messageText;
    // The package.
    bool withPackage = false;
    std::string packageName, vanName;
    std::vector<PackageFault> faults;  // why the utility would refuse it (UTF-8)
    bool isSigned = false;
    std::string keyName;
    std::vector<FileComparison> files;
};

struct CheckRequest {
    std::string appName;     // the internet session's agent
    // A private folder of the caller's, empty, which the caller removes at every ending.
    // The record, the unpacked package and each file read from the modem go there.
    std::string workFolder;
    std::string packagePath;  // empty: look at the modem alone
    std::string packageName;  // the package's file name ("NICE.exe"): its title is the VAN company
    std::function<bool()> stopRequested;
};

// The phases it shares with the utility are the utility's own (UpdatePhases); the report
// is written out by CheckReport.
ModemReport CheckModem(IPlatform& platform, const CheckRequest& request);

}  // namespace korv
