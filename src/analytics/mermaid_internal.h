#pragma once
// The test seams of analytics/mermaid.h: functions that its source file
// defines for its own use, declared here for the tests and benchmarks that
// check them.
#include "analytics/mermaid.h"

namespace quorvel {

// The text of a box: the label (the name without trailing "/" when the label
// is empty, "root" when nothing remains) with the characters that would end
// or change the box escaped as mermaid entity codes.
std::string mermaid_node_text(const QuotientNode& node);
// The weight on an arrow: a whole number without decimals, else one decimal.
std::string mermaid_weight_text(double weight);

}  // namespace quorvel
