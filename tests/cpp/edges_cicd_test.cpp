/*
 * Follows CI configuration from path to edge: which paths count as CI files, which names their
 * commands and includes yield, and which files those names reach. Extraction is first checked on
 * plain strings. The builder is then run both over fragments, where it gives weighted edges in
 * both directions, and over candidate paths, where it gives a list of related files. Texts for the
 * second use come from disk or from an index passed by the caller.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "config_edges_test_support.h"
#include "edges/config_edges/cicd.h"
#include "edges/config_edges/cicd_internal.h"

using namespace quorvel;
using namespace quorvel::edges_test;
using quorvel::config_test::ConfigRepo;

namespace {

// Copying into an ordered set lets a row list its names in any order. It also hides repeats, so
// these cases say nothing about duplicates.
std::set<std::string> refs(std::string_view path, std::string_view text) {
  const auto r = extract_ci_references(path, text);
  return {r.begin(), r.end()};
}

}  // namespace

TEST(CiFiles, RecognitionByPath) {
  // Letter case is ignored, and the directory need not be named exactly .github: my.github.io
  // followed by workflows is accepted too.
  for (const char* p : {"web/.github/workflows/ci.yml", ".GitHub/Workflows/Build.YAML", "docs/my.github.io/workflows/a.yml",
                        ".gitlab-ci.yml", "gitlab-ci-templates.yml", "gitlab-ci.py", "Jenkinsfile", "deploy.jenkins",
                        "release.Jenkinsfile", ".circleci/config.yml", ".travis.yml", "azure-pipeline-release.yaml",
                        "tox.ini", "noxfile.py"})
    EXPECT_TRUE(is_ci_file(p)) << p;
  // The place alone is not enough, as the README in the workflows directory shows, nor is the name
  // config.yml without its CircleCI directory. The last two paths have no usable file name.
  for (const char* p : {".github/workflows/README.md", "Jenkinsfile.groovy", "config.yml", "ci/config.yaml", "/", "a/.."})
    EXPECT_FALSE(is_ci_file(p)) << p;
  EXPECT_TRUE(is_gitlab_ci_file("gitlab-ci.py"));
  EXPECT_TRUE(is_jenkinsfile("release.Jenkinsfile"));
}

TEST(CiReferences, CommandsPerSystem) {
  using Set = std::set<std::string>;
  struct Case {
    const char* path;
    const char* text;
    // Names as taken from the text, before any of them is matched to a file.
    Set refs;
  };
  const char* wf = ".github/workflows/ci.yml";
  const Case cases[] = {
      {wf, "steps:\n  - run: npm ci\n", {}},
      {wf, "steps:\n  - run: node scripts/release.js\n", {"scripts/release.js", "release.js"}},
      // The script is linked, not its argument nor only its directory.
      {wf, "    - run: ./scripts/deploy.sh prod\n", {"scripts/deploy.sh"}},
      {wf, "    - run: bash ./scripts/deploy.sh\n", {"scripts/deploy.sh"}},
      {wf, "    - run: ./gradlew test\n", {"gradlew"}},
      // A tool run by its path or after a dash takes its argument as well.
      {wf, "    - run: /usr/bin/python3 manage.py\n", {"manage.py", "python3"}},
      {wf, "    - run: .venv/bin/pytest tests\n", {"tests", "pytest"}},
      {wf, "    - run: npx ts-node scripts/gen.ts\n", {"scripts/gen.ts", "gen.ts"}},
      {wf, "    - run: go test ./...\n", {"..."}},
      {wf, "    - run: mypy --strict app\n", {}},
      {wf, "    - run: node 'tools/gen.js'\n", {"tools/gen.js", "gen.js"}},
      {wf, "    - run: pytest tests\n", {"tests"}},
      {wf, "    - run: |\n        make build\n        python3 tools/x.py\n", {"tools/x.py", "x.py"}},
      {".gitlab-ci.yml", "test:\n  script: make lint_all\n", {}},
      {".gitlab-ci.yml", "test:\n  script:\n    - make lint_all\n", {"lint_all"}},
      {".gitlab-ci.yml", "include:\n  - local: /ci/build.yml\n  - template: 'Jobs/x.yml' # c\n",
       {"/ci/build.yml", "Jobs/x.yml"}},
      {"Jenkinsfile", "sh \"make deploy_all\"\nsh('node bin/run.js')\nscript {\n  cargo fmtcheck\n}\n",
       {"deploy_all", "bin/run.js", "run.js", "fmtcheck"}},
      {"tox.ini", "[testenv]\ncommands = pytest tests/unit\n", {"tests/unit", "unit"}},
  };
  for (const Case& c : cases) EXPECT_EQ(refs(c.path, c.text), c.refs) << c.path << ": " << c.text;
}

TEST(CiEdges, WorkflowsReachScriptsIncludesAndTheNearestManifest) {
  // Some files exist only to stay unlinked: scripts/other.sh is named nowhere, and
  // prod/settings.txt would be reached if the argument "prod" of the deploy script were taken for
  // a directory.
  const ConfigRepo repo({
      {".github/workflows/ci.yml",
       "name: ci\non: push\njobs:\n  test:\n    steps:\n      - run: npm test\n      - run: ./scripts/deploy.sh prod\n"},
      {"web/.github/workflows/web.yml", "jobs:\n  b:\n    steps:\n      - run: pnpm build\n"},
      {".gitlab-ci.yml", "include:\n  - local: /ci/build.yml\n"},
      {"ci/build.yml", "stage: build\n"},
      {"scripts/deploy.sh", "echo deploy\n"},
      {"scripts/other.sh", "echo other\n"},
      {"prod/settings.txt", "x\n"},
      {"package.json", "{\"name\": \"root\"}\n"},
      {"web/package.json", "{\"name\": \"web\"}\n"},
  });
  const std::vector<std::string> rels = {".github/workflows/ci.yml", "web/.github/workflows/web.yml", ".gitlab-ci.yml",
                                         "ci/build.yml", "scripts/deploy.sh", "scripts/other.sh",
                                         "prod/settings.txt", "package.json", "web/package.json"};
  const EdgeMap edges = CICDEdgeBuilder().build(repo.fragments(rels), repo.root());
  const auto pairs = repo.file_pairs(edges);
  // Each backward edge has 0.35 of the forward weight. The manifest weight is written to its last
  // digit because the maps compare doubles exactly. The workflow under web links to
  // web/package.json and not to the one at the root, which is further up.
  const std::map<std::pair<std::string, std::string>, double> want = {
      {{".github/workflows/ci.yml", "scripts/deploy.sh"}, 0.6},
      {{"scripts/deploy.sh", ".github/workflows/ci.yml"}, 0.6 * 0.35},
      {{".github/workflows/ci.yml", "package.json"}, 0.44000000000000006},
      {{"package.json", ".github/workflows/ci.yml"}, 0.44000000000000006 * 0.35},
      {{"web/.github/workflows/web.yml", "web/package.json"}, 0.44000000000000006},
      {{"web/package.json", "web/.github/workflows/web.yml"}, 0.44000000000000006 * 0.35},
      {{".gitlab-ci.yml", "ci/build.yml"}, 0.6},
      {{"ci/build.yml", ".gitlab-ci.yml"}, 0.6 * 0.35},
  };
  // Comparing the whole map also proves that no other pair of files is linked.
  EXPECT_EQ(pairs, want);

  // Without a manifest on the way up there is no manifest edge; "npx" counts
  // in build.
  const std::vector<Fragment> npx = {frag("a/.github/workflows/x.yml", 1, 1, "run: npx tsc\n"),
                                     frag("b/package.json", 1, 1), frag("a/package.json", 2, 3)};
  // The search goes up from the workflow to a/, so b/package.json is never met. The backward
  // weight is 0.44 times 0.35, which is 0.154.
  expect_edges(CICDEdgeBuilder().build(npx, {}),
               {{{"a/.github/workflows/x.yml:1-1", "a/package.json:2-3"}, 0.44000000000000006},
                {{"a/package.json:2-3", "a/.github/workflows/x.yml:1-1"}, 0.154}},
               "npx");
  // The only manifest lies in a sibling directory, not above the workflow.
  const std::vector<Fragment> elsewhere = {frag("x/.github/workflows/x.yml", 1, 1, "run: yarn"),
                                           frag("y/package.json", 1, 1)};
  EXPECT_TRUE(CICDEdgeBuilder().build(elsewhere, {}).empty());

  // CI files are recognised below the root: a root inside ".circleci..."
  // or ".github/workflows..." directories makes no file there a CI file.
  for (const std::string root : {"/w/.circleci-orbs/repo", "/w/.github/workflows-lab/repo"}) {
    // Each root has its own trap: config.yml would pass below a directory starting with .circleci,
    // and steps.yml below .github/workflows. Both name tools/x.sh, which is present, so a file
    // wrongly taken for CI would produce an edge.
    const std::vector<Fragment> under = {frag(root + "/app/config.yml", 1, 1, "run: bash tools/x.sh\n"),
                                         frag(root + "/deploy/steps.yml", 1, 1, "run: bash tools/x.sh\n"),
                                         frag(root + "/tools/x.sh", 1, 1)};
    EXPECT_TRUE(CICDEdgeBuilder().build(under, root).empty()) << root;
    // These paths are not on disk, so the related-files check gets their texts through the index.
    FileTextIndex texts;
    for (const Fragment& f : under) texts.insert(f.path(), make_shared_str(f.content->view()));
    EXPECT_TRUE(CICDEdgeBuilder()
                    .related_files({{root + "/app/config.yml", root + "/deploy/steps.yml"}}, {{root + "/tools/x.sh"}},
                                   root, &texts)
                    .empty())
        << root;
  }

  // Related files: the scripts a changed workflow names and every
  // package.json; a changed non-CI file brings nothing.
  const auto candidates = repo.paths({"scripts/deploy.sh", "scripts/other.sh", "prod/settings.txt", "package.json",
                                      "web/package.json", "ci/build.yml"});
  // With no index the builder has to read the workflow from disk. The result keeps candidate
  // order, which puts the script before package.json.
  EXPECT_EQ(CICDEdgeBuilder().related_files(repo.paths({".github/workflows/ci.yml"}), candidates, repo.root(), nullptr),
            repo.paths({"scripts/deploy.sh", "package.json", "web/package.json"}));
  // The leading slash in the include means the repository root, so /ci/build.yml finds
  // ci/build.yml. This file runs no package manager, so no package.json comes along.
  EXPECT_EQ(CICDEdgeBuilder().related_files(repo.paths({".gitlab-ci.yml"}), candidates, repo.root(), nullptr),
            repo.paths({"ci/build.yml"}));
  EXPECT_TRUE(CICDEdgeBuilder().related_files(repo.paths({"scripts/other.sh"}), candidates, repo.root(), nullptr).empty());
  // "npx" alone adds no manifest reference here.
  FileTextIndex texts;
  // The indexed text takes the place of the file on disk. Had the disk copy been read, its npm
  // command and deploy script would have brought back three files.
  texts.insert(repo.path(".github/workflows/ci.yml"), make_shared_str("run: npx tsc\n"));
  EXPECT_TRUE(
      CICDEdgeBuilder().related_files(repo.paths({".github/workflows/ci.yml"}), candidates, repo.root(), &texts).empty());
}
