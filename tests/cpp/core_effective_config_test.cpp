/*
 * Checks that EffectiveConfig::collect gathers the scoring parameters, the time limit and the
 * environment into one record, and that the record's JSON text, JSON value and hash agree. The
 * expected document is written by hand, and small helpers derive the variants with overrides from
 * it. Settings read at each collect are tested in this process through ScopedEnv. Settings read
 * once per process are tested in child processes, which must prepare the environment before the
 * first settings call. The last test carries a collected config into the provenance record, in its
 * short and full forms.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "core_test_env.h"
#include "effective_config/effective_config.h"
#include "effective_config/provenance.h"
#include "resource/settings.h"
#include "util/json.h"

using namespace quorvel;
using testing_env::ChildChecks;
using testing_env::ScopedEnv;

namespace {

// The document of a run in mode ego with 300 seconds and no QUORVEL_
// variables set, written out by hand.
const std::string kDefaultDocument =
    "{\"schema\":\"quorvel.effective_config.v1\",\"scoring\":\"ego\",\"objective\":\"submodular\","
    "\"alpha\":0.6,\"graph_depth\":2,\"bm25_discovery_top_k\":1,\"file_admission\":true,\"commit_signal\":true,"
    "\"resources\":{\"max_wall_secs\":300,\"max_source_bytes\":268435456,\"max_file_bytes\":100000,"
    "\"max_changed_file_bytes\":5000000,\"max_candidate_files\":200000,\"max_fragments_per_file\":200,"
    "\"max_edge_contributions\":20000000,\"max_out_edges_per_node\":64,\"max_needs\":4000},"
    "\"selection\":{\"core_budget_fraction\":0.4,\"r_cap_min\":0.01,\"per_file_budget_fraction\":0.25},"
    "\"rescue\":{\"budget_fraction\":0.05,\"min_score_percentile\":0.8},"
    "\"boltzmann\":{\"calibration_tolerance\":0.05,\"bisect_iters\":24},"
    "\"ego\":{\"identifier_overlap_epsilon\":0.1,\"per_hop_decay\":0.5},"
    "\"rrf_k\":60.0,"
    "\"pit\":{\"blend\":0.65,\"agreement_bonus\":0.1,\"agreement_top_k\":20,\"shape\":\"quantile\","
    "\"transform\":\"percentile\"},"
    "\"ppr\":{\"alpha\":0.6,\"forward_blend\":0.4},"
    "\"utility\":{\"eta\":0.2,\"structural_bonus_weight\":0.1,\"r_cap_sigma\":2.0,\"proximity_decay\":0.3},"
    "\"filtering\":{\"proximity_half_decay\":50.0,\"definition_proximity_half_decay\":5.0},"
    "\"needs\":{\"min_rel_for_bonus\":0.03,\"relatedness_bonus\":0.25},"
    "\"tokenizer\":{\"id\":\"o200k_base\",\"safety_factor\":1.0},"
    "\"profiles\":{\"scoring\":\"v5-2026-08-19\",\"edge_weights\":\"v2-2026-09-16\",\"parser\":\"v1-2026-09-02\"},"
    "\"overrides\":{}}";

// The default document ends in the three characters {}}, the empty overrides object and the brace
// that closes the whole. Only these are replaced, so overrides must stay the last key of
// kDefaultDocument. A body of "A":"1" gives the ending {"A":"1"}}.
std::string with_overrides(const std::string& overrides_body) {
  std::string doc = kDefaultDocument;
  doc.replace(doc.size() - 3, 3, "{" + overrides_body + "}}");
  return doc;
}

// Sixteen digits and the terminating zero fill the 17 bytes exactly. The padding matters because
// hashes are compared as text: 255 becomes 00000000000000ff.
std::string hex16(uint64_t v) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

}  // namespace

TEST(CoreEffectiveConfig, DeclaredNames) {
  const auto& names = declared_tunable_names();
  EXPECT_EQ(names.size(), 40u);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  // adjacent_find compares neighbours only, so it proves the names unique only together with the
  // sorted order checked above.
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
  for (std::string_view name : names) EXPECT_TRUE(is_declared_tunable(name)) << name;
  EXPECT_TRUE(is_declared_tunable("QUORVEL_OP_PPR_ALPHA"));
  EXPECT_TRUE(is_declared_tunable("QUORVEL_TOKEN_SAFETY_FACTOR"));
  EXPECT_FALSE(is_declared_tunable("quorvel_op_ppr_alpha"));
  EXPECT_FALSE(is_declared_tunable("QUORVEL_SCORING"));
  // The prefix alone does not make a tunable: provenance_full_mode reads this variable, yet it is
  // not declared.
  EXPECT_FALSE(is_declared_tunable("QUORVEL_PROVENANCE"));
}

TEST(CoreEffectiveConfig, Fnv1aMatchesPublishedVectors) {
  // With no bytes to mix in, the result is the FNV offset basis itself.
  EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(fnv1a64("foobar"), 0x85944171f73967e8ULL);
}

TEST(CoreEffectiveConfig, SwitchesAndTextsAreReadPerRun) {
  struct Case {
    const char* admission;
    const char* no_commit;
    bool file_admission, commit_signal;
  };
  // Each switch answers to one exact text: "0" turns file admission off, "1" turns the commit
  // signal off. The near misses tried here, such as "00" or "1 " with a blank, leave the feature
  // on, as do an empty and an unset variable.
  const Case cases[] = {
      {"0", "1", false, false},     {"00", "true", true, true}, {"false", "1 ", true, true},
      {nullptr, nullptr, true, true}, {"0", "", false, true},
  };
  ScoringParams params = scoring_params_for_mode(ScoringMode::Ego);
  for (const Case& c : cases) {
    ScopedEnv a("QUORVEL_FILE_ADMISSION", c.admission ? std::optional<std::string>(c.admission) : std::nullopt);
    ScopedEnv b("QUORVEL_NO_COMMIT_SIGNAL", c.no_commit ? std::optional<std::string>(c.no_commit) : std::nullopt);
    EffectiveConfig cfg = EffectiveConfig::collect(params, 300);
    EXPECT_EQ(cfg.file_admission, c.file_admission) << (c.admission ? c.admission : "<unset>");
    EXPECT_EQ(cfg.commit_signal, c.commit_signal) << (c.no_commit ? c.no_commit : "<unset>");
  }
  // An empty text counts as a value: the shape becomes empty instead of falling back to
  // "quantile", and the document keeps its key.
  ScopedEnv shape("QUORVEL_PIT_SHAPE", ""), transform("QUORVEL_PIT_TRANSFORM", "maxnorm");
  EffectiveConfig cfg = EffectiveConfig::collect(params, 300);
  EXPECT_EQ(cfg.pit_shape, "");
  EXPECT_EQ(cfg.pit_transform, "maxnorm");
  EXPECT_NE(cfg.to_json().find("\"shape\":\"\",\"transform\":\"maxnorm\""), std::string::npos);
}

TEST(CoreEffectiveConfig, HashIgnoresOverridesOnly) {
  EffectiveConfig cfg = EffectiveConfig::collect(scoring_params_for_mode(ScoringMode::Ego), 300);
  // The surrounding environment may hold declared variables. Only with the overrides emptied is
  // to_json the very text that hash_hex hashes.
  cfg.overrides.clear();
  const std::string base = cfg.hash_hex();
  EXPECT_EQ(base.size(), 16u);
  EXPECT_EQ(base, hex16(fnv1a64(cfg.to_json())));
  cfg.overrides = {{"QUORVEL_OP_PPR_ALPHA", "0.60"}};
  EXPECT_EQ(cfg.hash_hex(), base);
  cfg.rrf_k += 1;
  EXPECT_NE(cfg.hash_hex(), base);
}

// The value and its text agree, and a figure that is not finite is null in
// both (as every number of the project's documents).
TEST(CoreEffectiveConfig, ValueAndTextAgreeOnEveryFigure) {
  // A pointer to member lets one loop set a different figure in each row. The expected text
  // includes the character after the number, so that 0.25 cannot match the start of 0.251.
  struct Row {
    double EffectiveConfig::*field;
    double value;
    const char* text;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Row rows[] = {
      {&EffectiveConfig::alpha, 0.25, "\"alpha\":0.25,"},
      {&EffectiveConfig::alpha, std::nan(""), "\"alpha\":null,"},
      {&EffectiveConfig::rrf_k, inf, "\"rrf_k\":null,"},
      {&EffectiveConfig::token_safety_factor, -inf, "\"safety_factor\":null}"},
      {&EffectiveConfig::token_safety_factor, 1e-7, "\"safety_factor\":1e-7}"},
  };
  for (const Row& r : rows) {
    EffectiveConfig cfg = EffectiveConfig::collect(scoring_params_for_mode(ScoringMode::Ego), 300);
    cfg.*r.field = r.value;
    const std::string text = cfg.to_json();
    EXPECT_NE(text.find(r.text), std::string::npos) << r.text << " in " << text;
    std::string written;
    cfg.write_json(written);
    EXPECT_EQ(written, text) << r.text;
    auto read = parse_json(text);
    ASSERT_TRUE(read.ok()) << r.text;
    // A NaN left in the value would fail here, being unequal even to itself, so both forms have to
    // turn it into null.
    EXPECT_EQ(read.value(), cfg.to_json_value()) << r.text;
  }
}

TEST(CoreEffectiveConfig, ProvenanceModeAndBuild) {
  struct Case {
    std::optional<std::string> value;
    bool full;
  };
  for (const Case& c : {Case{"full", true}, Case{"FULL", false}, Case{"full ", false}, Case{std::nullopt, false}}) {
    ScopedEnv env("QUORVEL_PROVENANCE", c.value);
    EXPECT_EQ(provenance_full_mode(), c.full) << (c.value ? *c.value : "<unset>");
  }
  const std::string build = engine_build_id();
  EXPECT_EQ(build.size(), 40u);
  EXPECT_EQ(build.find_first_not_of("0123456789abcdef"), std::string::npos);
}

// ---- Documents of fresh processes: the once-per-process groups see the
// environment the child sets up ----

class CoreEffectiveConfigDeathTest : public ::testing::Test {
 protected:
  // The threadsafe style starts the test binary again for the child. A plain fork would inherit
  // settings that earlier tests had already built, and variables set in the child would come too
  // late for them.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

[[noreturn]] static void child_default_document() {
  testing_env::clear_quorvel_env();
  ChildChecks k;
  EffectiveConfig cfg = EffectiveConfig::collect(scoring_params_for_mode(ScoringMode::Ego), 300);
  k.eq(cfg.to_json(), kDefaultDocument, "default document");
  // Hashing the handwritten text, not the one just produced, pins the hash independently of the
  // code that writes the document.
  k.eq(cfg.hash_hex(), hex16(fnv1a64(kDefaultDocument)), "default hash");
  k.finish();
}

TEST_F(CoreEffectiveConfigDeathTest, DefaultDocument) {
  EXPECT_EXIT(child_default_document(), ::testing::ExitedWithCode(0), "");
}

// Setting a variable to its own default is recorded under overrides but changes no effective
// figure, so the hash stays that of the default document. The overrides are expected in name order
// although alpha is set first, and the two undeclared names leave no trace in the document.
[[noreturn]] static void child_default_valued_override_keeps_the_hash() {
  testing_env::clear_quorvel_env();
  ::setenv("QUORVEL_OP_PPR_ALPHA", "0.6", 1);
  ::setenv("QUORVEL_SCORING", "ppr", 1);              // not declared
  ::setenv("quorvel_op_ppr_alpha", "0.1", 1);         // declared names are case-sensitive
  ::setenv("QUORVEL_BM25_DISCOVERY_TOP_K", "1", 1);  // listed, sorted before the alpha
  ChildChecks k;
  EffectiveConfig cfg = EffectiveConfig::collect(scoring_params_for_mode(ScoringMode::Ego), 300);
  k.eq(cfg.to_json(),
       with_overrides("\"QUORVEL_BM25_DISCOVERY_TOP_K\":\"1\",\"QUORVEL_OP_PPR_ALPHA\":\"0.6\""),
       "document with overrides");
  k.eq(cfg.hash_hex(), hex16(fnv1a64(kDefaultDocument)), "hash unchanged");
  k.finish();
}

TEST_F(CoreEffectiveConfigDeathTest, DefaultValuedOverrideKeepsTheHash) {
  EXPECT_EXIT(child_default_valued_override_keeps_the_hash(), ::testing::ExitedWithCode(0), "");
}

// Two alphas meet here: the top-level one comes from the params handed to collect, the one in the
// ppr object from the process settings. With the variable at 0.5 and the params put back to 0.6,
// the document must show 0.6 at the top and 0.5 under ppr.
[[noreturn]] static void child_changed_ppr_alpha_changes_ppr_and_hash() {
  testing_env::clear_quorvel_env();
  ::setenv("QUORVEL_OP_PPR_ALPHA", "0.5", 1);
  ChildChecks k;
  ScoringParams params = scoring_params_for_mode(ScoringMode::Ego);
  k.eq(params.alpha, 0.5, "params take the PPR alpha");
  params.alpha = 0.6;  // the caller's alpha, as the pipeline passes it
  EffectiveConfig cfg = EffectiveConfig::collect(params, 300);
  std::string expected = with_overrides("\"QUORVEL_OP_PPR_ALPHA\":\"0.5\"");
  // The search text starts at the ppr key because "alpha":0.6 also stands earlier, at the top
  // level, and a search for that alone would change the wrong figure.
  const std::string from = "\"ppr\":{\"alpha\":0.6", to = "\"ppr\":{\"alpha\":0.5";
  expected.replace(expected.find(from), from.size(), to);
  k.eq(cfg.to_json(), expected, "ppr object changed, top-level alpha kept");
  k.eq(cfg.hash_hex() != hex16(fnv1a64(kDefaultDocument)), true, "hash changed");
  k.finish();
}

TEST_F(CoreEffectiveConfigDeathTest, ChangedPprAlphaChangesPprAndHash) {
  EXPECT_EXIT(child_changed_ppr_alpha_changes_ppr_and_hash(), ::testing::ExitedWithCode(0), "");
}

TEST(CoreEngineProvenance, ShortAndFullForms) {
  RangeCommits run;
  run.config = EffectiveConfig::collect(scoring_params_for_mode(ScoringMode::Ego), 300);
  run.config.overrides = {{"QUORVEL_OP_PPR_ALPHA", "0.6"}};
  run.diff_range = "main..feature";
  run.base = std::string(40, 'a');
  run.head = std::string(40, 'b');
  run.working_tree = false;
  ProvenanceSelection selection;
  selection.budget_tokens = 8000;
  selection.tau = 0.05;

  struct Case {
    std::optional<std::string> mode;
    bool full;
  };
  for (const Case& c : {Case{std::nullopt, false}, Case{"FULL", false}, Case{"full ", false}, Case{"full", true}}) {
    ScopedEnv env("QUORVEL_PROVENANCE", c.mode);
    EngineProvenance p = engine_provenance(run, selection);
    EXPECT_EQ(p.full, c.full);
    EXPECT_EQ(p.schema, "quorvel.provenance.v1");
    EXPECT_EQ(p.engine_name, "quorvel");
    EXPECT_EQ(p.engine_version, "1.19.1");
    EXPECT_EQ(p.diff_range, run.diff_range);
    EXPECT_EQ(p.base, run.base);
    EXPECT_EQ(p.head, run.head);
    EXPECT_FALSE(p.working_tree);
    // The hash is taken with the overrides emptied.
    EffectiveConfig plain = run.config;
    plain.overrides.clear();
    EXPECT_EQ(p.effective_config_hash, plain.hash_hex());
    // The full form adds the whole config and the resource limits. The short form leaves both
    // unset and identifies the config by its hash, which is the same in either form.
    EXPECT_EQ(p.effective_config.has_value(), c.full);
    EXPECT_EQ(p.resource_limits.has_value(), c.full);
    if (c.full) {
      EXPECT_EQ(p.effective_config->overrides, run.config.overrides);
      EXPECT_EQ(p.resource_limits->max_wall_secs, 300u);
    }
    ASSERT_TRUE(p.selection.has_value());
    EXPECT_EQ(p.selection->budget_tokens, 8000u);
    // A requested budget that the caller left unset stays unset and is not filled in from
    // budget_tokens.
    EXPECT_FALSE(p.selection->budget_requested.has_value());
  }
}
