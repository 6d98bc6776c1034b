// The transfer plan of an update: every FTP operation, in order, with its condition.
#pragma once

#include <array>
#include <string>

namespace korv {

enum class PlanOp { Remove, Upload, Download };
enum class PlanCondition { Always, VanIsNice, VanIsSmartro };

// What the package must hold of an upload's local file before anything on the modem is
// touched (the removals delete the modem's certificates, and the record is what the next
// run reads).
enum class PackageNeed {
    None,        // passed over when missing: the modem keeps its old copy
    NonEmpty,    // present and not empty (the firmware image)
    Present,     // present when the step's condition holds (a VAN company's certificate)
    Record,      // when present, a record the modem can be updated from again
};

struct PlanStep {
    int order;
    PlanOp op;
    const char* local;   // empty for a removal
    const char* remote;
    PlanCondition condition;
    bool isImage;        // the firmware image's upload and read-back
    bool advanceAfter;   // the progress bar steps once this step's group is done
    PackageNeed need;
};

extern const std::array<PlanStep, 17> kTransferPlan;

// Case-sensitive, whole-text comparison of the VAN name with the condition's company.
bool ConditionHolds(PlanCondition condition, const std::string& vanName);
// The VAN company a condition names; null for Always.
const char* ConditionCompany(PlanCondition condition);

// The name of a step's local file inside the package folder (after its last backslash).
std::string LocalLeaf(const PlanStep& step);

// Whether some upload of the plan, for some VAN company, sends the package folder's file of
// this name (a name inside the folder itself; letter case ignored, as Windows finds files).
bool PlanSendsFile(const std::string& name);

}  // namespace korv
