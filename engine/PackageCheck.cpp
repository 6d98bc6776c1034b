/*
 * Holds an unpacked folder against kTransferPlan and collects what does not fit as text for a
 * person, going on after a fault instead of stopping at the first. CheckPackageFolder walks the
 * plan three times: for the package's name, for certificates that belong to another company, then
 * for the uploads whose condition holds for vanName. Its paths come from LocalPath, and a revision
 * record that exists goes on to RecordFault, which does stop at its first fault.
 */
#include "PackageCheck.h"

#include <cctype>

#include "RevisionRecord.h"
#include "TransferPlan.h"

namespace korv {

// The length test comes first so that b[i] stays in range. The cast is needed because bytes above
// 0x7F are negative where char is signed, and std::tolower is undefined for such values.
bool SameIgnoringCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

namespace {

// The step's local file in `folder`: exactly as the plan writes it when `folder` is the
// plan's own package folder.
std::string LocalPath(const PlanStep& step, const std::string& folder) {
    const std::string local = step.local;
    const std::string planFolder = local.substr(0, local.rfind('\\'));
    // A folder that matches but for letter case gets the plan's own spelling back: for a step's
    // local C:\Pkg\a.bin, the folder c:\pkg gives C:\Pkg\a.bin.
    if (SameIgnoringCase(folder, planFolder)) return local;
    return folder + "\\" + LocalLeaf(step);
}

}  // namespace

std::string RecordFault(IPlatform& platform, const std::string& path, bool versionRequired) {
    std::unique_ptr<IByteStream> file = platform.OpenRead(path);
    if (!file) return "cannot be read";
    if (file->Length() > kRevisionRecordLimit) return "is larger than 64 KiB: the next run would refuse the modem";
    TextModeReader identity(*file);
    switch (ReadIdentity(identity)) {
    case RecordIdentity::WrongRevision:
        return std::string("does not begin with revision ") + kAcceptedRevision +
               ": the next run would refuse the modem";
    case RecordIdentity::WrongModel:
        return std::string("does not name model ") + kAcceptedModel +
               " right after its first \"[\": the next run would refuse the modem";
    case RecordIdentity::Accepted:
        break;
    }
    // Opened again because ReadIdentity has already read from the first stream, and the version is
    // looked for from the first byte. The assignment destroys that stream, so identity must not be
    // used from here on.
    file = platform.OpenRead(path);
    if (!file) return "cannot be read";
    TextModeReader version(*file);
    std::string vanVersion;
    if (!ReadVanVersion(version, vanVersion)) {
        return "has no VAN version within its first 501 characters: the next run would refuse the modem";
    }
    // ReadVanVersion can succeed and still leave the version empty, which is a fault only when the
    // caller requires one.
    if (versionRequired && vanVersion.empty()) {
        return "has no VAN version in its fourth pair of brackets ([...][...][...][V2.31]): the prompt would show none";
    }
    return std::string();
}

std::vector<PackageFault> CheckPackageFolder(IPlatform& platform, const std::string& folder,
                                             const std::string& vanName, bool recordRequired) {
    std::vector<PackageFault> faults;
    // Such a name matches no condition of the plan: the modem's certificates would be
    // removed and none sent.
    const char* reported = nullptr;
    for (const PlanStep& step : kTransferPlan) {
        const char* company = ConditionCompany(step.condition);
        // The test against reported compares pointers, not text, so successive steps of one
        // company give a single fault only while ConditionCompany returns the same pointer for
        // them. With vanName "nice" and company "NICE" the exact comparison differs and the
        // caseless one agrees, so the fault is added.
        if (company && company != reported && vanName != company && SameIgnoringCase(vanName, company)) {
            faults.push_back({"", std::string("the package's name differs from ") + company +
                                      " only in letter case: no certificate would be sent"});
            reported = company;
        }
    }
    // A certificate of another company means the package was renamed ("NICE (1).exe", a
    // browser's second download): the update would delete the modem's certificates and
    // send none of them.
    for (const PlanStep& step : kTransferPlan) {
        // A name wrong only in letter case is passed over, as the first pass has already reported
        // it.
        const char* company = ConditionCompany(step.condition);
        if (!company || company == reported || ConditionHolds(step.condition, vanName) ||
            SameIgnoringCase(vanName, company)) {
            continue;
        }
        const std::string name = LocalLeaf(step);
        if (platform.OpenRead(LocalPath(step, folder))) {
            faults.push_back({name, name + " is a certificate of " + company + " packages, but the package is named \"" +
                                        vanName + "\": the update would not send it (rename the package " + company +
                                        ".exe)",
                              std::string(company) + ".exe"});
            reported = company;
        }
    }
    for (const PlanStep& step : kTransferPlan) {
        if (step.op != PlanOp::Upload || step.need == PackageNeed::None ||
            !ConditionHolds(step.condition, vanName)) {
            continue;
        }
        const std::string name = LocalLeaf(step);
        const std::string path = LocalPath(step, folder);
        std::unique_ptr<IByteStream> file = platform.OpenRead(path);
        switch (step.need) {
        case PackageNeed::None:
            break;
        case PackageNeed::NonEmpty:
            if (!file) {
                faults.push_back({name, "the firmware image " + name + " is missing"});
            } else if (file->Length() == 0) {
                faults.push_back({name, "the firmware image " + name + " is empty"});
            }
            break;
        case PackageNeed::Present:
            if (!file) {
                faults.push_back({name, name + " is missing: a " + vanName +
                                            " package must hold it (the update deletes the modem's certificates)"});
            }
            break;
        case PackageNeed::Record:
            if (!file) {
                if (recordRequired) {
                    faults.push_back({name, "the revision record " + name + " is missing"});
                }
                break;
            }
            // Closes this stream before RecordFault opens the same path itself.
            file.reset();
            const std::string why = RecordFault(platform, path, recordRequired);
            if (!why.empty()) faults.push_back({name, "the revision record " + name + " " + why});
            break;
        }
    }
    return faults;
}

}  // namespace korv
