// The transfer plan of an update: every FTP operation, in order, with its condition.
#pragma once

#include <array>
#include <string>

namespace korv {

enum class PlanOp { Remove, Upload, Download };
enum class PlanCondition { Always, VanIsNice, VanIsSmartro };

struct PlanStep {
    int order;
    PlanOp op;
    const char* local;   // empty for a removal
    const char* remote;
    PlanCondition condition;
    bool isImage;        // the firmware image's upload and read-back
    bool advanceAfter;   // the progress bar steps once this step's group is done
};

extern const std::array<PlanStep, 17> kTransferPlan;

// Case-sensitive, whole-text comparison of the VAN name with the condition's company.
bool ConditionHolds(PlanCondition condition, const std::string& vanName);

}  // namespace korv
