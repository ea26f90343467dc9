/*
 * Gathers the settings a run works with into one record, renders it as a JSON document and derives
 * a 64-bit hash from that document. The values come from the run's scoring parameters, the
 * settings accessors and the environment, while a sorted list of declared names decides which
 * environment variables are reported as overrides. The document is built in one place, and the
 * appended form, the text form and the hash go through it, so a change to its keys or values
 * changes the hash as well. The hash is taken from a copy without the overrides, which leaves the
 * record itself untouched.
 */
#include "effective_config/effective_config.h"

#include <algorithm>
#include <cstdio>

#include "build_info.h"
#include "resource/env.h"
#include "resource/settings.h"
#include "util/immortal.h"
#include "util/json.h"
#include "util/text.h"

namespace quorvel {

namespace {

// Must stay in ascending byte order, because is_declared_tunable bisects it: a name out of place
// could be missed, and its override would drop out of the report. QUORVEL_PROVENANCE, which
// provenance_full_mode reads, is not listed and so is not reported as an override.
const Immortal<std::vector<std::string_view>> kDeclaredNames{
    "QUORVEL_BM25_DISCOVERY_TOP_K",
    "QUORVEL_DISABLE_BUILDERS",
    "QUORVEL_EGO_LEXICAL_EPS",
    "QUORVEL_EGO_PER_HOP_DECAY",
    "QUORVEL_FILE_ADMISSION",
    "QUORVEL_MAX_CANDIDATE_FILES",
    "QUORVEL_MAX_EDGES_PER_NODE",  // 'S' sorts before '_'
    "QUORVEL_MAX_EDGE_CONTRIBUTIONS",
    "QUORVEL_MAX_FRAGMENTS",
    "QUORVEL_MAX_NEEDS",
    "QUORVEL_MAX_SOURCE_BYTES",
    "QUORVEL_MIN_REL_FOR_BONUS",
    "QUORVEL_NO_COMMIT_SIGNAL",
    "QUORVEL_OBJECTIVE",
    "QUORVEL_OP_BOLTZMANN_BISECT_ITERS",
    "QUORVEL_OP_BOLTZMANN_CALIBRATION_TOLERANCE",
    "QUORVEL_OP_FILTERING_DEFINITION_PROXIMITY_HALF_DECAY",
    "QUORVEL_OP_FILTERING_PROXIMITY_HALF_DECAY",
    "QUORVEL_OP_GRAPH_DEPTH",
    "QUORVEL_OP_PPR_ALPHA",
    "QUORVEL_OP_PPR_FORWARD_BLEND",
    "QUORVEL_OP_RESCUE_BUDGET_FRACTION",
    "QUORVEL_OP_RESCUE_MIN_SCORE_PERCENTILE",
    "QUORVEL_OP_SELECTION_CORE_BUDGET_FRACTION",
    "QUORVEL_OP_SELECTION_PER_FILE_BUDGET_FRACTION",
    "QUORVEL_OP_SELECTION_R_CAP_MIN",
    "QUORVEL_OP_UTILITY_ETA",
    "QUORVEL_OP_UTILITY_PROXIMITY_DECAY",
    "QUORVEL_OP_UTILITY_R_CAP_SIGMA",
    "QUORVEL_OP_UTILITY_STRUCTURAL_BONUS_WEIGHT",
    "QUORVEL_PIT_AGREEMENT_BONUS",
    "QUORVEL_PIT_AGREEMENT_TOP_K",
    "QUORVEL_PIT_BLEND",
    "QUORVEL_PIT_SHAPE",
    "QUORVEL_PIT_TRANSFORM",
    "QUORVEL_RELATEDNESS_BONUS",
    "QUORVEL_RRF_K",
    "QUORVEL_TEST_DEADLINE_AFTER_POLLS",
    "QUORVEL_TEST_DEADLINE_EXPIRED",
    "QUORVEL_TOKEN_SAFETY_FACTOR",
};

// The declared names the environment sets, ascending by name bytes.
std::vector<std::pair<std::string, std::string>> environment_overrides() {
  std::vector<std::pair<std::string, std::string>> out;
  for (const std::string& entry : environment_entries()) {
    std::string_view kv(entry);
    // The first '=' ends the name, so a value may hold more of them: "QUORVEL_RRF_K=a=b" gives the
    // value "a=b". An entry without any '=' is skipped.
    size_t eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = kv.substr(0, eq);
    // An undeclared name is passed over even when it starts with QUORVEL_, so a misspelt variable
    // leaves no trace in the report.
    if (!is_declared_tunable(name)) continue;
    // Values that are not valid UTF-8 are recorded lossily.
    out.emplace_back(std::string(name), utf8_lossy(kv.substr(eq + 1)));
  }
  // Stable, so that a name the environment lists twice keeps its two values in the listed order,
  // which is also the order in which to_json_value assigns them.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

}  // namespace

const std::vector<std::string_view>& declared_tunable_names() { return *kDeclaredNames; }

bool is_declared_tunable(std::string_view name) {
  return std::binary_search(kDeclaredNames->begin(), kDeclaredNames->end(), name);
}

// Each member is overwritten here, so the defaults in the header do not show in a collected
// record. A new setting needs a line here and another in to_json_value; without the first the
// document would report the default, without the second it would leave the setting out.
EffectiveConfig EffectiveConfig::collect(const ScoringParams& params, uint64_t wall_secs) {
  EffectiveConfig c;
  const SelectionFractions selection = selection_fractions();
  const RescueSettings rescue = rescue_settings();
  const BoltzmannSettings boltzmann = boltzmann_settings();
  c.selection_core_budget_fraction = selection.core_budget_fraction;
  c.selection_r_cap_min = selection.r_cap_min;
  c.selection_per_file_budget_fraction = selection.per_file_budget_fraction;
  c.rescue_budget_fraction = rescue.budget_fraction;
  c.rescue_min_score_percentile = rescue.min_score_percentile;
  c.boltzmann_calibration_tolerance = boltzmann.calibration_tolerance;
  c.boltzmann_bisect_iters = boltzmann.bisect_iterations;

  c.overrides = environment_overrides();

  c.scoring = std::string(scoring_mode_text(params.mode));
  c.objective = params.boltzmann_objective ? "boltzmann_modular" : "submodular";
  c.alpha = params.alpha;
  c.graph_depth = params.graph_depth;
  c.bm25_discovery_top_k = params.bm25_discovery_top_k;
  auto admission = env_text("QUORVEL_FILE_ADMISSION");
  // On unless the text is "0": an unset variable or a word such as "false" leaves admission on.
  c.file_admission = !(admission && *admission == "0");
  auto no_commit_signal = env_text("QUORVEL_NO_COMMIT_SIGNAL");
  // The variable is a negative switch, so its sense is turned round: "1" gives false, and an unset
  // variable or other text, "true" included, keeps the signal on.
  c.commit_signal = !(no_commit_signal && *no_commit_signal == "1");

  c.resources = ResourceLimits::from_env(wall_secs);

  const EgoSettings& ego = ego_settings();
  c.ego_identifier_overlap_epsilon = ego.lexical_epsilon;
  c.ego_per_hop_decay = ego.per_hop_decay;
  // Qualified because the plain name would find the data member rrf_k inside this class, not the
  // function; the same goes for token_safety_factor below.
  c.rrf_k = quorvel::rrf_k();
  const PitSettings& pit = pit_settings();
  c.pit_blend = pit.blend;
  c.pit_agreement_bonus = pit.agreement_bonus;
  c.pit_agreement_top_k = pit.agreement_top_k;
  const PprSettings& ppr = ppr_settings();
  c.ppr_alpha = ppr.alpha;
  c.ppr_forward_blend = ppr.forward_blend;
  const UtilitySettings& utility = utility_settings();
  c.utility_eta = utility.eta;
  c.utility_structural_bonus_weight = utility.structural_bonus_weight;
  c.utility_r_cap_sigma = utility.r_cap_sigma;
  c.utility_proximity_decay = utility.proximity_decay;
  const FilteringSettings& filtering = filtering_settings();
  c.filtering_proximity_half_decay = filtering.proximity_half_decay;
  c.filtering_definition_proximity_half_decay = filtering.definition_proximity_half_decay;
  const RelatednessSettings& relatedness = relatedness_settings();
  c.needs_min_rel_for_bonus = relatedness.min_rel_for_bonus;
  c.needs_relatedness_bonus = relatedness.relatedness_bonus;
  c.token_safety_factor = quorvel::token_safety_factor();
  // The fallbacks repeat the member defaults in the header, so both places have to change
  // together. No check is made here that the text names a known shape or transform.
  c.pit_shape = env_string("QUORVEL_PIT_SHAPE", "quantile");
  c.pit_transform = env_string("QUORVEL_PIT_TRANSFORM", "percentile");
  return c;
}

Json EffectiveConfig::to_json_value() const {
  // Builds a nested object from its members in the order given. An initializer list gives const
  // access to its elements, so the values are copied, not moved.
  auto object = [](std::initializer_list<std::pair<const char*, Json>> members) {
    Json o = Json::object();
    for (const auto& [key, value] : members) o[key] = value;
    return o;
  };
  Json doc = Json::object();
  doc["schema"] = "quorvel.effective_config.v1";
  doc["scoring"] = scoring;
  doc["objective"] = objective;
  doc["alpha"] = json_f64(alpha);
  doc["graph_depth"] = graph_depth;
  doc["bm25_discovery_top_k"] = bm25_discovery_top_k;
  doc["file_admission"] = file_admission;
  doc["commit_signal"] = commit_signal;
  doc["resources"] = resources.to_json_value();
  doc["selection"] = object({{"core_budget_fraction", json_f64(selection_core_budget_fraction)},
                             {"r_cap_min", json_f64(selection_r_cap_min)},
                             {"per_file_budget_fraction", json_f64(selection_per_file_budget_fraction)}});
  doc["rescue"] = object({{"budget_fraction", json_f64(rescue_budget_fraction)},
                          {"min_score_percentile", json_f64(rescue_min_score_percentile)}});
  doc["boltzmann"] = object({{"calibration_tolerance", json_f64(boltzmann_calibration_tolerance)},
                             {"bisect_iters", boltzmann_bisect_iters}});
  doc["ego"] = object({{"identifier_overlap_epsilon", json_f64(ego_identifier_overlap_epsilon)},
                       {"per_hop_decay", json_f64(ego_per_hop_decay)}});
  doc["rrf_k"] = json_f64(rrf_k);
  doc["pit"] = object({{"blend", json_f64(pit_blend)},
                       {"agreement_bonus", json_f64(pit_agreement_bonus)},
                       {"agreement_top_k", pit_agreement_top_k},
                       {"shape", pit_shape},
                       {"transform", pit_transform}});
  doc["ppr"] = object({{"alpha", json_f64(ppr_alpha)}, {"forward_blend", json_f64(ppr_forward_blend)}});
  doc["utility"] = object({{"eta", json_f64(utility_eta)},
                           {"structural_bonus_weight", json_f64(utility_structural_bonus_weight)},
                           {"r_cap_sigma", json_f64(utility_r_cap_sigma)},
                           {"proximity_decay", json_f64(utility_proximity_decay)}});
  doc["filtering"] =
      object({{"proximity_half_decay", json_f64(filtering_proximity_half_decay)},
              {"definition_proximity_half_decay", json_f64(filtering_definition_proximity_half_decay)}});
  doc["needs"] = object({{"min_rel_for_bonus", json_f64(needs_min_rel_for_bonus)},
                         {"relatedness_bonus", json_f64(needs_relatedness_bonus)}});
  doc["tokenizer"] = object({{"id", "o200k_base"}, {"safety_factor", json_f64(token_safety_factor)}});
  // Plain literals that nothing here ties to the tables or parser they stand for, so they are
  // changed by hand. They are part of the hashed text: a new value gives every configuration a new
  // hash.
  doc["profiles"] =
      object({{"scoring", "v5-2026-08-19"}, {"edge_weights", "v2-2026-09-16"}, {"parser", "v1-2026-09-02"}});
  Json set = Json::object();
  for (const auto& [name, value] : overrides) set[name] = value;
  // The key is present even without overrides, as an empty object, and this is the form hash_hex
  // hashes.
  doc["overrides"] = std::move(set);
  return doc;
}

void EffectiveConfig::write_json(std::string& out) const { append_json(out, to_json_value()); }

std::string EffectiveConfig::to_json() const { return dump_json(to_json_value()); }

// FNV-1a mixes each byte in before multiplying; the other order would be FNV-1 and give other
// hashes. The product wraps modulo 2^64, as the algorithm expects, and empty input returns the
// starting value.
uint64_t fnv1a64(std::string_view bytes) {
  uint64_t h = 0xcbf29ce484222325ULL;
  // Read as unsigned, because a signed char of 0x80 or more would be sign-extended and flip the
  // upper bits of h too.
  for (unsigned char b : bytes) {
    h ^= b;
    h *= 0x100000001b3ULL;
  }
  return h;
}

std::string EffectiveConfig::hash_hex() const {
  EffectiveConfig copy = *this;
  copy.overrides.clear();
  // Room for 16 digits and the terminator. The zero padding keeps the length fixed: a hash of 0x1f
  // is written as fourteen zeros and "1f".
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(fnv1a64(copy.to_json())));
  return std::string(buf, 16);
}

// engine_provenance records this text only when it is 40 characters long.
const char* engine_build_id() { return QUORVEL_BUILD_COMMIT; }

// An unset variable or other text, such as "1", selects the short record; in full mode
// engine_provenance also attaches the configuration and the resource limits.
bool provenance_full_mode() {
  auto mode = env_text("QUORVEL_PROVENANCE");
  return mode && *mode == "full";
}

}  // namespace quorvel
