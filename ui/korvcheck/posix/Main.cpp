// korvcheck for Linux: settings from the environment, the report on standard output in
// the terminal's encoding (the JSON object in UTF-8), the exit status.
#include <langinfo.h>
#include <stdlib.h>

#include <clocale>
#include <cstdio>
#include <string>

#include "CheckReport.h"
#include "Command.h"
#include "Interrupt.h"
#include "ModemCheck.h"
#include "Settings.h"
#include "System.h"
#include "TextCodec.h"
#include "Trace.h"

namespace {

// An empty TMPDIR counts as unset; otherwise the private folder would be made directly under "/".
std::string TempRoot() {
    const char* tmp = std::getenv("TMPDIR");
    return tmp && *tmp ? tmp : "/tmp";
}

void Write(const std::string& bytes) {
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace korv;
    // Takes the locale from the environment; without this nl_langinfo below would describe the "C"
    // locale instead of the terminal's encoding.
    std::setlocale(LC_ALL, "");
    check::Arguments args;
    std::string error;
    if (!check::ParseArguments(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc), args, error)) {
        std::fprintf(stderr, "korvcheck: %s\n%s", error.c_str(), check::kUsage);
        return 2;
    }
    // Answered before the platform, the trace and the private folder exist, so there is nothing to
    // clean up. With both options given, help wins.
    if (args.help || args.version) {
        Write(args.help ? check::kUsage : check::kVersionLine);
        return 0;
    }

    // A transfer under way ends within a second; the private folder is still removed.
    sys::CatchStopSignals();

    std::unique_ptr<IPlatform> platform = CreatePlatform();
    std::string tracePath = ReadSetting(*platform, kTracePath);
    // "a" keeps earlier traces in the file and "e" closes it in any program started from here.
    trace::Open(tracePath.empty() ? nullptr : std::fopen(tracePath.c_str(), "ae"), sys::Cp949ToUtf8);
    trace::SetSecrets({ReadSetting(*platform, kFtpUser), ReadSetting(*platform, kFtpPassword)});

    // mkdtemp replaces the six X's in place, so `folder` then holds the real name.
    std::string folder = TempRoot() + "/korvcheck.XXXXXX";
    if (!mkdtemp(&folder[0])) {
        std::fprintf(stderr, "korvcheck: cannot make a private folder in %s\n", TempRoot().c_str());
        trace::Close();
        return 2;
    }
    ModemReport report = check::Run(*platform, args, folder, "/", sys::StopRequested);
    trace::Close();

    // A stopped run prints no report; SIGINT, signal 2, gives exit status 130.
    if (sys::StopSignal()) {
        std::fprintf(stderr, "korvcheck: stopped\n");
        return 128 + sys::StopSignal();
    }
    Write(args.json ? FormatJson(report, *platform)
                    : posix::ConvertText(FormatReport(report, *platform), nl_langinfo(CODESET), "UTF-8"));
    return report.exitStatus;
}
