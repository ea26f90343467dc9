/*
 * Turns environment variables and fixed numbers into the settings records that the other layers
 * read. Most accessors keep their result in a function-local static, so a variable changed after
 * the first call has no effect there; the Boltzmann, selection and rescue functions build a new
 * record each time. No accessor calls another, so first calls may come in any order.
 */
#include "resource/settings.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "resource/env.h"
#include "resource/settings_internal.h"

namespace quorvel {

const DefaultLimits& default_limits() {
  static const DefaultLimits limits = [] {
    DefaultLimits d;
    // The other limits keep the member initializers of DefaultLimits.
    d.max_fragments_per_file = env_usize_nonzero("QUORVEL_MAX_FRAGMENTS", 200);
    return d;
  }();
  return limits;
}

const ContentSettings& content_settings() {
  static const ContentSettings settings{};
  return settings;
}

const SharedSettings& shared_settings() {
  static const SharedSettings settings{};
  return settings;
}

const UtilitySettings& utility_settings() {
  // Filled by position: all four members are doubles, so two swapped lines would still compile.
  static const UtilitySettings settings{
      env_f64("QUORVEL_OP_UTILITY_ETA", 0.2),
      env_f64("QUORVEL_OP_UTILITY_STRUCTURAL_BONUS_WEIGHT", 0.1),
      env_f64("QUORVEL_OP_UTILITY_R_CAP_SIGMA", 2.0),
      env_f64("QUORVEL_OP_UTILITY_PROXIMITY_DECAY", 0.3),
  };
  return settings;
}

const PprSettings& ppr_settings() {
  // The bare numbers are seed_weight, pushes_per_node, push_cap and tolerance, which no variable
  // changes.
  static const PprSettings settings{
      env_open_fraction("QUORVEL_OP_PPR_ALPHA", 0.6),
      0.1,
      100,
      2000000,
      0.0001,
      env_unit_fraction("QUORVEL_OP_PPR_FORWARD_BLEND", 0.4),
  };
  return settings;
}

const EgoSettings& ego_settings() {
  static const EgoSettings settings{
      env_unit_fraction("QUORVEL_EGO_LEXICAL_EPS", 0.1),
      10,
      env_open_fraction("QUORVEL_EGO_PER_HOP_DECAY", 0.5),
  };
  return settings;
}

BoltzmannSettings boltzmann_settings() {
  uint32_t iters = 24;
  if (auto text = env_text("QUORVEL_OP_BOLTZMANN_BISECT_ITERS")) {
    auto value = parse_unsigned_decimal(*text);
    // The range test precedes the cast, which would wrap 4294967297 to 1. Unparsable or too large
    // text leaves 24, and 0 becomes 1.
    if (value && *value <= std::numeric_limits<uint32_t>::max())
      iters = std::max<uint32_t>(static_cast<uint32_t>(*value), 1);
  }
  return BoltzmannSettings{
      0.000001,
      1.0,
      env_unit_fraction("QUORVEL_OP_BOLTZMANN_CALIBRATION_TOLERANCE", 0.05),
      iters,
  };
}

double token_safety_factor() {
  static const double factor = [] {
    auto text = env_text("QUORVEL_TOKEN_SAFETY_FACTOR");
    if (!text) return 1.0;
    auto value = parse_float_text(*text);
    // Infinity and NaN would both pass through the max below, so they are turned away here. Of
    // finite values, 0.8 is raised to 1.0 and 1.2 stays.
    if (!value || !std::isfinite(*value)) return 1.0;
    return std::max(*value, 1.0);
  }();
  return factor;
}

double hotspot_score_weight() { return 0.5; }

double rrf_k() {
  static const double k = std::max(env_f64("QUORVEL_RRF_K", 60.0), 1.0);
  return k;
}

namespace {
// Truncates toward zero; values beyond the 64-bit range saturate.
uint64_t saturating_u64(double v) {
  // Negated so that NaN, which fails every comparison, gives 0 as negatives do.
  if (!(v > 0)) return 0;
  // The bound is 2^64, which a double holds exactly; casting it or more to uint64_t is undefined.
  if (v >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(v);
}
}  // namespace

const PitSettings& pit_settings() {
  // The top-k is raised to 1 before truncation, so 0.4 gives 1 rather than 0, and 7.9 gives 7.
  static const PitSettings settings{
      std::clamp(env_f64("QUORVEL_PIT_BLEND", 0.65), 0.0, 1.0),
      std::clamp(env_f64("QUORVEL_PIT_AGREEMENT_BONUS", 0.1), 0.0, 1.0),
      saturating_u64(std::max(env_f64("QUORVEL_PIT_AGREEMENT_TOP_K", 20.0), 1.0)),
  };
  return settings;
}

const RelatednessSettings& relatedness_settings() {
  static const RelatednessSettings settings{
      env_unit_fraction("QUORVEL_MIN_REL_FOR_BONUS", 0.03),
      env_unit_fraction("QUORVEL_RELATEDNESS_BONUS", 0.25),
  };
  return settings;
}

const FilteringSettings& filtering_settings() {
  static const FilteringSettings settings{
      0.04,
      env_f64("QUORVEL_OP_FILTERING_PROXIMITY_HALF_DECAY", 50.0),
      env_f64("QUORVEL_OP_FILTERING_DEFINITION_PROXIMITY_HALF_DECAY", 5.0),
      2,
      30,
  };
  return settings;
}

SelectionFractions selection_fractions() {
  // By value, so a caller that needs the same fractions throughout must keep its copy.
  return SelectionFractions{
      env_unit_fraction("QUORVEL_OP_SELECTION_CORE_BUDGET_FRACTION", 0.4),
      env_unit_fraction("QUORVEL_OP_SELECTION_R_CAP_MIN", 0.01),
      env_unit_fraction("QUORVEL_OP_SELECTION_PER_FILE_BUDGET_FRACTION", 0.25),
  };
}

RescueSettings rescue_settings() {
  return RescueSettings{
      env_unit_fraction("QUORVEL_OP_RESCUE_BUDGET_FRACTION", 0.05),
      env_unit_fraction("QUORVEL_OP_RESCUE_MIN_SCORE_PERCENTILE", 0.8),
  };
}

}  // namespace quorvel
