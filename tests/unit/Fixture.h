// A whole machine with a modem that accepts the update, ready for one run.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "FakeMachine.h"
#include "FirmwareUpdateDlg.h"
#include "Messages.h"

namespace korv {

// Sets up one run of the update dialog on an in-memory machine and modem. FullPackage supplies the
// files the package unpacks for a given VAN name, and UpdateRun puts them beside a modem whose
// record is accepted. A test alters the machine first, then calls PressOk, or Init when it drives
// the dialog itself. The outcome is read from the view's boxes and from the log that machine and
// view share.
inline const char kGoodRecord[] = "R041101 free text [KV5120M x][two][three][V1.2.3]rest\r\n";

// The package's files as the transfer expects them.
inline std::map<std::string, std::string> FullPackage(const std::string& van) {
    std::map<std::string, std::string> files = {
        {"REVISION.TXT", kGoodRecord},  {"vxworks.z", std::string(100000, 'z') + "end"},
        {"config.reg", "cfg"},    {"dll.reg", "dll"},
        {"modem.cfg", "modem"},   {"factory.reg", "factory"},
        {"homemain.hkv", "home"}, {"system.hkv", "system"},
        {"korv.hkv", "korv"}};
    // Only these two names add certificate files; any other name gets just the nine common ones.
    if (van == "NICE") files["SERVER2.PEM"] = "nice cert";
    if (van == "SMARTRO") {
        files["server.key"] = "key";
        files["server.pem"] = "pem";
    }
    return files;
}

struct UpdateRun {
    explicit UpdateRun(const std::string& van = "NICE") : machine(log), view(log) {
        machine.modem.files = {{"revision.txt", kGoodRecord},
                               {"config.reg.bak", "old"},
                               {"server.key", "old"},
                               {"vxworks.z", "old image"}};
        machine.currentFolder = {van + ".exe"};
        machine.package = FullPackage(van);
    }

    // Constructs and initialises the dialog, then runs OK.
    void PressOk() {
        Init();
        dlg->OnOK();
    }
    void Init() {
        dlg = std::make_unique<CFirmwareUpdateDlg>(view, machine, "KorvUpdate");
        dlg->OnInitDialog();
        // Drops what start-up logged, so a test sees only the lines written after initialisation.
        log.clear();
    }

    // Boxes other than the confirmation prompt.
    std::vector<int> Messages() const {
        std::vector<int> numbers;
        for (const auto& box : view.boxes) {
            // A login box counts here too, as number 0.
            if (box.type != kMbOkCancel) numbers.push_back(box.number);
        }
        return numbers;
    }
    bool Logged(const std::string& prefix) const {
        return std::any_of(log.begin(), log.end(),
                           [&](const std::string& line) { return line.rfind(prefix, 0) == 0; });
    }
    std::vector<std::string> Lines(const std::string& prefix) const {
        std::vector<std::string> out;
        for (const auto& line : log) {
            if (line.rfind(prefix, 0) == 0) out.push_back(line);
        }
        return out;
    }

    // Declared before machine and view because both are constructed with it; destruction runs in
    // reverse, so the dialog goes first and the log last.
    fake::Log log;
    fake::Platform machine;
    fake::View view;
    std::unique_ptr<CFirmwareUpdateDlg> dlg;
};

}  // namespace korv
