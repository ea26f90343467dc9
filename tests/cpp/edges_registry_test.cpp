/*
 * Checks the registry of edge builders and the weight tables those builders draw on. The registry
 * tests compare groups, names and categories with one hand-kept ordered list, then read the
 * enabled builders back under different values of QUORVEL_DISABLE_BUILDERS. That variable is
 * process-wide state, so a test that depends on it installs a ScopedEnv before asking for the
 * builders. The weight tests pin table sizes and sample values, and finally join both halves by
 * looking up the kinds that the enabled builders say they emit.
 */
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>

#include "core_test_env.h"
#include "edges/mod.h"
#include "edges/weights.h"
#include "edges/weights_internal.h"
#include "util/regex.h"
#include "util/regex_internal.h"

using namespace quorvel;
using testing_env::ScopedEnv;

namespace {

// Every builder of the registries, in registry order: name and category.
struct Expected {
  const char* group;
  // Order matters here, because the names are compared position by position with what the registry
  // returns.
  std::vector<const char*> names;
};
// A builder added to, removed from or moved within a registry needs the same change here. The list
// also feeds all_names(), so the tests of disabled builders depend on it too.
const std::vector<Expected> kExpected = {
    {"semantic", {"python", "javascript", "go",    "rust",    "jvm",    "cfamily", "dart",   "dotnet",
                  "haskell", "shell",   "ruby",    "php",     "swift",  "elixir",  "sql",    "lua",
                  "css",     "protobuf", "graphql", "latex",  "prisma", "openapi", "dbt",    "rlang",
                  "perl",    "julia",   "zig",     "nix",     "ocaml",  "nim",     "erlang", "clojure",
                  "cargo",   "bazel",   "ansible", "terraform", "tags"}},
    {"structural", {"containment", "sibling", "test"}},
    {"config", {"configtocode", "cicd", "docker", "buildsystem", "helm", "kubernetes"}},
    {"document", {"documentstructure", "anchorlink", "citation"}},
    {"similarity", {"lexical"}},
    {"history", {"cochange"}},
};

// Drops the group and keeps the order, so one comparison covers both which builders are present
// and how they are ordered.
std::vector<std::string> names_of(const std::vector<BuilderPair>& pairs) {
  std::vector<std::string> out;
  for (const auto& p : pairs) out.push_back(p.builder->name());
  return out;
}

// Flattens the groups in sequence, which is the order enabled_builder_pairs(false) must give when
// nothing is disabled.
std::vector<std::string> all_names() {
  std::vector<std::string> out;
  for (const auto& e : kExpected)
    for (const char* n : e.names) out.push_back(n);
  return out;
}

}  // namespace

TEST(EdgesRegistry, GroupsBuildersAndCategoriesInOrder) {
  ScopedEnv env("QUORVEL_DISABLE_BUILDERS", std::nullopt);
  const auto groups = registry_groups();
  // A fatal check, since the loop below indexes kExpected by group and a longer registry would
  // read past its end.
  ASSERT_EQ(groups.size(), kExpected.size());
  // Builders missing from this map must report no category of their own. A category need not equal
  // the builder's name: test reports test_edge.
  const std::map<std::string, std::string> own_category = {
      {"cargo", "semantic"},  {"bazel", "semantic"},   {"ansible", "semantic"},
      {"terraform", "semantic"}, {"test", "test_edge"}, {"sibling", "sibling"},
      {"configtocode", "config_generic"},
  };
  for (size_t g = 0; g < groups.size(); ++g) {
    EXPECT_EQ(groups[g].name, kExpected[g].group);
    // The list owns its builders, so it has to outlive the reference b taken from it below.
    const BuilderList builders = groups[g].registry();
    ASSERT_EQ(builders.size(), kExpected[g].names.size()) << groups[g].name;
    for (size_t i = 0; i < builders.size(); ++i) {
      const EdgeBuilder& b = *builders[i];
      EXPECT_EQ(b.name(), kExpected[g].names[i]);
      auto it = own_category.find(b.name());
      if (it == own_category.end())
        EXPECT_FALSE(b.category().has_value()) << b.name();
      else
        EXPECT_EQ(b.category(), std::optional<std::string_view>(it->second)) << b.name();
      // Exactly one builder, tags, may call itself a fallback.
      EXPECT_EQ(b.is_fallback(), b.name() == "tags") << b.name();
    }
  }
}

TEST(EdgesRegistry, EachCallMakesNewBuilders) {
  for (const RegistryGroup& g : registry_groups()) {
    // Both lists stay alive during the comparison; otherwise a freed address could be reused and
    // make two distinct builders look the same.
    const BuilderList a = g.registry(), b = g.registry();
    for (size_t i = 0; i < a.size(); ++i) EXPECT_NE(a[i].get(), b[i].get());
  }
}

TEST(EdgesRegistry, DisabledBuildersAreLeftOut) {
  const std::vector<std::string> everything = all_names();
  // Filters the full list without reordering it, so the cases also check that disabling a builder
  // leaves the others in place.
  auto without = [&](std::set<std::string> gone) {
    std::vector<std::string> out;
    for (const auto& n : everything)
      if (!gone.count(n)) out.push_back(n);
    return out;
  };
  // Entries are split at commas, trimmed of spaces and tabs, and matched without regard to case.
  // Empty entries and unknown names have no effect, and naming all three structural builders
  // empties that group without disturbing its neighbours.
  const struct {
    std::optional<std::string> value;
    std::vector<std::string> want;
  } cases[] = {
      {std::nullopt, everything},
      {" , ,, ", everything},
      {"", everything},
      {"TAGS,lexical", without({"tags", "lexical"})},
      {"  Python  ,\tcochange", without({"python", "cochange"})},
      {"pyth,nosuchbuilder", everything},  // a prefix disables nothing
      {"containment,sibling,test", without({"containment", "sibling", "test"})},
  };
  for (const auto& c : cases) {
    ScopedEnv env("QUORVEL_DISABLE_BUILDERS", c.value);
    EXPECT_EQ(names_of(enabled_builder_pairs(false)), c.want) << (c.value ? *c.value : "<unset>");
  }
  // Not valid UTF-8: disables nothing.
  ScopedEnv env("QUORVEL_DISABLE_BUILDERS", std::string("tags,\xFF"));
  // The well-formed tags entry before the bad byte is not honoured either: the value is dropped as
  // a whole.
  EXPECT_EQ(names_of(enabled_builder_pairs(false)), everything);
}

TEST(EdgesRegistry, LargeRunsLeaveOutSimilarityAndHistory) {
  ScopedEnv env("QUORVEL_DISABLE_BUILDERS", std::nullopt);
  // The limit is inclusive: 2000 still runs similarity and history, 2001 does not.
  EXPECT_FALSE(skip_similarity_and_history_for(2000));
  EXPECT_TRUE(skip_similarity_and_history_for(2001));
  // Takes the last three names, which needs at least three enabled builders, as the iterator would
  // otherwise step before the beginning.
  auto tail = [](bool skip) {
    auto names = names_of(enabled_builder_pairs(skip));
    return std::vector<std::string>(names.end() - 3, names.end());
  };
  EXPECT_EQ(tail(skip_similarity_and_history_for(2001)),
            (std::vector<std::string>{"documentstructure", "anchorlink", "citation"}));
  EXPECT_EQ(tail(skip_similarity_and_history_for(2000)),
            (std::vector<std::string>{"citation", "lexical", "cochange"}));
  // Group names travel with the pairs.
  const auto pairs = enabled_builder_pairs(false);
  EXPECT_EQ(pairs.front().group, "semantic");
  EXPECT_EQ(pairs.back().group, "history");
}

TEST(EdgesWeights, EdgeTypeTable) {
  const auto rows = edge_type_weight_rows();
  // Pins the table size, so adding or removing a row means changing this number as well.
  EXPECT_EQ(rows.size(), 119u);
  std::set<std::string_view> kinds;
  for (const auto& row : rows) {
    EXPECT_TRUE(kinds.insert(row.kind).second) << "duplicate " << row.kind;
    EXPECT_GT(row.weights.weight, 0.0) << row.kind;
    EXPECT_GT(row.weights.reverse_factor, 0.0) << row.kind;
    // Compares addresses: the lookup must return the weights inside the table, not a copy of them.
    EXPECT_EQ(find_edge_type_weight(row.kind), &row.weights);
  }
  EXPECT_DOUBLE_EQ(edge_type_weight("go_import").weight, 0.7);
  // The reverse weight is the weight times the factor: 0.7 * 0.4 = 0.28. For sibling the factor is
  // 1, so both directions weigh 0.05.
  EXPECT_DOUBLE_EQ(edge_type_weight("go_import").reverse_weight(), 0.28);
  EXPECT_DOUBLE_EQ(edge_type_weight("sibling").weight, 0.05);
  EXPECT_DOUBLE_EQ(edge_type_weight("sibling").reverse_weight(), 0.05);
  EXPECT_DOUBLE_EQ(edge_type_weight("doc_structure").reverse_factor, 0.83);
  EXPECT_DOUBLE_EQ(edge_type_weight("shell_call").reverse_factor, 0.35);
  // Kinds are matched by exact case. The find function answers null for an unknown kind, while
  // edge_type_weight throws.
  EXPECT_EQ(find_edge_type_weight("Go_import"), nullptr);
  EXPECT_THROW(edge_type_weight("no_such_kind"), std::logic_error);
}

TEST(EdgesWeights, LanguageTable) {
  EXPECT_EQ(language_weight_rows().size(), 18u);
  EXPECT_EQ(language_weights("jsx"), language_weights("javascript"));
  EXPECT_EQ(language_weights("tsx"), language_weights("typescript"));
  EXPECT_DOUBLE_EQ(language_weights("python").import_weight, 0.7);
  EXPECT_THROW(language_weights("cobol"), std::logic_error);
  // The same unknown language that throws above gets these fixed defaults here, so callers choose
  // between the two behaviours.
  EXPECT_EQ(language_weights_or_default("cobol"), (LanguageWeights{0.55, 0.6, 0.5, 0.08, 0.15}));
  // Rust with Python: the larger low and high values.
  const auto& rust = language_weights("rust");
  const auto& python = language_weights("python");
  // With a low of 0.1 and a high of 0.2, a score is scaled from the threshold up to 1. For 0.65
  // and threshold 0.3, (0.65 - 0.3) / 0.7 = 0.5, giving 0.1 + 0.5 * 0.1 = 0.15. A score below the
  // threshold gives exactly 0.
  EXPECT_DOUBLE_EQ(lexical_pair_weight(rust, python, 1.0, 0.3), 0.2);
  EXPECT_DOUBLE_EQ(lexical_pair_weight(rust, python, 0.3, 0.3), 0.1);
  EXPECT_DOUBLE_EQ(lexical_pair_weight(rust, python, 0.65, 0.3), 0.15);
  EXPECT_EQ(lexical_pair_weight(rust, python, 0.29, 0.3), 0.0);
  // A threshold of 1 leaves no range to scale over, so the plain formula would divide by zero; the
  // high value is expected.
  EXPECT_DOUBLE_EQ(lexical_pair_weight(rust, python, 1.0, 1.0), 0.2);
}

// Every kind a registered builder may look up is in the table, so no build
// can meet a missing row.
TEST(EdgesWeights, EveryEmittedKindHasARow) {
  // Without this, a disabled builder in the caller's environment would escape the check.
  ScopedEnv env("QUORVEL_DISABLE_BUILDERS", std::nullopt);
  for (const auto& pair : enabled_builder_pairs(false))
    for (std::string_view kind : pair.builder->emitted_kinds())
      EXPECT_NE(find_edge_type_weight(kind), nullptr) << pair.builder->name() << ": " << kind;
}

// Every pattern fixed in the linked sources compiles.
TEST(EdgesWeights, EveryRegisteredPatternCompiles) {
  for (const LazyRegex* re : registered_regexes())
    EXPECT_NO_THROW(re->get()) << re->pattern();
}
