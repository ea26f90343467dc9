#pragma once
// Every fixed and tunable settings record of the engine, in one low-level
// module so that any layer can read any group without a dependency cycle.
// "once" groups are built on first use, once per process (concurrent first
// users wait), then shared read-only; the functions marked "each use" read the
// environment again on every call.
#include <cstdint>

namespace quorvel {

struct DefaultLimits {
  uint64_t max_file_bytes = 100000;
  uint64_t max_changed_file_bytes = 5000000;
  uint64_t max_fragments_per_file = 200;  // QUORVEL_MAX_FRAGMENTS
  uint64_t generated_fragment_cap = 5;
  uint64_t excerpt_line_limit = 30;
  uint64_t fragment_threshold = 2000;
  uint64_t structural_ambiguity_limit = 3;
  uint32_t fragment_token_overhead = 40;
};
const DefaultLimits& default_limits();  // once

// Whether content is binary is git's own test (git/binary_content.h), so
// that what a diff shows as text is read as text.
struct ContentSettings {
  uint64_t generated_marker_lines = 10;
};
const ContentSettings& content_settings();  // once

struct SharedSettings {
  uint64_t semantic_fanout_threshold = 3;
  uint64_t project_file_list_limit = 10000;
  uint64_t bulk_text_budget = 209715200;
  uint32_t signature_min_span = 5;
};
const SharedSettings& shared_settings();  // once

struct UtilitySettings {
  double eta;
  double structural_bonus_weight;
  double r_cap_sigma;
  double proximity_decay;
};
const UtilitySettings& utility_settings();  // once

struct PprSettings {
  double alpha;
  double seed_weight;
  uint64_t pushes_per_node;
  uint64_t push_cap;
  double tolerance;
  double forward_blend;
};
const PprSettings& ppr_settings();  // once

struct EgoSettings {
  double lexical_epsilon;
  uint64_t saturation_count;
  double per_hop_decay;
};
const EgoSettings& ego_settings();  // once

struct BoltzmannSettings {
  double lower_bound;
  double upper_bound;
  double calibration_tolerance;
  uint32_t bisect_iterations;
};
BoltzmannSettings boltzmann_settings();  // each use

double token_safety_factor();  // once, never below 1.0

double rrf_k();  // once, at least 1.0

struct PitSettings {
  double blend;
  double agreement_bonus;
  uint64_t agreement_top_k;
};
const PitSettings& pit_settings();  // once

struct RelatednessSettings {
  // The per-kind weight table of the needs is owned by the needs stage; only
  // the two tunables live here.
  double min_rel_for_bonus;
  double relatedness_bonus;
};
const RelatednessSettings& relatedness_settings();  // once

struct FilteringSettings {
  double seed_base;
  double proximity_half_decay;
  double definition_proximity_half_decay;
  uint64_t min_dependents;
  uint64_t per_file_cap;
};
const FilteringSettings& filtering_settings();  // once

// Selection and rescue fractions: each use.
struct SelectionFractions {
  double core_budget_fraction;      // QUORVEL_OP_SELECTION_CORE_BUDGET_FRACTION, 0.4
  double r_cap_min;                 // QUORVEL_OP_SELECTION_R_CAP_MIN, 0.01
  double per_file_budget_fraction;  // QUORVEL_OP_SELECTION_PER_FILE_BUDGET_FRACTION, 0.25
};
SelectionFractions selection_fractions();
struct RescueSettings {
  double budget_fraction;       // QUORVEL_OP_RESCUE_BUDGET_FRACTION, 0.05
  double min_score_percentile;  // QUORVEL_OP_RESCUE_MIN_SCORE_PERCENTILE, 0.8
};
RescueSettings rescue_settings();

}  // namespace quorvel
