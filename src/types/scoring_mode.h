#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace quorvel {

enum class ScoringMode : uint8_t { Ppr, Ego, Bm25, Rrf, Pit };

std::string_view scoring_mode_text(ScoringMode m);
// Full Unicode lower-casing, then an exact match; otherwise the error
// "unknown scoring_mode '<lowered>': expected one of ppr|ego|bm25|rrf|pit".
Result<ScoringMode> parse_scoring_mode(std::string_view text);
std::vector<std::string> scoring_mode_names();

struct ScoringParams {
  uint64_t bm25_discovery_top_k = 1;
  uint64_t graph_depth = 2;
  double alpha = 0.6;
  ScoringMode mode = ScoringMode::Ego;
  bool boltzmann_objective = false;
};

ScoringParams scoring_params_for_mode(ScoringMode mode);

}  // namespace quorvel
