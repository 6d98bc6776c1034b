/*
 * Holds the ordered steps of a transfer and answers questions about them. The table removes old
 * remote files, uploads the package's files and finally downloads vxworks.z. A step's condition is
 * turned into a company name and compared with the VAN name, and the file names in the local paths
 * tell whether the plan sends a given file.
 */
#include "TransferPlan.h"

#include "PackageCheck.h"

namespace korv {

// Local paths keep their lowercase drive letter; remote names are sent exactly as written.
const std::array<PlanStep, 17> kTransferPlan = {{
    {1, PlanOp::Remove, "", "config.reg.bak", PlanCondition::Always, false, false, PackageNeed::None},
    {2, PlanOp::Remove, "", "SERVER2.PEM", PlanCondition::Always, false, false, PackageNeed::None},
    {3, PlanOp::Remove, "", "server.key", PlanCondition::Always, false, false, PackageNeed::None},
    {4, PlanOp::Remove, "", "server.pem", PlanCondition::Always, false, true, PackageNeed::None},
    {5, PlanOp::Upload, "c:\\KVtemp\\SetFile\\REVISION.TXT", "REVISION.TXT", PlanCondition::Always, false, true, PackageNeed::Record},
    {6, PlanOp::Upload, "c:\\KVtemp\\SetFile\\vxworks.z", "vxworks.z", PlanCondition::Always, true, true, PackageNeed::NonEmpty},
    {7, PlanOp::Upload, "c:\\KVtemp\\SetFile\\config.reg", "config.reg", PlanCondition::Always, false, true, PackageNeed::None},
    {8, PlanOp::Upload, "c:\\KVtemp\\SetFile\\dll.reg", "dll.reg", PlanCondition::Always, false, true, PackageNeed::None},
    {9, PlanOp::Upload, "c:\\KVtemp\\SetFile\\modem.cfg", "modem.cfg", PlanCondition::Always, false, true, PackageNeed::None},
    {10, PlanOp::Upload, "c:\\KVtemp\\SetFile\\factory.reg", "factory.reg", PlanCondition::Always, false, true, PackageNeed::None},
    {11, PlanOp::Upload, "c:\\KVtemp\\SetFile\\SERVER2.PEM", "\\SERVER2.PEM", PlanCondition::VanIsNice, false, false, PackageNeed::Present},
    {12, PlanOp::Upload, "c:\\KVtemp\\SetFile\\server.key", "\\server.key", PlanCondition::VanIsSmartro, false, false, PackageNeed::Present},
    // The bar steps after the certificate group whether or not a certificate was sent.
    {13, PlanOp::Upload, "c:\\KVtemp\\SetFile\\server.pem", "\\server.pem", PlanCondition::VanIsSmartro, false, true, PackageNeed::Present},
    {14, PlanOp::Upload, "c:\\KVtemp\\SetFile\\homemain.hkv", "\\doc\\homemain.hkv", PlanCondition::Always, false, true, PackageNeed::None},
    {15, PlanOp::Upload, "c:\\KVtemp\\SetFile\\system.hkv", "\\doc\\system.hkv", PlanCondition::Always, false, true, PackageNeed::None},
    {16, PlanOp::Upload, "c:\\KVtemp\\SetFile\\korv.hkv", "\\doc\\korv.hkv", PlanCondition::Always, false, true, PackageNeed::None},
    {17, PlanOp::Download, "C:\\KVtemp\\vxworks.z", "vxworks.z", PlanCondition::Always, true, true, PackageNeed::None},
}};

// The company a condition asks for, or null when the step does not depend on the VAN.
const char* ConditionCompany(PlanCondition condition) {
    switch (condition) {
    case PlanCondition::Always: return nullptr;
    case PlanCondition::VanIsNice: return "NICE";
    case PlanCondition::VanIsSmartro: return "SMARTRO";
    }
    // A condition without a case above ends here and counts as unconditional in ConditionHolds, so
    // a new one needs its own case.
    return nullptr;
}

bool ConditionHolds(PlanCondition condition, const std::string& vanName) {
    const char* company = ConditionCompany(condition);
    // The match is exact, letter case included: "NICE" selects step 11, "SMARTRO" steps 12 and 13,
    // and another name none of the three.
    return !company || vanName == company;
}

std::string LocalLeaf(const PlanStep& step) {
    const std::string local = step.local;
    // Without a backslash rfind gives npos, and adding 1 wraps to 0, so the whole text is
    // returned; the empty local path of a Remove step gives an empty name.
    return local.substr(local.rfind('\\') + 1);
}

bool PlanSendsFile(const std::string& name) {
    for (const PlanStep& step : kTransferPlan) {
        // Conditions are not looked at, so "server.key" counts as sent whatever the VAN is. The
        // name is compared with the local file name, not the remote one, which may carry a folder
        // such as "\doc\".
        if (step.op == PlanOp::Upload && SameIgnoringCase(LocalLeaf(step), name)) return true;
    }
    return false;
}

}  // namespace korv
