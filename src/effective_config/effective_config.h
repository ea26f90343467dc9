#pragma once
// Every tunable a run consumed, the declared QUORVEL_ names the environment
// set, and the engine's provenance identity.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "resource/limits.h"
#include "types/scoring_mode.h"

namespace quorvel {

// The 40 declared tunable names, ascending by bytes.
const std::vector<std::string_view>& declared_tunable_names();
bool is_declared_tunable(std::string_view name);

struct EffectiveConfig {
  std::string scoring;
  std::string objective;
  double alpha = 0.6;
  uint64_t graph_depth = 2;
  uint64_t bm25_discovery_top_k = 1;
  bool file_admission = true;
  bool commit_signal = true;
  ResourceLimits resources;
  double selection_core_budget_fraction = 0.4;
  double selection_r_cap_min = 0.01;
  double selection_per_file_budget_fraction = 0.25;
  double rescue_budget_fraction = 0.05;
  double rescue_min_score_percentile = 0.8;
  double boltzmann_calibration_tolerance = 0.05;
  uint32_t boltzmann_bisect_iters = 24;
  double ego_identifier_overlap_epsilon = 0.1;
  double ego_per_hop_decay = 0.5;
  double rrf_k = 60.0;
  double pit_blend = 0.65;
  double pit_agreement_bonus = 0.1;
  uint64_t pit_agreement_top_k = 20;
  std::string pit_shape = "quantile";
  std::string pit_transform = "percentile";
  double ppr_alpha = 0.6;
  double ppr_forward_blend = 0.4;
  double utility_eta = 0.2;
  double utility_structural_bonus_weight = 0.1;
  double utility_r_cap_sigma = 2.0;
  double utility_proximity_decay = 0.3;
  double filtering_proximity_half_decay = 50.0;
  double filtering_definition_proximity_half_decay = 5.0;
  double needs_min_rel_for_bonus = 0.03;
  double needs_relatedness_bonus = 0.25;
  double token_safety_factor = 1.0;
  std::vector<std::pair<std::string, std::string>> overrides;  // ascending by name

  static EffectiveConfig collect(const ScoringParams& params, uint64_t wall_secs);
  // The configuration document: keys in a fixed order, the overrides last.
  Json to_json_value() const;
  void write_json(std::string& out) const;
  std::string to_json() const;
  // FNV-1a of the document with the overrides emptied, as 16 hex digits.
  std::string hash_hex() const;
};

uint64_t fnv1a64(std::string_view bytes);

inline constexpr const char* kEngineName = "quorvel";
inline constexpr const char* kEngineVersion = "1.19.1";
// The commit id the module was built from (40 lower-case hex digits).
const char* engine_build_id();

// Whether QUORVEL_PROVENANCE is exactly "full".
bool provenance_full_mode();

}  // namespace quorvel
