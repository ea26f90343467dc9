#pragma once
// The test seams of edges/weights.h: functions that its source file defines
// for its own use, declared here for the tests and benchmarks that check them.
#include "edges/weights.h"

namespace quorvel {

// The 119 rows of EDGE_TYPE_WEIGHTS.
std::span<const EdgeTypeWeightRow> edge_type_weight_rows();
// The row of `kind`, or null.
const EdgeTypeWeight* find_edge_type_weight(std::string_view kind);

// The 18 rows of LANGUAGE_WEIGHTS.
std::span<const LanguageWeightRow> language_weight_rows();

// The row of `language`, or the default row.
const LanguageWeights& language_weights_or_default(std::string_view language);

// The lexical pair weight of two files' rows at similarity `s` with threshold
// `t`: 0 below the threshold; otherwise the larger low and high values
// interpolated linearly from t to 1 (the high value when t is 1 or more).
double lexical_pair_weight(const LanguageWeights& a, const LanguageWeights& b, double s, double t);

}  // namespace quorvel
