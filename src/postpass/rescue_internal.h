#pragma once
// The test seams of postpass/rescue.h: functions that its source file defines
// for its own use, declared here for the tests and benchmarks that check them.
#include "postpass/rescue.h"

namespace quorvel {

// The score threshold of the rescue pass: the score at index
// min(trunc((1 - pct) x k), k - 1) of the k positive scores sorted
// descending; none without positive scores.
std::optional<double> rescue_threshold(std::vector<double> positive_scores, double pct);

}  // namespace quorvel
