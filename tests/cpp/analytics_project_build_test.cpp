// The project graph of a small repository against the same stages run one
// after another: numbering the nodes beside the token counts and building the
// vocabulary beside discovery must not change a fragment, a node or an edge;
// and a cancel landing at any ask of the build fails it.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analytics/project_build.h"
#include "discovery/file_discovery.h"
#include "edges/mod.h"
#include "fragmentation/driver.h"
#include "git/git_error.h"
#include "git_test_repo.h"
#include "graph/all_edges.h"
#include "graph/fragment_graph.h"
#include "parsers/token_count.h"
#include "resource/cancel.h"

using namespace quorvel;

namespace {

void write_small_project(git_testing::TestRepo& repo) {
  repo.write("pkg/__init__.py", "");
  repo.write("pkg/a.py",
             "from pkg.b import helper\n\n\nclass Thing:\n    def run(self):\n        return helper()\n");
  repo.write("pkg/b.py", "def helper():\n    return Other()\n\n\nclass Other:\n    pass\n");
  repo.write("tests/test_a.py", "from pkg.a import Thing\n\n\ndef test_run():\n    assert Thing().run()\n");
  repo.write("README.md", "# Project\n\nStart with `Thing` in pkg/a.py.\n");
  repo.write("config.yaml", "name: pkg\nentry: pkg/a.py\n");
  repo.commit("init");
}

}  // namespace

TEST(ProjectBuild, GraphIsTheStagesRunInTurn) {
  git_testing::TestRepo repo;
  write_small_project(repo);

  Result<ProjectGraph> built = build_project_graph(repo.root());
  ASSERT_TRUE(built);
  const std::string& root = built->root_dir;

  RunPtr run = RunState::create(ResourceLimits::unlimited(), RunState::kNoBudget);
  CurrentRunGuard installed(run);
  const std::vector<std::string> files = discover_files(root, {}, {}, run);
  FragmentIdSet seen;
  std::vector<Fragment> fragments =
      load_and_fragment_files(files, root, {}, seen, nullptr, false, *run, {}, 0, nullptr, SeenIds::ConsultOnly);
  for (Fragment& f : fragments) count_fragment_tokens(f);
  const FragmentGraph graph = build_fragment_graph(
      build_all_edges(fragments, std::string_view(root), skip_similarity_and_history_for(fragments.size()), run),
      AdjacencyRows::ForwardOnly);

  ASSERT_EQ(built->fragments.size(), fragments.size());
  for (size_t i = 0; i < fragments.size(); ++i) {
    EXPECT_EQ(built->fragments[i].id, fragments[i].id);
    EXPECT_EQ(built->fragments[i].token_count, fragments[i].token_count);
  }
  EXPECT_EQ(built->graph.nodes(), graph.nodes());
  EXPECT_EQ(built->node_count(), graph.nodes().size());
  ASSERT_FALSE(graph.edge_keys.empty());
  EXPECT_EQ(built->graph.edge_keys, graph.edge_keys);
  EXPECT_EQ(built->graph.adjacency->forward.offsets, graph.adjacency->forward.offsets);
  EXPECT_EQ(built->graph.adjacency->forward.targets, graph.adjacency->forward.targets);
  EXPECT_EQ(built->graph.adjacency->forward.weights, graph.adjacency->forward.weights);
  // Each node's fragment is the last one of its id (found by a scan).
  ASSERT_EQ(built->fragment_of_node.size(), graph.nodes().size());
  for (size_t n = 0; n < graph.nodes().size(); ++n) {
    size_t last = fragments.size();
    for (size_t i = 0; i < fragments.size(); ++i)
      if (fragments[i].id == graph.nodes()[n]) last = i;
    EXPECT_EQ(built->fragment_of_node[n], last);
    EXPECT_EQ(built->fragment_for(graph.nodes()[n]), &built->fragments[last]);
  }
}

// A cancel landing at any ask of the build, in any of its stages (listing,
// reading, token counts and node numbering, edges, the graph, the fragments'
// index), fails it as cancelled: no graph of part of the project comes back.
// The token cancels itself at its n-th ask, for each n up to the asks of a
// build it never stops; a build that asked fewer times (the stages' parallel
// passes split their work differently from run to run) is whole.
TEST(ProjectBuild, ACancelAtAnyAskFailsTheBuild) {
  git_testing::TestRepo repo;
  write_small_project(repo);
  Result<ProjectGraph> whole = build_project_graph(repo.root());
  ASSERT_TRUE(whole);

  auto counting = std::make_shared<CancelFlag>();
  counting->test_asks_left = UINT64_MAX;
  {
    CancelTokenScope scope(counting);
    ASSERT_TRUE(build_project_graph(repo.root()));
  }
  ASSERT_FALSE(counting->is_cancelled());
  const uint64_t asks = UINT64_MAX - counting->test_asks_left.load();
  ASSERT_GE(asks, 6u);  // one at least per stage

  uint64_t landed = 0;
  for (uint64_t n = 1; n <= asks; ++n) {
    auto token = std::make_shared<CancelFlag>();
    token->test_asks_left = n;
    std::optional<Result<ProjectGraph>> built;
    {
      CancelTokenScope scope(token);
      built.emplace(build_project_graph(repo.root()));
    }
    if (!token->is_cancelled()) {
      ASSERT_TRUE(*built) << n;
      EXPECT_EQ((*built)->graph.nodes(), whole->graph.nodes()) << n;
      EXPECT_EQ((*built)->graph.edge_keys, whole->graph.edge_keys) << n;
      EXPECT_EQ((*built)->fragment_of_node, whole->fragment_of_node) << n;
      continue;
    }
    ++landed;
    ASSERT_FALSE(*built) << "a cancel at ask " << n << " of " << asks << " returned a graph";
    const GitError* error = built->error().payload_as<GitError>();
    ASSERT_NE(error, nullptr) << n;
    EXPECT_EQ(error->kind(), GitError::Kind::Cancelled) << n;
  }
  EXPECT_GE(landed, asks - asks / 10);
}
