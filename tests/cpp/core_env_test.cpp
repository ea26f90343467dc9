/*
 * Pins down how environment variables become settings, from the text readers through the limits
 * and settings records to the parameters of a scoring mode. In general a malformed or negative
 * text gives the default, while a number beyond its range moves to the nearest bound. Some
 * settings are read anew at each call and are tested in this process. Others are built once per
 * process, so a child process sets their variables before the first accessor runs. The last tests
 * cover the snapshot, which, once taken, stands between the live environment and the readers until
 * the next refresh.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core_test_env.h"
#include "resource/env.h"
#include "resource/env_internal.h"
#include "resource/limits.h"
#include "resource/settings.h"
#include "resource/settings_internal.h"
#include "types/scoring_mode.h"
#include "util/json.h"
#include "util/text.h"

using namespace quorvel;
using testing_env::ChildChecks;
using testing_env::ScopedEnv;

namespace {
constexpr const char* kVar = "QUORVEL_CORE_TEST_VALUE";
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
}  // namespace

TEST(CoreEnv, FloatReaderIsLenient) {
  struct Case {
    std::optional<std::string> value;
    double expected;  // with default 0.2
  };
  // The default 0.2 stands in for texts that are not wholly a decimal number, for values that are
  // not finite and for negative ones. 1e400 is too large for a double and is refused, whereas
  // 1e-400 is too small and reads as 0. "-0" passes because it is not below zero.
  const Case cases[] = {
      {std::nullopt, 0.2}, {"", 0.2},        {"nan", 0.2},      {"inf", 0.2},     {"-Infinity", 0.2},
      {"-0.1", 0.2},       {"0.5 ", 0.2},    {" 0.5", 0.2},     {"0x10", 0.2},    {".", 0.2},
      {"1e", 0.2},         {"e5", 0.2},      {"1e400", 0.2},    {"1,5", 0.2},     {"\xFF", 0.2},
      {"0", 0.0},          {"-0", 0.0},      {"1e3", 1000.0},   {"+2.5", 2.5},    {"1.", 1.0},
      {".5", 0.5},         {"2E-2", 0.02},   {"1e-400", 0.0},   {"007.50", 7.5},
  };
  for (const Case& c : cases) {
    ScopedEnv env(kVar, c.value);
    EXPECT_EQ(env_f64(kVar, 0.2), c.expected) << (c.value ? *c.value : "<unset>");
  }
  // The words for infinity and not-a-number parse, but are not finite.
  EXPECT_TRUE(std::isinf(*parse_float_text("INF")));
  // NaN is unequal to itself, so isnan has to take the place of a comparison. The parser accepts
  // these words; it is env_f64 that turns them down.
  EXPECT_TRUE(std::isnan(*parse_float_text("+nan")));
  EXPECT_EQ(parse_float_text("infinit"), std::nullopt);
}

TEST(CoreEnv, FractionClamps) {
  struct Case {
    const char* value;
    double unit;  // default 0.4
    double open;  // default 0.6
  };
  // Too large a value moves to the upper bound, but a negative one gives the default: 1.5 becomes
  // 1.0 or 0.9999, while -0.5 becomes 0.4 or 0.6 and not the lower bound. The open form stays
  // clear of both ends, so 0 becomes 0.0001.
  const Case cases[] = {
      {"1.5", 1.0, 0.9999}, {"-0.5", 0.4, 0.6}, {"0", 0.0, 0.0001}, {"1", 1.0, 0.9999},
      {"0.25", 0.25, 0.25}, {"2.0", 1.0, 0.9999}, {"7", 1.0, 0.9999},
  };
  for (const Case& c : cases) {
    ScopedEnv env(kVar, c.value);
    EXPECT_EQ(env_unit_fraction(kVar, 0.4), c.unit) << c.value;
    EXPECT_EQ(env_open_fraction(kVar, 0.6), c.open) << c.value;
  }
  ScopedEnv unset(kVar, std::nullopt);
  EXPECT_EQ(env_unit_fraction(kVar, 3.0), 1.0);  // the clamp applies to the default too
}

TEST(CoreEnv, IntegerReaders) {
  struct Case {
    std::optional<std::string> value;
    uint64_t usize;    // default 2, 0 allowed
    uint64_t nonzero;  // default 268435456, 0 means unset
  };
  // Digits with at most one leading plus are accepted, leading zeros included. The largest 64-bit
  // value passes, and one more gives the default instead of wrapping round or stopping at the
  // maximum. "0" is a value for env_usize but counts as unset for env_usize_nonzero.
  const Case cases[] = {
      {std::nullopt, 2, 268435456},
      {"0", 0, 268435456},
      {"", 2, 268435456},
      {"-1", 2, 268435456},
      {" 5", 2, 268435456},
      {"5 ", 2, 268435456},
      {"1_000", 2, 268435456},
      {"+", 2, 268435456},
      {"++1", 2, 268435456},
      {"2.5", 2, 268435456},
      {"18446744073709551616", 2, 268435456},
      {"18446744073709551615", kU64Max, kU64Max},
      {"+1024", 1024, 1024},
      {"007", 7, 7},
      {"\xFF", 2, 268435456},
  };
  for (const Case& c : cases) {
    ScopedEnv env(kVar, c.value);
    const std::string label = c.value ? *c.value : "<unset>";
    EXPECT_EQ(env_usize(kVar, 2), c.usize) << label;
    EXPECT_EQ(env_usize_nonzero(kVar, 268435456), c.nonzero) << label;
  }
}

TEST(CoreEnv, StringReader) {
  {
    ScopedEnv env(kVar, "");
    EXPECT_EQ(env_string(kVar, "quantile"), "");
  }
  {
    ScopedEnv env(kVar, "\xFF");
    // Bytes that are not valid UTF-8 count as no value, unlike the empty text above, which is
    // returned as it stands.
    EXPECT_EQ(env_string(kVar, "quantile"), "quantile");
  }
  ScopedEnv env(kVar, std::nullopt);
  EXPECT_EQ(env_string(kVar, "quantile"), "quantile");
}

TEST(CoreLimits, FromEnvAndJson) {
  // The deadline switch is cleared along with the limits, because a value of "1" would turn
  // max_wall_secs into 0 and spoil the expected document.
  ScopedEnv a("QUORVEL_MAX_SOURCE_BYTES", std::nullopt), b("QUORVEL_MAX_CANDIDATE_FILES", std::nullopt),
      c("QUORVEL_MAX_EDGE_CONTRIBUTIONS", std::nullopt), d("QUORVEL_MAX_EDGES_PER_NODE", std::nullopt),
      e("QUORVEL_MAX_NEEDS", std::nullopt), f("QUORVEL_TEST_DEADLINE_EXPIRED", std::nullopt);
  ResourceLimits limits = ResourceLimits::from_env(300);
  // Read once per process from QUORVEL_MAX_FRAGMENTS; its reading is tested in a child process.
  EXPECT_EQ(limits.max_fragments_per_file, default_limits().max_fragments_per_file);
  // Set by hand, since the process may have been started with another value in
  // QUORVEL_MAX_FRAGMENTS.
  limits.max_fragments_per_file = 200;
  const char* expected =
      "{\"max_wall_secs\":300,\"max_source_bytes\":268435456,\"max_file_bytes\":100000,"
      "\"max_changed_file_bytes\":5000000,\"max_candidate_files\":200000,\"max_fragments_per_file\":200,"
      "\"max_edge_contributions\":20000000,\"max_out_edges_per_node\":64,\"max_needs\":4000}";
  EXPECT_EQ(dump_json(limits.to_json_value()), expected);

  // from_env reads these two at each call, so values set after the first call take effect. The "0"
  // means unset and gives 4000, not a limit of nothing.
  ScopedEnv g("QUORVEL_MAX_EDGES_PER_NODE", "+8"), h("QUORVEL_MAX_NEEDS", "0");
  EXPECT_EQ(ResourceLimits::from_env(1).max_out_edges_per_node, 8u);
  EXPECT_EQ(ResourceLimits::from_env(1).max_needs, 4000u);
}

TEST(CoreLimits, TestDeadlineExpiredSwitch) {
  struct Case {
    const char* value;
    uint64_t wall;
  };
  const Case cases[] = {{"1", 0}, {"true", 300}, {"01", 300}, {"1 ", 300}, {"", 300}};
  for (const Case& c : cases) {
    ScopedEnv env("QUORVEL_TEST_DEADLINE_EXPIRED", c.value);
    EXPECT_EQ(ResourceLimits::from_env(300).max_wall_secs, c.wall) << c.value;
  }
  // Having no limit is expressed by the largest value, not by 0.
  EXPECT_EQ(ResourceLimits::unlimited().max_needs, kU64Max);
}

TEST(CoreSettings, EachUseGroupsReadAnew) {
  struct Case {
    std::optional<std::string> value;
    uint32_t iters;
  };
  // Zero is raised to 1. 4294967295 is the largest 32-bit value and passes; 4294967296 does not
  // fit and gives the default 24, where a plain narrowing cast would have given 0.
  const Case cases[] = {{std::nullopt, 24}, {"0", 1},   {"+12", 12},          {"4294967296", 24},
                        {"4294967295", 4294967295u}, {"-3", 24}, {"12 ", 24}};
  for (const Case& c : cases) {
    ScopedEnv env("QUORVEL_OP_BOLTZMANN_BISECT_ITERS", c.value);
    EXPECT_EQ(boltzmann_settings().bisect_iterations, c.iters) << (c.value ? *c.value : "<unset>");
  }
  {
    ScopedEnv t("QUORVEL_OP_BOLTZMANN_CALIBRATION_TOLERANCE", "2");
    BoltzmannSettings b = boltzmann_settings();
    EXPECT_EQ(b.calibration_tolerance, 1.0);
    EXPECT_EQ(b.lower_bound, 0.000001);
    EXPECT_EQ(b.upper_bound, 1.0);
  }
  // Covers each outcome: 0.7 is taken as it is, the unset variables and the refused -1 give their
  // defaults, and 5 is clamped to 1.
  ScopedEnv s1("QUORVEL_OP_SELECTION_CORE_BUDGET_FRACTION", "0.7"),
      s2("QUORVEL_OP_SELECTION_R_CAP_MIN", std::nullopt), s3("QUORVEL_OP_SELECTION_PER_FILE_BUDGET_FRACTION", "-1"),
      r1("QUORVEL_OP_RESCUE_BUDGET_FRACTION", "5"), r2("QUORVEL_OP_RESCUE_MIN_SCORE_PERCENTILE", std::nullopt);
  SelectionFractions sel = selection_fractions();
  EXPECT_EQ(sel.core_budget_fraction, 0.7);
  EXPECT_EQ(sel.r_cap_min, 0.01);
  EXPECT_EQ(sel.per_file_budget_fraction, 0.25);
  RescueSettings rescue = rescue_settings();
  EXPECT_EQ(rescue.budget_fraction, 1.0);
  EXPECT_EQ(rescue.min_score_percentile, 0.8);
}

TEST(CoreSettings, FixedRecords) {
  EXPECT_EQ(default_limits().max_file_bytes, 100000u);
  EXPECT_EQ(default_limits().fragment_threshold, 2000u);
  EXPECT_EQ(default_limits().fragment_token_overhead, 40u);
  EXPECT_EQ(content_settings().generated_marker_lines, 10u);
  EXPECT_EQ(shared_settings().bulk_text_budget, 209715200u);
  EXPECT_EQ(hotspot_score_weight(), 0.5);
}

TEST(CoreScoringMode, ParseTextAndNames) {
  EXPECT_EQ(scoring_mode_names(), (std::vector<std::string>{"ppr", "ego", "bm25", "rrf", "pit"}));
  struct Ok {
    const char* text;
    ScoringMode mode;
  };
  // Case is ignored on the way in and scoring_mode_text gives the lower-case name back, so
  // lower-casing the input must yield the same text.
  for (const Ok& c : {Ok{"PPR", ScoringMode::Ppr}, Ok{"Ego", ScoringMode::Ego}, Ok{"bm25", ScoringMode::Bm25},
                      Ok{"RRF", ScoringMode::Rrf}, Ok{"pIt", ScoringMode::Pit}}) {
    auto parsed = parse_scoring_mode(c.text);
    ASSERT_TRUE(parsed.ok()) << c.text;
    EXPECT_EQ(*parsed, c.mode);
    EXPECT_EQ(to_lower(c.text), scoring_mode_text(c.mode));
  }
  auto blank = parse_scoring_mode("ego ");
  ASSERT_FALSE(blank.ok());
  // Blanks are not trimmed, and the message quotes the text after lower-casing, which is why
  // PageRank appears as pagerank below.
  EXPECT_EQ(blank.error().message(), "unknown scoring_mode 'ego ': expected one of ppr|ego|bm25|rrf|pit");
  auto other = parse_scoring_mode("PageRank");
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().message(), "unknown scoring_mode 'pagerank': expected one of ppr|ego|bm25|rrf|pit");
}

TEST(CoreScoringMode, ParamsFollowModeAndEnvironment) {
  struct Case {
    std::optional<std::string> depth_var, top_k_var;
    ScoringMode mode;
    uint64_t depth, top_k;
  };
  // The depth variable counts in Ego mode, "0" included, but Ppr keeps a depth of 1 even when it
  // says "0". Bm25 keeps a top-k of 0 even with the variable at "9". Malformed texts, such as "-1"
  // and "2.5" in an Ego row, give that mode's defaults, 2 and 1.
  const Case cases[] = {
      {std::nullopt, std::nullopt, ScoringMode::Ppr, 1, 1},
      {std::nullopt, std::nullopt, ScoringMode::Ego, 2, 1},
      {std::nullopt, std::nullopt, ScoringMode::Rrf, 2, 1},
      {std::nullopt, std::nullopt, ScoringMode::Pit, 2, 1},
      {std::nullopt, std::nullopt, ScoringMode::Bm25, 1, 0},
      {"0", "0", ScoringMode::Ego, 0, 0},
      {"0", "7", ScoringMode::Ppr, 1, 7},
      {"-1", "2.5", ScoringMode::Ego, 2, 1},
      {"2.5", "9", ScoringMode::Bm25, 1, 0},
  };
  for (const Case& c : cases) {
    ScopedEnv d("QUORVEL_OP_GRAPH_DEPTH", c.depth_var), k("QUORVEL_BM25_DISCOVERY_TOP_K", c.top_k_var);
    ScoringParams p = scoring_params_for_mode(c.mode);
    EXPECT_EQ(p.mode, c.mode);
    EXPECT_EQ(p.graph_depth, c.depth) << scoring_mode_text(c.mode);
    EXPECT_EQ(p.bm25_discovery_top_k, c.top_k) << scoring_mode_text(c.mode);
    // Compared with the process setting and not with 0.6, because the process may have been
    // started with another alpha.
    EXPECT_EQ(p.alpha, ppr_settings().alpha);
  }
  struct Objective {
    std::optional<std::string> value;
    bool boltzmann;
  };
  // Three spellings choose the Boltzmann objective, whatever their case. The whole text must
  // match, so a missing letter or a trailing blank quietly selects the other objective instead of
  // raising an error.
  const Objective objectives[] = {{"Boltzmann_Modular", true}, {"MODULAR_BOLTZMANN", true}, {"boltzmann", true},
                                  {"boltzman", false},         {"submodular", false},       {"", false},
                                  {std::nullopt, false},       {"boltzmann ", false}};
  for (const Objective& o : objectives) {
    ScopedEnv env("QUORVEL_OBJECTIVE", o.value);
    EXPECT_EQ(scoring_params_for_mode(ScoringMode::Ego).boltzmann_objective, o.boltzmann)
        << (o.value ? *o.value : "<unset>");
  }
}

// ---- Once-per-process groups: each scenario runs in a fresh child process ----

class CoreEnvDeathTest : public ::testing::Test {
 protected:
  // Tests above call default_limits and ppr_settings in the parent process; a child that was
  // merely forked could find those groups already built.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

[[noreturn]] static void child_once_groups_take_edge_values() {
  testing_env::clear_quorvel_env();
  const std::pair<const char*, const char*> vars[] = {
      {"QUORVEL_MAX_FRAGMENTS", "50"},
      {"QUORVEL_OP_UTILITY_ETA", "1e3"},
      {"QUORVEL_OP_UTILITY_STRUCTURAL_BONUS_WEIGHT", "-0.1"},
      {"QUORVEL_OP_UTILITY_R_CAP_SIGMA", "nan"},
      {"QUORVEL_OP_UTILITY_PROXIMITY_DECAY", "0.5 "},
      {"QUORVEL_OP_PPR_ALPHA", "1"},
      {"QUORVEL_OP_PPR_FORWARD_BLEND", "7"},
      {"QUORVEL_EGO_LEXICAL_EPS", "-0"},
      {"QUORVEL_EGO_PER_HOP_DECAY", "0"},
      {"QUORVEL_TOKEN_SAFETY_FACTOR", "0.5"},
      {"QUORVEL_RRF_K", "0.2"},
      {"QUORVEL_PIT_BLEND", "1.7"},
      {"QUORVEL_PIT_AGREEMENT_BONUS", "-0.3"},
      {"QUORVEL_PIT_AGREEMENT_TOP_K", "7.9"},
      {"QUORVEL_MIN_REL_FOR_BONUS", "0"},
      {"QUORVEL_RELATEDNESS_BONUS", "2"},
      {"QUORVEL_OP_FILTERING_PROXIMITY_HALF_DECAY", "12.5"},
      {"QUORVEL_OP_FILTERING_DEFINITION_PROXIMITY_HALF_DECAY", "abc"},
  };
  // All variables must be in place before the first accessor call below, since a group keeps what
  // it finds when it is built.
  for (const auto& [name, value] : vars) ::setenv(name, value, 1);
  ChildChecks k;
  k.eq(default_limits().max_fragments_per_file, 50u, "max_fragments 50");
  ::setenv("QUORVEL_MAX_FRAGMENTS", "70", 1);
  // from_env takes this figure from the group that the previous check built, so it stays 50
  // although the variable now says 70.
  k.eq(ResourceLimits::from_env(1).max_fragments_per_file, 50u, "max_fragments read once");
  k.eq(utility_settings().eta, 1000.0, "eta 1e3");
  // A refused text costs only its own field: eta still takes 1000 from its variable while its
  // three neighbours keep their defaults.
  k.eq(utility_settings().structural_bonus_weight, 0.1, "structural -0.1 refused");
  k.eq(utility_settings().r_cap_sigma, 2.0, "r_cap_sigma nan refused");
  k.eq(utility_settings().proximity_decay, 0.3, "proximity trailing blank refused");
  // Alpha must stay strictly between 0 and 1, so it stops at 0.9999, whereas the forward blend may
  // reach 1 itself.
  k.eq(ppr_settings().alpha, 0.9999, "alpha 1 -> 0.9999");
  k.eq(ppr_settings().forward_blend, 1.0, "forward blend 7 -> 1");
  k.eq(ppr_settings().push_cap, 2000000u, "push cap");
  k.eq(ego_settings().lexical_epsilon, 0.0, "ego eps -0");
  k.eq(ego_settings().per_hop_decay, 0.0001, "ego decay 0 -> 0.0001");
  k.eq(ego_settings().saturation_count, 10u, "ego saturation");
  k.eq(token_safety_factor(), 1.0, "token factor 0.5 -> 1");
  // Like the token factor, this figure has a lower bound of 1. A number below it is raised to the
  // bound, not replaced by the default, which would be 60 here.
  k.eq(rrf_k(), 1.0, "rrf 0.2 -> 1");
  k.eq(pit_settings().blend, 1.0, "pit blend 1.7 -> 1");
  k.eq(pit_settings().agreement_bonus, 0.1, "pit bonus -0.3 refused");
  // This count is read as a decimal number and cut, not rounded. The integer readers would have
  // refused "7.9" and left the default 20.
  k.eq(pit_settings().agreement_top_k, 7u, "pit top-k 7.9 -> 7");
  k.eq(relatedness_settings().min_rel_for_bonus, 0.0, "min rel 0");
  k.eq(relatedness_settings().relatedness_bonus, 1.0, "relatedness 2 -> 1");
  k.eq(filtering_settings().proximity_half_decay, 12.5, "proximity half decay");
  k.eq(filtering_settings().definition_proximity_half_decay, 5.0, "definition half decay abc");
  k.eq(filtering_settings().seed_base, 0.04, "seed base");
  k.eq(filtering_settings().per_file_cap, 30u, "per-file cap");
  // Later changes do not reach a group that was already built.
  ::setenv("QUORVEL_OP_PPR_ALPHA", "0.3", 1);
  k.eq(ppr_settings().alpha, 0.9999, "alpha read once");
  k.finish();
}

TEST_F(CoreEnvDeathTest, OnceGroupsTakeEdgeValues) {
  EXPECT_EXIT(child_once_groups_take_edge_values(), ::testing::ExitedWithCode(0), "");
}

[[noreturn]] static void child_once_groups_take_ordinary_values() {
  testing_env::clear_quorvel_env();
  const std::pair<const char*, const char*> vars[] = {
      {"QUORVEL_TOKEN_SAFETY_FACTOR", "1.25"}, {"QUORVEL_RRF_K", "2.5"},
      {"QUORVEL_PIT_AGREEMENT_TOP_K", "1e300"}, {"QUORVEL_OP_PPR_ALPHA", "0.25"},
      {"QUORVEL_EGO_PER_HOP_DECAY", "2.0"},     {"QUORVEL_MAX_FRAGMENTS", "0"},
  };
  for (const auto& [name, value] : vars) ::setenv(name, value, 1);
  ChildChecks k;
  k.eq(token_safety_factor(), 1.25, "token factor 1.25");
  k.eq(rrf_k(), 2.5, "rrf 2.5");
  // 1e300 is finite and so not refused, but it lies far beyond 64 bits. Casting it directly would
  // be undefined behaviour in C++, so the count has to stop at the largest value.
  k.eq(pit_settings().agreement_top_k, std::numeric_limits<uint64_t>::max(), "pit top-k saturates");
  k.eq(ppr_settings().alpha, 0.25, "alpha 0.25");
  k.eq(ego_settings().per_hop_decay, 0.9999, "ego decay 2 -> 0.9999");
  k.eq(default_limits().max_fragments_per_file, 200u, "max_fragments 0 means unset");
  k.finish();
}

TEST_F(CoreEnvDeathTest, OnceGroupsTakeOrdinaryValues) {
  EXPECT_EXIT(child_once_groups_take_ordinary_values(), ::testing::ExitedWithCode(0), "");
}

// The factor is read once, so a further value needs a child of its own. Infinity must not pass as
// just another factor above the lower bound.
[[noreturn]] static void child_token_safety_factor_refuses_infinity() {
  testing_env::clear_quorvel_env();
  ::setenv("QUORVEL_TOKEN_SAFETY_FACTOR", "inf", 1);
  ChildChecks k;
  k.eq(token_safety_factor(), 1.0, "token factor inf -> 1");
  k.finish();
}

TEST_F(CoreEnvDeathTest, TokenSafetyFactorRefusesInfinity) {
  EXPECT_EXIT(child_token_safety_factor_refuses_infinity(), ::testing::ExitedWithCode(0), "");
}

TEST(CoreEnvSnapshot, CopiesEntriesAndFindsValuesAsGetenv) {
  // The array ends in a null pointer, as environ does. Entries are kept byte for byte and in
  // order, repeated names included. A name ends at the first equals sign, so B has the value x=y,
  // while NOEQUALS stays in the list but has no value.
  const char* entries[] = {"A=1", "B=x=y", "A=2", "NOEQUALS", "EMPTY=", "\xFF=\xFE", nullptr};
  EnvSnapshot snapshot(entries);
  EXPECT_EQ(snapshot.entries(), (std::vector<std::string>{"A=1", "B=x=y", "A=2", "NOEQUALS", "EMPTY=", "\xFF=\xFE"}));
  EXPECT_EQ(snapshot.value("A"), "1");  // the first entry wins
  EXPECT_EQ(snapshot.value("B"), "x=y");
  EXPECT_EQ(snapshot.value("EMPTY"), "");
  EXPECT_EQ(snapshot.value("\xFF"), "\xFE");
  EXPECT_EQ(snapshot.value("NOEQUALS"), std::nullopt);
  EXPECT_EQ(snapshot.value("C"), std::nullopt);
  // A null array is accepted and counts as an empty environment.
  EXPECT_TRUE(EnvSnapshot(nullptr).entries().empty());
}

// The snapshot is process-wide, so it is taken only in a child process: the
// other tests read the live environment.
[[noreturn]] static void child_snapshot_follows_refreshes_only() {
  testing_env::clear_quorvel_env();
  ChildChecks k;
  k.eq(environment_snapshot() == nullptr, true, "no snapshot before the first refresh");
  ::setenv(kVar, "first", 1);
  k.eq(env_text(kVar), std::optional<std::string>("first"), "live environment without a snapshot");
  refresh_environment_snapshot();
  const auto taken = environment_snapshot();
  k.eq(taken != nullptr, true, "snapshot taken");
  ::setenv(kVar, "second", 1);
  // From the first refresh on, the readers see the copy, so code that changes a variable must
  // refresh before it can read the new value back.
  k.eq(env_text(kVar), std::optional<std::string>("first"), "changes wait for the next refresh");
  refresh_environment_snapshot();
  k.eq(env_text(kVar), std::optional<std::string>("second"), "refresh sees a changed value");
  const auto changed = environment_snapshot();
  // Pointers are compared here, not contents. A refresh installs a new snapshot only when an entry
  // has changed, so an equal pointer tells its holder that nothing has.
  k.eq(changed != taken, true, "a change makes a new snapshot");
  refresh_environment_snapshot();
  k.eq(environment_snapshot() == changed, true, "no change keeps the snapshot");
  ::unsetenv(kVar);
  k.eq(env_is_set(kVar), true, "an unset waits for the next refresh");
  refresh_environment_snapshot();
  k.eq(env_is_set(kVar), false, "refresh sees an unset");
  ::setenv(kVar, "\xFF", 1);
  refresh_environment_snapshot();
  k.eq(env_raw(kVar), std::optional<std::string>("\xFF"), "raw bytes kept");
  // The snapshot holds the raw byte, and UTF-8 is checked only on reading: env_raw hands the byte
  // out, env_text reports no value.
  k.eq(env_text(kVar), std::optional<std::string>(), "text refuses bytes that are not UTF-8");
  std::vector<std::string> live;
  // environ itself can be null, for example after clearenv, hence the test of e before it is
  // followed. Nothing changes between the last refresh and this walk, so both lists must match
  // entry for entry.
  for (char** e = environ; e && *e; ++e) live.emplace_back(*e);
  k.eq(environment_entries(), live, "entries in the live order");
  k.finish();
}

TEST_F(CoreEnvDeathTest, SnapshotFollowsRefreshesOnly) {
  EXPECT_EXIT(child_snapshot_follows_refreshes_only(), ::testing::ExitedWithCode(0), "");
}
