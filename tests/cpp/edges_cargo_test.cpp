// Cargo manifest reading, edges and related files.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "edges/semantic/cargo_edges.h"
#include "edges/semantic/cargo_edges_internal.h"
#include "semantic_test_support.h"

namespace quorvel {
namespace {

using semantic_test::fragments;
using semantic_test::Row;
using semantic_test::weight;
using Paths = std::vector<std::string>;

// These readers work on manifest text and path strings alone, so the cases need no repository.
TEST(EdgesCargoRead, ManifestReferences) {
  // The last path component must equal the manifest name as a whole, with letter case ignored.
  EXPECT_TRUE(is_cargo_manifest("a/CARGO.TOML"));
  EXPECT_FALSE(is_cargo_manifest("Cargo.toml.orig"));
  // Here the last component is "..", so the manifest name before it does not count.
  EXPECT_FALSE(is_cargo_manifest("Cargo.toml/.."));

  // Both default crate roots come back for any package. The reader sees text only, so it cannot
  // know whether those files exist.
  EXPECT_EQ(cargo_entry_points("[package]\nname = \"x\"\n"), (Paths{"src/lib.rs", "src/main.rs"}));
  // Declared paths are added to the defaults, and a declared path equal to a default appears once.
  // The result is in byte order, not text order: src/lib.rs is declared first but src/bin/tool.rs
  // leads. The second binary has a name and no path, so it adds nothing.
  EXPECT_EQ(cargo_entry_points("[lib]\ncrate-type = [\"cdylib\"]\npath = \"src/lib.rs\"\n"
                               "[[bin]]\nname = \"tool\"\npath = 'src/bin/tool.rs'\n[[bin]]\nname = \"b\"\n"),
            (Paths{"src/bin/tool.rs", "src/lib.rs", "src/main.rs"}));

  // A path may stand in an inline table, in one spread over several lines, or in a section of its
  // own, where the last part of the header is the name: [dev-dependencies.helper] gives helper.
  // Entries keep their text order, and serde is left out because it has no path.
  EXPECT_EQ(cargo_path_dependencies("[dependencies]\nserde = \"1\"\nutil = { path = \"../util\" }\n"
                                    "big = {\n  version = \"1\",\n  path = \"crates/big\"\n}\n"
                                    "[dev-dependencies.helper]\npath = \"../helper\"\n"
                                    "[target.'cfg(unix)'.dependencies.sys]\nversion = \"1\"\npath = \"sys\"\n"),
            (std::vector<std::pair<std::string, std::string>>{
                {"util", "../util"}, {"big", "crates/big"}, {"helper", "../helper"}, {"sys", "sys"}}));
  // A brace left open names nothing past the next brace.
  EXPECT_EQ(cargo_path_dependencies("broken = {\nutil = { path = \"u\" }\n"),
            (std::vector<std::pair<std::string, std::string>>{{"util", "u"}}));

  // An array before the members key does not hide it.
  EXPECT_EQ(cargo_workspace_members("[workspace]\nexclude = [\"old\"]\nmembers = [\n  \"crates/a\",\n  'crates/*',\n]\n"
                                    "[workspace.package]\nversion = \"1\"\n"),
            (Paths{"crates/a", "crates/*"}));
  // A members key counts only inside the workspace section.
  EXPECT_TRUE(cargo_workspace_members("[package]\nmembers = [\"x\"]\n").empty());
  // Neither array is closed, so neither x nor y may be taken as a member.
  EXPECT_TRUE(cargo_workspace_members("[workspace]\nmembers = [\"x\",\nmembers = [\"y\"\n").empty());

  // Joining is done on the text alone. From crates/app, ".." removes app and util takes its place;
  // doubled and trailing slashes vanish; an absolute second part replaces the directory. Climbing
  // above the start gives nullopt: from /repo the first ".." uses up repo and the second has
  // nothing left to remove.
  const std::tuple<const char*, const char*, std::optional<std::string>> joins[] = {
      {"crates/app", "../util", "crates/util"}, {"", "./src/main.rs", "src/main.rs"}, {"", "../x", std::nullopt},
      {"a", "b//c/", "a/b/c"},                  {"a", "/abs", "/abs"},
      {"/repo/crates/app", "../util", "/repo/crates/util"},
      {"/repo", "src/main.rs", "/repo/src/main.rs"}, {"/", "crates/a", "/crates/a"}, {"/repo", "../../x", std::nullopt}};
  for (const auto& [dir, rel, want] : joins) EXPECT_EQ(cargo_join(dir, rel), want) << dir << " + " << rel;
}

// Every case runs with relative and with root-joined paths (`built`).
TEST(EdgesCargoBuild, EntryPointsDependenciesAndMembers) {
  const EdgeMap edges = semantic_test::built(
      CargoEdgeBuilder(),
      {{"Cargo.toml", "[workspace]\nexclude = [\"old\"]\nmembers = [\"crates/*\", \"tools/cli\"]\n"},
       {"src/lib.rs", "pub fn f() {}"},
       {"src/main.rs", "fn main() {}"},
       {"crates/app/Cargo.toml", "[dependencies]\nutil = { path = \"../util\" }\n", 1},
       {"crates/app/Cargo.toml", "[[bin]]\npath = \"./src/tool.rs\"\n", 10},
       {"crates/app/src/lib.rs", "pub fn app() {}"},
       {"crates/app/src/tool.rs", "fn main() {}"},
       {"crates/util/Cargo.toml", "[package]\nname = \"util\"\n"},
       {"crates/util/src/lib.rs", "pub fn u() {}"},
       {"tools/cli/Cargo.toml", "[dependencies.app]\npath = \"../../crates/app\"\n"},
       {"lib/cli/src/main.rs", "fn main() {}"}});
  // A backward edge has 0.4 of the forward weight: 0.55 gives 0.22, 0.65 gives 0.26 and 0.6 gives
  // 0.24. Default roots are resolved beside their own manifest, hence the nullopt row: the app
  // manifest must not reach the src/lib.rs of the root. The workspace pattern reaches both
  // fragments of the app manifest.
  semantic_test::expect_weights(edges, {
      {"Cargo.toml", "src/lib.rs", 0.55},
      {"src/main.rs", "Cargo.toml", 0.22},
      {"crates/app/Cargo.toml:1", "crates/util/Cargo.toml", 0.65},
      {"crates/util/Cargo.toml", "crates/app/Cargo.toml:1", 0.26},
      {"crates/app/Cargo.toml:10", "crates/app/src/tool.rs", 0.55},
      {"crates/app/Cargo.toml:1", "crates/app/src/lib.rs", 0.55},
      {"crates/app/Cargo.toml:1", "src/lib.rs", std::nullopt},
      {"Cargo.toml", "crates/app/Cargo.toml:1", 0.6},
      {"Cargo.toml", "crates/app/Cargo.toml:10", 0.6},
      {"Cargo.toml", "crates/util/Cargo.toml", 0.6},
      {"Cargo.toml", "tools/cli/Cargo.toml", 0.6},
      {"crates/util/Cargo.toml", "Cargo.toml", 0.24},
      {"tools/cli/Cargo.toml", "crates/app/Cargo.toml:10", 0.65},
                                },
                                "entry points, dependencies, members");
  // A source file on its own gives no edges, as there is no manifest to start from.
  EXPECT_TRUE(CargoEdgeBuilder().build(fragments({{"src/lib.rs", "fn f() {}"}}), std::nullopt).empty());
}

TEST(EdgesCargoRelated, NamedFilesOnly) {
  semantic_test::Repo repo({
      {"crates/app/Cargo.toml", "[dependencies]\nutil = { path = \"../util\" }\n"},
      {"crates/app/src/lib.rs", ""},
      {"crates/app/src/main.rs", ""},
      {"crates/util/Cargo.toml", "[package]\n"},
      {"crates/util/src/lib.rs", ""},
      {"crates/other/Cargo.toml", "[package]\n"},
      {"crates/other/src/main.rs", ""},
      {"Cargo.toml", "[workspace]\nmembers = [\"crates/*\"]\n"},
  });
  // The order is neither sorted nor grouped, and the first path is repeated at the end, so the
  // expected lists also fix the order of the result and the removal of duplicates.
  const Paths candidates = {"crates/app/src/lib.rs",   "crates/app/src/main.rs",  "crates/util/Cargo.toml",
                            "crates/util/src/lib.rs",  "crates/other/Cargo.toml", "crates/other/src/main.rs",
                            "crates/app/Cargo.toml",   "Cargo.toml",              "crates/app/src/lib.rs"};
  const CargoEdgeBuilder cargo;
  // Only one step is followed: the util manifest is named by the dependency, but the sources of
  // util are not. The changed manifest itself is left out.
  EXPECT_EQ(semantic_test::related(cargo, repo, {"crates/app/Cargo.toml"}, candidates),
            (Paths{"crates/app/src/lib.rs", "crates/app/src/main.rs", "crates/util/Cargo.toml"}));
  // The workspace pattern brings in member manifests and no sources, in candidate order: util,
  // other, app.
  EXPECT_EQ(semantic_test::related(cargo, repo, {"Cargo.toml"}, candidates),
            (Paths{"crates/util/Cargo.toml", "crates/other/Cargo.toml", "crates/app/Cargo.toml"}));
  // The relation runs from manifests only, so a changed source file brings back nothing.
  EXPECT_TRUE(semantic_test::related(cargo, repo, {"crates/app/src/lib.rs"}, candidates).empty());
}

// `cargo metadata` names a workspace's members, each package's path
// dependencies and its library and binary targets; the builder must link
// exactly those.
TEST(EdgesCargoOracle, CargoMetadataAgrees) {
  const auto found = semantic_test::find_tool("cargo");
  // A missing tool fails the test instead of skipping it, and ASSERT returns before the empty
  // optional is dereferenced.
  ASSERT_TRUE(found) << "cargo is not installed: scripts/install provides it";
  const std::string cargo = *found;
  // The packages differ on purpose: a relies on the default library path, util moves its library
  // to source/util.rs, and cli sets a binary path with a leading "./" and has both a normal and a
  // development dependency.
  const std::map<std::string, std::string> files = {
      {"Cargo.toml", "[workspace]\nresolver = \"2\"\nexclude = [\"old\"]\nmembers = [\n  \"crates/*\",\n"
                     "  \"tools/cli\",\n]\n"},
      {"crates/a/Cargo.toml", "[package]\nname = \"a\"\nversion = \"0.1.0\"\nedition = \"2021\"\n\n"
                              "[dependencies]\nutil = { path = \"../util\" }\n"},
      {"crates/a/src/lib.rs", "pub fn a() {}\n"},
      {"crates/util/Cargo.toml", "[package]\nname = \"util\"\nversion = \"0.1.0\"\nedition = \"2021\"\n\n"
                                 "[lib]\ncrate-type = [\"rlib\"]\npath = \"source/util.rs\"\n"},
      {"crates/util/source/util.rs", "pub fn u() {}\n"},
      {"tools/cli/Cargo.toml", "[package]\nname = \"cli\"\nversion = \"0.1.0\"\nedition = \"2021\"\n\n"
                               "[[bin]]\nname = \"cli\"\npath = \"./main.rs\"\n\n"
                               "[dependencies.a]\npath = \"../../crates/a\"\n"
                               "[dev-dependencies]\nutil = { path = \"../../crates/util\", version = \"0.1\" }\n"},
      {"tools/cli/main.rs", "fn main() {}\n"},
  };
  semantic_test::Repo repo(files);
  // A cargo home inside the temporary repository keeps the run apart from the user's own cargo
  // settings and cache.
  const std::string home = repo.root() + "/.git/cargo-home";
  // With --no-deps the packages listed are the workspace members only, and the offline settings
  // keep the result independent of the network.
  auto out = semantic_test::run_tool({cargo, "metadata", "--format-version", "1", "--no-deps", "--offline"},
                                     repo.root(), {"CARGO_HOME=" + home, "CARGO_NET_OFFLINE=true"});
  ASSERT_TRUE(out) << "cargo metadata failed";
  const nlohmann::json meta = nlohmann::json::parse(*out);
  const std::string prefix = repo.root() + "/";
  // Cargo prints absolute paths while the expected edges are relative to the root. A path that
  // does not begin with the root is returned unchanged and would then show up as a mismatch.
  auto rel = [&](const std::string& p) { return p.rfind(prefix, 0) == 0 ? p.substr(prefix.size()) : p; };

  // Expected forward edges (from manifest, to file) with their weights.
  std::set<std::tuple<std::string, std::string, double>> want;
  for (const auto& package : meta.at("packages")) {
    const std::string manifest = rel(package.at("manifest_path").get<std::string>());
    // The root manifest has no package section, so each listed package is a member and gets this
    // edge.
    want.insert({"Cargo.toml", manifest, 0.6});
    for (const auto& target : package.at("targets")) {
      // Library targets carry their crate types as kinds ("rlib", ...).
      const std::set<std::string> crate_roots = {"lib", "rlib", "dylib", "cdylib", "staticlib", "proc-macro", "bin"};
      const auto kinds = target.at("kind");
      // A target can have several kinds, and one that is a crate root is enough. Tests, examples
      // and build scripts have other kinds and are passed over.
      if (std::any_of(kinds.begin(), kinds.end(), [&](const auto& k) { return crate_roots.count(k); }))
        want.insert({manifest, rel(target.at("src_path").get<std::string>()), 0.55});
    }
    // Cargo gives the directory of a path dependency, so the manifest name is appended.
    // Development dependencies are listed here too, which is why cli is expected to link to util.
    for (const auto& dep : package.at("dependencies"))
      if (dep.contains("path")) want.insert({manifest, rel(dep.at("path").get<std::string>()) + "/Cargo.toml", 0.65});
  }
  ASSERT_EQ(meta.at("workspace_members").size(), 3u);

  std::vector<Row> rows;
  for (const auto& [path, text] : files) rows.push_back({path, text});
  std::set<std::tuple<std::string, std::string, double>> got;
  // Backward edges between two manifests also start at a manifest, so the weight has to tell them
  // apart: forward ones are 0.55 or more, backward ones 0.26 or less. Rounding to two decimals is
  // needed because the sets compare doubles exactly.
  for (const auto& [pair, w] : semantic_test::built(CargoEdgeBuilder(), rows, repo.root()))
    if (is_cargo_manifest(pair.source.path_str()) && w > 0.5)
      got.emplace(pair.source.path_str(), pair.target.path_str(), std::round(w * 100) / 100);
  // Nine edges are expected: three members, three targets and three path dependencies.
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace quorvel
