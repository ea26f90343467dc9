// Every builder's related-files operation looks at the run while it walks
// the changed and candidate paths (a million of each on a large commit):
// under a going run it answers as without one, and a run stopped before the
// call relates nothing once the walk is longer than the stop's period.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "edges/mod.h"
#include "git_test_repo.h"
#include "resource/run_state.h"

namespace quorvel {
namespace {

// More than two periods of the stop.
constexpr int kFiles = 2500;

// The changed files and the candidates of one builder: paths and known texts
// (null: none) where '%' stands for the file's number, so that changed file
// k names candidate k.
struct Row {
  // Must equal the builder's name(), which is the key used to look it up in the test.
  const char* builder;
  const char* changed;
  // Null and the empty string differ: null records no text for the path, while the empty string
  // records an empty one.
  const char* changed_text;
  const char* candidate;
  const char* candidate_text;
  // Fewer changed files for builders that test each candidate against every
  // changed file (or every changed file against all before it).
  int changed_files = kFiles;
  // Paths under a directory that holds `chart/Chart.yaml` (chart roots are
  // looked up on disk).
  bool on_disk = false;
};

// Each row has to relate something, or the test reports it. For k = 7 the python row gives
// app/a1007.py importing pkg.b1007, and the candidate pkg/b1007.py. Where the link is written in
// the candidate, as for rust and terraform, the row supplies candidate_text. Rows ending in 2 keep
// the changed side small, but their candidate list is still full length.
const Row kRows[] = {
    {"python", "app/a%.py", "import pkg.b%\n", "pkg/b%.py", nullptr},
    {"javascript", "src/a%.js", "import x from './b%';\n", "src/b%.js", nullptr},
    {"go", "p%/a.go", "package p%\n", "p%/b.go", nullptr},
    {"rust", "src/a%.rs", "", "src/b%.rs", "use crate::a%;\n"},
    {"jvm", "src/A%.java", "class A% { B% b; }\n", "src/B%.java", "class B% {}\n"},
    {"cfamily", "src/a%.c", "#include \"b%.h\"\n", "src/b%.h", nullptr},
    {"dart", "lib/a%.dart", "import 'b%.dart';\n", "lib/b%.dart", nullptr},
    {"dotnet", "src/A%.cs", "using Lib%;\n", "src/Lib%/X.cs", nullptr},
    {"haskell", "src/A%.hs", "import Mod%\n", "src/Mod%.hs", nullptr},
    {"shell", "bin/a%.sh", "source ./b%.sh\n", "bin/b%.sh", nullptr},
    {"ruby", "lib/a%.rb", "require_relative 'b%'\n", "lib/b%.rb", nullptr},
    {"php", "src/a%.php", "<?php\nrequire 'b%.php';\n", "src/b%.php", nullptr},
    {"swift", "Sources/A%.swift", "import Mod%\n", "Sources/Mod%/X.swift", nullptr},
    {"elixir", "lib/a%.ex", "alias Mod%\n", "lib/mod%.ex", nullptr},
    {"sql", "db/a%.sql", "SELECT * FROM tbl%;\n", "db/tbl%.sql", nullptr},
    {"lua", "src/a%.lua", "local m = require('mod%')\n", "src/mod%.lua", nullptr},
    {"css", "css/a%.css", "@import 'b%.css';\n", "css/b%.css", nullptr},
    {"protobuf", "proto/a%.proto", "import \"proto/b%.proto\";\n", "proto/b%.proto", nullptr},
    {"graphql", "gql/a%.graphql", "type A% { b: B% }\n", "gql/B%.graphql", nullptr},
    {"latex", "doc/a%.tex", "\\input{b%}\n", "doc/b%.tex", nullptr},
    {"prisma", "db/schema%.prisma", "model A% {\n  b B%\n}\n", "models/b%.ts", nullptr},
    {"openapi", "api/a%.yaml", "openapi: 3.0.0\npaths:\n  /x:\n    $ref: './b%.yaml#/components/schemas/X'\n", "api/b%.yaml", nullptr},
    {"dbt", "models/a%.sql", "select * from {{ ref('b%') }}\n", "models/b%.sql", nullptr},
    {"rlang", "R/a%.R", "source('b%.R')\n", "R/b%.R", nullptr},
    {"perl", "lib/a%.pl", "use Mod%;\n", "lib/Mod%.pm", nullptr},
    {"julia", "src/a%.jl", "include(\"b%.jl\")\n", "src/b%.jl", nullptr},
    {"zig", "src/a%.zig", "const b = @import(\"b%.zig\");\n", "src/b%.zig", nullptr},
    {"nix", "nix/a%.nix", "import ./b%.nix\n", "nix/b%.nix", nullptr},
    {"ocaml", "src/a%.ml", "open Mod%\n", "src/mod%.ml", nullptr},
    {"nim", "src/a%.nim", "import b%\n", "src/b%.nim", nullptr},
    {"erlang", "src/a%.erl", "-include(\"b%.hrl\").\n", "src/b%.hrl", nullptr},
    {"clojure", "src/a%.clj", "(ns a% (:require [b%]))\n", "src/b%.clj", nullptr},
    {"cargo", "c%/Cargo.toml", "[dependencies]\nd% = { path = \"../d%\" }\n", "d%/Cargo.toml", nullptr},
    {"bazel", "p%/BUILD", "cc_library(name = \"x\", srcs = [\"b%.cc\"])\n", "p%/b%.cc", nullptr},
    {"ansible", "roles/r%/tasks/main.yml", "- name: x\n  debug: msg=y\n", "roles/r%/handlers/main.yml", nullptr, 2},
    {"terraform", "infra/a%.tf", "resource \"aws_s3_bucket\" \"b%\" {}\n", "infra/c%.tf",
     "x = aws_s3_bucket.b%.id\n"},
    {"test", "pkg/x%.py", nullptr, "tests/test_x%.py", nullptr},
    {"configtocode", "conf/app%.yaml", "feature_flag_%: true\n", "src/c%.py", "get('feature_flag_%')\n", 2},
    {"cicd", ".github/workflows/w%.yml", "jobs:\n  b:\n    steps:\n      - run: python scripts/s%.py\n",
     "scripts/s%.py", nullptr},
    {"docker", "svc%/Dockerfile", "FROM python\nCOPY req%.txt /app/\n", "svc%/req%.txt", nullptr},
    {"buildsystem", "m%/Makefile", "include b%.mk\n", "m%/b%.mk", nullptr},
    {"helm", "chart/templates/t%.yaml", nullptr, "chart/templates/u%.yaml", nullptr, 2, true},
    {"kubernetes", "k8s/app/d%.yaml", "apiVersion: v1\nkind: Service\nmetadata:\n  name: s%\n", "k8s/app/e%.yaml",
     "apiVersion: v1\nkind: Service\nmetadata:\n  name: e%\n", 2},
};

// Builders left with the default related-files operation, which answers
// nothing.
const std::set<std::string> kWithoutRelatedFiles = {"tags",       "containment", "sibling", "documentstructure",
                                                    "anchorlink", "citation",    "lexical", "cochange"};

// Adding 1000 keeps the numbers at four digits, from 1000 to 3499 for kFiles entries. No number is
// then a prefix of another, as 1 would be of 10, so one file's name cannot match inside another's.
std::string numbered(std::string_view pattern, int k) {
  std::string out;
  for (char c : pattern) {
    if (c == '%') out += std::to_string(1000 + k);
    else out += c;
  }
  return out;
}

TEST(RelatedFilesStop, EveryBuilderStopsWithItsRun) {
  // Takes ownership out of the temporary registry lists, which live until their loop ends. The
  // name is read before emplace moves the pointer.
  std::map<std::string, std::unique_ptr<EdgeBuilder>> builders;
  for (const RegistryGroup& group : registry_groups())
    for (std::unique_ptr<EdgeBuilder>& b : group.registry()) builders.emplace(b->name(), std::move(b));
  // Makes the two tables complete: a newly registered builder fails here until it gets a row or is
  // listed as having no related-files operation.
  std::set<std::string> listed;
  for (const Row& row : kRows) listed.insert(row.builder);
  for (const auto& [name, builder] : builders)
    EXPECT_TRUE(listed.count(name) || kWithoutRelatedFiles.count(name)) << name << " is in no table";

  // Declared outside the loop because the on_disk row needs the directory to exist through all of
  // its calls.
  const git_testing::TempDir disk("related-stop");
  std::filesystem::create_directories(disk.path() + "/chart");
  // The temporary stream closes at the end of this statement, so the text is on disk before a
  // builder looks for it. The directory has to be created first, since opening a stream does not
  // create one.
  std::ofstream(disk.path() + "/chart/Chart.yaml") << "apiVersion: v2\nname: chart\n";

  for (const Row& row : kRows) {
    SCOPED_TRACE(row.builder);
    // Ends the whole test on an unknown name, because at() below would throw.
    ASSERT_TRUE(builders.count(row.builder));
    const EdgeBuilder& builder = *builders.at(row.builder);
    // For the other rows the root does not exist, so their answers have to come from the paths and
    // the known texts.
    const std::string root = row.on_disk ? disk.path() : std::string("/nonexistent-root");
    std::vector<std::string> changed, candidates;
    FileTextIndex texts;
    // The text is stored under the finished path, root included, so the index key is the same
    // string that the builder receives.
    auto add = [&](std::vector<std::string>& paths, const char* pattern, const char* text, int k) {
      paths.push_back((row.on_disk ? root + "/" : std::string()) + numbered(pattern, k));
      if (text) texts.insert(paths.back(), make_shared_str(numbered(text, k)));
    };
    for (int k = 0; k < row.changed_files; ++k) add(changed, row.changed, row.changed_text, k);
    // The candidate list is full length even when a row has 2 changed files, so the walk over
    // candidates still passes the stop's period.
    for (int k = 0; k < kFiles; ++k) add(candidates, row.candidate, row.candidate_text, k);

    // The baseline is taken with no run installed by this test and serves as the expected answer
    // for the going run.
    const std::vector<std::string> unwatched = builder.related_files(changed, candidates, root, &texts);
    // Without this check a row that matches nothing would pass the stopped case for the wrong
    // reason. The failure is not fatal, so later rows are still tried.
    if (unwatched.empty()) {
      ADD_FAILURE() << "relates nothing without a run";
      continue;
    }
    {
      // Unlimited resources and no budget leave this run no limit to hit, so the answer must equal
      // the baseline. The inner scope removes the guard before the cancelled run is installed.
      const RunPtr run = RunState::create(ResourceLimits::unlimited(), RunState::kNoBudget);
      const CurrentRunGuard installed(run);
      EXPECT_EQ(builder.related_files(changed, candidates, root, &texts), unwatched);
    }
    const RunPtr run = RunState::create(ResourceLimits::unlimited(), RunState::kNoBudget);
    // Cancelled before the call, so the result does not depend on timing.
    run->cancel_flag()->cancel();
    const CurrentRunGuard installed(run);
    EXPECT_TRUE(builder.related_files(changed, candidates, root, &texts).empty());
    // Ties the empty answer to the cancellation: the run itself must have recorded that reason.
    EXPECT_TRUE(run->has_reason(LimitReason::Cancelled));
  }
}

}  // namespace
}  // namespace quorvel
