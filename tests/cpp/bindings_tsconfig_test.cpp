/*
 * Checks how TypeScript configurations are read into a base URL and an ordered list of path
 * mappings, and how one pattern is matched against a specifier. Most tests write configurations
 * into a temporary Project, load one by its root-relative path and inspect the resulting
 * TsConfigPaths. Its complete flag turns false when part of the extends chain cannot be read or
 * followed, yet values already obtained stay available. The remaining tests call the comment
 * stripper, the matcher and the path join directly, or build a whole BindingContext to see the
 * effect of cancellation.
 */
#include <gtest/gtest.h>

#include <limits>

#include "bindings/module_paths.h"
#include "bindings/tsconfig.h"
#include "bindings/tsconfig_internal.h"
#include "bindings/binding_context.h"
#include "bindings_test_support.h"
#include "resource/cancel.h"
#include "resource/run_state.h"
#include "util/json.h"

using namespace quorvel;
using bindings_testing::Project;

namespace {

// The file set passed here limits what an extends may reach, so a test has to register a file
// through Project for it to be followed.
TsConfigPaths load(const Project& p, const std::string& path) {
  return load_tsconfig_paths(nullptr, p.root(), p.files(), path);
}

// Keeps the order of the mappings, which matters because the first of two equally specific
// patterns wins during resolution.
std::vector<std::string> patterns(const TsConfigPaths& t) {
  std::vector<std::string> out;
  for (const PathMapping& m : t.mappings) out.push_back(m.pattern);
  return out;
}

}  // namespace

TEST(TsConfig, CommentsAndTrailingCommasAreTolerated) {
  // Combines both comment styles, trailing commas and a "//" inside a string, which must survive.
  // The last comment never closes because "* /" contains a space, so the stray "x" member after it
  // vanishes and the document stays valid.
  const std::string text = R"({
    // line comment
    "compilerOptions": { /* block */
      "baseUrl": "./src", // after
      "paths": { "docs/*": ["http://example.com/*",], "z": ["z.ts"], "a": ["a.ts"], },
    },
  } /* an unclosed block runs to the end * / "x": 1
  )";
  const std::string stripped = strip_json_comments(text);
  // The false argument makes a parse error yield a discarded value instead of an exception, so the
  // assertion can print the stripped text.
  const Json doc = Json::parse(stripped, nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << stripped;
  EXPECT_EQ(doc["compilerOptions"]["paths"]["docs/*"][0], "http://example.com/*");
  // The escaped quote does not end the string, so the "//" after it is still content.
  EXPECT_EQ(strip_json_comments("{\"a\": \"x\\\"//y\"}"), "{\"a\": \"x\\\"//y\"}");
  EXPECT_EQ(strip_json_comments("a/*/b*/c"), "ac");
  // The newline that ends a line comment is kept.
  EXPECT_EQ(strip_json_comments("a//b\nc"), "a\nc");

  Project p;
  p.write("apps/web/tsconfig.json", text);
  const TsConfigPaths t = load(p, "apps/web/tsconfig.json");
  EXPECT_TRUE(t.complete);
  EXPECT_EQ(t.base_url, "apps/web/src");
  // paths_dir is the directory of the file declaring the mappings, kept apart from the base URL,
  // which here lies one level deeper.
  EXPECT_EQ(t.paths_dir, "apps/web");
  // Document order, not key order.
  EXPECT_EQ(patterns(t), (std::vector<std::string>{"docs/*", "z", "a"}));
}

TEST(TsConfig, BaseUrlIsResolvedAgainstTheFile) {
  Project p({{"apps/web/tsconfig.json", R"({"compilerOptions": {"baseUrl": "."}})"},
             {"tsconfig.json", R"({"compilerOptions": {"baseUrl": "."}})"},
             {"lib/tsconfig.json", R"({"compilerOptions": {"baseUrl": "../../.."}})"}});
  EXPECT_EQ(load(p, "apps/web/tsconfig.json").base_url, "apps/web");
  EXPECT_EQ(load(p, "tsconfig.json").base_url, "");
  EXPECT_EQ(load(p, "lib/tsconfig.json").base_url, "");  // never above the root
}

TEST(TsConfig, ExtendsChains) {
  // Each file sets up one way a chain can combine or fail; the assertions below load them
  // separately, so one project serves them all.
  Project p({
      {"tsconfig.base.json", R"({"compilerOptions": {"baseUrl": "src", "paths": {"a/*": ["pa/*"], "b/*": ["pb/*"]}}})"},
      {"apps/web/tsconfig.json", R"({"extends": "../../tsconfig.base.json"})"},
      {"apps/web/base.json", R"({"compilerOptions": {"paths": {"x": ["x.ts"]}}})"},
      {"apps/web/local.json", R"({"extends": "./base"})"},
      {"apps/web/pkg.json", R"({"extends": "@tsconfig/node18/tsconfig.json"})"},
      {"override.json", R"({"extends": "./tsconfig.base.json", "compilerOptions": {"paths": {"c/*": ["pc/*"]}}})"},
      {"one.json", R"({"compilerOptions": {"paths": {"a/*": ["one/*"], "k": ["k1"]}}})"},
      {"two.json", R"({"compilerOptions": {"paths": {"a/*": ["two/*"]}}})"},
      {"both.json", R"({"extends": ["./one.json", "./two.json"]})"},
      {"loop1.json", R"({"extends": "./loop2.json", "compilerOptions": {"baseUrl": "."}})"},
      {"loop2.json", R"({"extends": "./loop1.json"})"},
      {"strpaths.json", R"({"compilerOptions": {"paths": {"s": "str", "t": ["ok", 3, null]}}})"},
      {"clears.json", R"({"extends": "./one.json", "compilerOptions": {"paths": {}}})"},
      {"broken.json", R"({"compilerOptions": )"},
      {"inherits_broken.json", R"({"extends": "./broken.json"})"},
      // Nesting past the reader's limit, followed by the members read.
      {"deep.json", R"({"x": )" + std::string(kJsonMaxDepth, '[') + std::string(kJsonMaxDepth, ']') +
                        R"(, "compilerOptions": {"baseUrl": "."}})"},
      {"inherits_deep.json", R"({"extends": "./deep.json"})"},
      {"nested.json", R"({"x": )" + std::string(kJsonMaxDepth - 1, '[') + std::string(kJsonMaxDepth - 1, ']') +
                          R"(, "compilerOptions": {"baseUrl": "."}})"},
  });
  TsConfigPaths web = load(p, "apps/web/tsconfig.json");
  EXPECT_TRUE(web.complete);
  // An inherited base URL stays relative to the file that declares it: "src" from the root's
  // tsconfig.base.json does not become apps/web/src.
  EXPECT_EQ(web.base_url, "src");
  EXPECT_EQ(web.paths_dir, "");
  EXPECT_EQ(patterns(web), (std::vector<std::string>{"a/*", "b/*"}));
  // An extends without an extension still finds base.json next to the extending file.
  EXPECT_EQ(patterns(load(p, "apps/web/local.json")), std::vector<std::string>{"x"});
  // The extends names a package rather than a relative path, and it is not followed.
  EXPECT_FALSE(load(p, "apps/web/pkg.json").complete);

  const TsConfigPaths over = load(p, "override.json");
  EXPECT_EQ(patterns(over), std::vector<std::string>{"c/*"});
  EXPECT_EQ(over.base_url, "src");

  const TsConfigPaths both = load(p, "both.json");
  EXPECT_EQ(patterns(both), (std::vector<std::string>{"k", "a/*"}));
  EXPECT_EQ(both.mappings[1].targets, std::vector<std::string>{"two/*"});

  const TsConfigPaths loop = load(p, "loop1.json");
  // The cycle is cut and reported as incomplete, but the base URL set by loop1.json itself is
  // kept.
  EXPECT_FALSE(loop.complete);
  EXPECT_EQ(loop.base_url, "");

  const TsConfigPaths strs = load(p, "strpaths.json");
  ASSERT_EQ(strs.mappings.size(), 2u);
  // A target that is a plain string instead of a list leaves the mapping in place with no targets;
  // in a list, members that are not strings are dropped.
  EXPECT_TRUE(strs.mappings[0].targets.empty());
  EXPECT_EQ(strs.mappings[1].targets, std::vector<std::string>{"ok"});

  const TsConfigPaths cleared = load(p, "clears.json");
  // An empty paths object still counts as a declaration and clears what one.json supplied; leaving
  // the member out would inherit it.
  EXPECT_TRUE(cleared.mappings.empty());
  EXPECT_EQ(cleared.paths_dir, "");

  EXPECT_FALSE(load(p, "broken.json").complete);
  EXPECT_FALSE(load(p, "inherits_broken.json").complete);
  EXPECT_FALSE(load(p, "missing.json").complete);
  for (const char* unreadable : {"deep.json", "inherits_deep.json"}) {
    const TsConfigPaths t = load(p, unreadable);
    EXPECT_FALSE(t.complete) << unreadable;
    // The base URL stands after the deep nesting, so its absence shows that no part of such a
    // document is used.
    EXPECT_EQ(t.base_url, std::nullopt) << unreadable;
  }
  // The outer object plus kJsonMaxDepth - 1 arrays reaches the limit exactly and is still read.
  const TsConfigPaths nested = load(p, "nested.json");
  EXPECT_TRUE(nested.complete);
  EXPECT_EQ(nested.base_url, "");
}

TEST(TsConfig, ExtendsListsThatRepeatFilesLoadEachFileOncePerLevel) {
  // Sixteen entries naming the file itself, followed eight levels deep, are
  // 16^8 paths through the chain; each file and level is loaded once.
  std::string self = "[";
  // The separator is left out before the first entry, which keeps the generated array valid JSON.
  for (int i = 0; i < 16; ++i) self += std::string(i ? ", " : "") + "\"./self.json\"";
  self += "]";
  Project p({
      {"self.json", R"({"extends": )" + self + R"(, "compilerOptions": {"paths": {"p/*": ["q/*"]}}})"},
      {"a.json", R"({"extends": ["./b.json", "./a.json", "./b.json"], "compilerOptions": {"baseUrl": "a"}})"},
      {"b.json", R"({"extends": ["./a.json"], "compilerOptions": {"paths": {"b/*": ["b/*"]}}})"},
  });
  const TsConfigPaths t = load(p, "self.json");
  EXPECT_FALSE(t.complete);
  EXPECT_EQ(patterns(t), std::vector<std::string>{"p/*"});
  EXPECT_EQ(t.paths_dir, "");

  // Two files extending each other by turns: the deepest loads win in the
  // order of the entries, and the chain ends incomplete.
  const TsConfigPaths a = load(p, "a.json");
  EXPECT_FALSE(a.complete);
  // The values of both files survive the cut: the base URL comes from a.json and the mapping from
  // b.json.
  EXPECT_EQ(a.base_url, "a");
  EXPECT_EQ(patterns(a), std::vector<std::string>{"b/*"});
}

TEST(TsConfig, OnlyTheLastEntryNamingAFileCounts) {
  // A file merged again takes its patterns to the end anew: each list gives
  // what the list without its earlier repeats gives.
  Project p({
      {"one.json", R"({"compilerOptions": {"baseUrl": "one", "paths": {"a/*": ["one/*"], "k": ["k1"]}}})"},
      {"two.json", R"({"compilerOptions": {"paths": {"a/*": ["two/*"], "m": ["m2"]}}})"},
      {"repeats.json", R"({"extends": ["./one.json", "./two", "./one.json", "./two.json", "./one"]})"},
      {"plain.json", R"({"extends": ["./two.json", "./one.json"]})"},
      {"repeats_self.json", R"({"extends": ["./repeats_self.json", "./one.json", "./repeats_self.json"]})"},
      {"plain_self.json", R"({"extends": ["./one.json", "./plain_self.json"]})"},
  });
  // Deduction turns the literals into const char*, so both pairs have one type in spite of their
  // different lengths, as the braced range requires.
  for (const auto& [repeats, plain] : {std::pair{"repeats.json", "plain.json"},
                                       std::pair{"repeats_self.json", "plain_self.json"}}) {
    const TsConfigPaths r = load(p, repeats);
    const TsConfigPaths q = load(p, plain);
    EXPECT_EQ(r.complete, q.complete) << repeats;
    EXPECT_EQ(r.base_url, q.base_url) << repeats;
    EXPECT_EQ(r.paths_dir, q.paths_dir) << repeats;
    EXPECT_EQ(r.mappings, q.mappings) << repeats;
  }
  EXPECT_EQ(patterns(load(p, "repeats.json")), (std::vector<std::string>{"m", "a/*", "k"}));
}

TEST(TsConfig, AStoppedRunReadsNoMoreConfigurations) {
  Project p({
      {"tsconfig.json", R"({"extends": "./base.json", "compilerOptions": {"baseUrl": "."}})"},
      {"base.json", R"({"compilerOptions": {"paths": {"a/*": ["a/*"]}}})"},
  });
  auto token = std::make_shared<CancelFlag>();
  RunPtr run;
  {
    // The scope must be open while the run is created, since that is when the run picks up the
    // token; cancelling the token later still reaches it.
    CancelTokenScope scope(token);
    run = RunState::create(ResourceLimits::unlimited(), RunState::kNoBudget);
  }
  const BindingContext live = BindingContext::create(p.root(), nullptr, p.files(), run.get());
  ASSERT_EQ(live.tsconfigs.count(""), 1u);
  EXPECT_TRUE(live.tsconfigs.at("").complete);
  EXPECT_EQ(patterns(live.tsconfigs.at("")), std::vector<std::string>{"a/*"});

  // Cancelled only after the first context is built, so the token is the one difference between
  // the two.
  token->cancel();
  const BindingContext cut = BindingContext::create(p.root(), nullptr, p.files(), run.get());
  // The directory keeps its entry although reading stopped, marked incomplete rather than looking
  // like a project without a configuration.
  ASSERT_EQ(cut.tsconfigs.count(""), 1u);
  EXPECT_FALSE(cut.tsconfigs.at("").complete);
  EXPECT_TRUE(cut.tsconfigs.at("").mappings.empty());
  EXPECT_TRUE(run->has_reason(LimitReason::Cancelled));
}

TEST(TsConfig, ExtendsOfAnUnlistedFileIsNotFollowed) {
  Project p;
  p.write("tsconfig.json", R"({"extends": "./hidden.json"})");
  // On disk but not in the file set.
  std::ofstream(p.root() + "/hidden.json") << R"({"compilerOptions": {"baseUrl": "x"}})";
  // Were hidden.json followed, the base URL would be "x"; an absent value shows that being on disk
  // is not enough.
  const TsConfigPaths t = load(p, "tsconfig.json");
  EXPECT_FALSE(t.complete);
  EXPECT_EQ(t.base_url, std::nullopt);
}

TEST(TsConfig, PatternMatching) {
  struct Case {
    const char* specifier;
    const char* pattern;
    // The captured text and the score, or nothing when the pattern must not match.
    std::optional<std::pair<std::string, uint64_t>> want;
  };
  // A pattern without a star scores the maximum, so an exact match outranks any wildcard.
  const uint64_t exact = std::numeric_limits<uint64_t>::max();
  const Case cases[] = {
      {"lib/x/y", "lib/*", std::pair<std::string, uint64_t>{"x/y", 4}},
      {"a.css", "*.css", std::pair<std::string, uint64_t>{"a", 0}},
      {"lib", "lib", std::pair<std::string, uint64_t>{"", exact}},
      {"lib", "lib/*", std::nullopt},
      {"ab", "a*b*", std::nullopt},  // the second '*' is literal
      {"ab*", "a*b*", std::pair<std::string, uint64_t>{"", 1}},
      {"aba", "ab*ba", std::nullopt},  // prefix and suffix may not overlap
  };
  for (const Case& c : cases) {
    // Kept in a named variable because the match points into it; the targets check below compares
    // addresses, not contents.
    const PathMapping m{c.pattern, {"t"}};
    const std::optional<PatternMatch> got = match_path_pattern(c.specifier, m);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.specifier << " " << c.pattern;
    if (got) {
      EXPECT_EQ(got->captured, c.want->first);
      EXPECT_EQ(got->score, c.want->second);
      EXPECT_EQ(got->targets, &m.targets);
    }
  }
}

TEST(TsConfig, ModulePathJoin) {
  EXPECT_EQ(join_module_path("", "x"), "x");
  EXPECT_EQ(join_module_path("d", "x"), "d/x");
  // A path that starts with a slash is returned as it is, without the directory.
  EXPECT_EQ(join_module_path("d", "/x"), "/x");
}
