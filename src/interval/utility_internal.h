#pragma once
// The test seams of interval/utility.h: functions that its source file defines
// for its own use, declared here for the tests and benchmarks that check them.
#include "interval/utility.h"

namespace quorvel {

// Relatedness of a fragment to a need.
double need_relatedness(const Fragment& f, const LoweredLabel& label, const NeedView& n);

GainReport marginal_gain(const Fragment& f, const NeedList& needs, const UtilityState& u, double score);

// The parent of a path as its component list (components as the edge
// helpers' path_components gives them); none for an empty path or a
// root alone.
std::optional<std::vector<std::string_view>> parent_components(std::string_view path);

}  // namespace quorvel
