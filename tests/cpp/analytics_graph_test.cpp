// Project-graph analytics on graphs whose fragments and edges the test sets:
// quotient graphs, the export view, hotspots, the summary, coupling metrics,
// and the GraphML and mermaid texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "analytics/coupling.h"
#include "analytics/mermaid.h"
#include "analytics/mermaid_internal.h"
#include "edges_test_support.h"
#include "graph/edge_stage_internal.h"
#include "graph/export_view.h"
#include "graph/export_view_internal.h"
#include "graph/hotspots.h"
#include "graph/project_graph.h"
#include "graph/quotient.h"
#include "graph/quotient_internal.h"
#include "graph/summary.h"
#include "parsers/fragment_make.h"
#include "render/graph_json.h"
#include "render/graphml.h"
#include "render/graphml_internal.h"
#include "resource/cancel.h"
#include "resource/run_state.h"
#include "util/rounding.h"

using namespace quorvel;

namespace {

// Prefix of the fragment paths made here; its last part, "proj", is the name the export view is
// expected to show.
constexpr std::string_view kRoot = "/home/u/proj";

// Category defaults to semantic, so an edge names one where the test depends on a different
// category.
struct Edge {
  std::string from;  // "path:start-end", relative to kRoot
  std::string to;
  double weight;
  EdgeCategory category = EdgeCategory::Semantic;
};

FragmentId parse_id(const std::string& text) {
  const size_t colon = text.rfind(':');
  const size_t dash = text.find('-', colon);
  return FragmentId::make(std::string(kRoot) + "/" + text.substr(0, colon),
                          static_cast<uint32_t>(std::stoul(text.substr(colon + 1, dash - colon - 1))),
                          static_cast<uint32_t>(std::stoul(text.substr(dash + 1))));
}

// A fragment of kRoot/<id>, with an optional label and a token count.
Fragment node(const std::string& id, std::optional<std::string> label = std::nullopt, uint32_t tokens = 50) {
  const FragmentId fid = parse_id(id);
  Fragment f = make_fragment(fid.path, fid.start_line, fid.end_line, "x", FragmentKind::Function, std::move(label));
  f.token_count = tokens;
  return f;
}

// Builds a graph from given edges by numbering the nodes, translating each edge's two ids to node
// numbers and building the graph. Both ends of an edge must be among the fragments. The fragments
// are numbered before they are moved into the project, and index_fragments comes last, when graph
// and fragments are both in place.
ProjectGraph project(std::vector<Fragment> fragments, const std::vector<Edge>& edges) {
  ProjectGraph p;
  p.root_dir = std::string(kRoot);
  EdgeStageResult stage;
  number_nodes(fragments, stage.nodes, stage.node_index);
  for (const Edge& e : edges)
    stage.edges.push_back(
        {e.weight, stage.node_index.at(parse_id(e.from)), stage.node_index.at(parse_id(e.to)), e.category, false});
  p.graph = build_fragment_graph(std::move(stage));
  p.fragments = std::move(fragments);
  p.index_fragments();
  return p;
}

// An absent filter counts edges of all categories, whereas an empty CategorySet counts none; the
// two must not be confused.
QuotientGraph quotient(const ProjectGraph& p, QuotientLevel level, CategoryFilter filter = std::nullopt) {
  return build_quotient_graph(p.graph, p.fragments, level, p.root_text(), filter);
}

CategorySet only(std::initializer_list<EdgeCategory> categories) {
  // Value initialisation clears all flags; the enum's numeric value is the index of its flag.
  CategorySet set{};
  for (EdgeCategory c : categories) set[static_cast<size_t>(c)] = true;
  return set;
}

// Two files of src/, one at the root: a.py:1-5 -> a.py:6-9 (inside a file),
// a.py -> b.py (semantic and config), b.py -> a.py, setup.py -> b.py.
ProjectGraph small_project() {
  // The weights are sums of powers of two, so adding them up is exact. In later tests the first
  // edge stays inside src/a.py, and all but the last stay inside src/.
  return project({node("src/a.py:1-5", "parse"), node("src/a.py:6-9"), node("src/b.py:1-3", "helper"),
                  node("setup.py:1-2")},
                 {{"src/a.py:1-5", "src/a.py:6-9", 0.5},
                  {"src/a.py:1-5", "src/b.py:1-3", 0.75},
                  {"src/a.py:6-9", "src/b.py:1-3", 0.25, EdgeCategory::Config},
                  {"src/b.py:1-3", "src/a.py:1-5", 0.125},
                  {"setup.py:1-2", "src/b.py:1-3", 1.0, EdgeCategory::Structural}});
}

}  // namespace

// ---- Quotient graph ----

// The fragments' table filled under a live run finds every node's fragment;
// under a stopped run it is left unfilled and finds none.
TEST(ProjectFragmentTable, StoppedRunLeavesTheTableUnfilled) {
  for (const bool cancelled : {false, true}) {
    SCOPED_TRACE(cancelled ? "cancelled" : "live");
    // The repeated id makes three fragments but two nodes. project() has already filled the table
    // once, so the cancelled round also shows that a second call does not leave the earlier
    // entries behind.
    ProjectGraph p = project({node("a.py:1-2"), node("b.py:1-3"), node("a.py:1-2", "later")}, {});
    const RunPtr run = RunState::create(ResourceLimits::unlimited(), RunState::kNoBudget);
    if (cancelled) run->cancel_flag()->cancel();
    p.index_fragments(run.get());
    // The table has one slot per node even when the run was stopped; the slots are then empty,
    // which fragment_for reports as null.
    ASSERT_EQ(p.fragment_of_node.size(), 2u);
    for (const FragmentId& id : p.graph.nodes()) {
      const Fragment* f = p.fragment_for(id);
      if (cancelled) {
        EXPECT_EQ(f, nullptr);
        continue;
      }
      ASSERT_NE(f, nullptr);
      EXPECT_EQ(f->id, id);
    }
    if (!cancelled) {
      // Compares addresses, not contents: of two fragments with the same id, the later one (index
      // 2) is the node's fragment.
      EXPECT_EQ(p.fragment_for(parse_id("a.py:1-2")), &p.fragments[2]);
    }
  }
}

TEST(ProjectQuotient, FileLevelSumsEdgesBetweenAndInsideFiles) {
  const ProjectGraph p = small_project();
  const QuotientGraph q = quotient(p, QuotientLevel::File);
  ASSERT_EQ(q.groups.size(), 3u);
  const QuotientNode* a = q.find_group("src/a.py");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->label, "a.py");
  EXPECT_EQ(a->member_count, 2u);
  EXPECT_EQ(a->token_count, 100u);
  EXPECT_DOUBLE_EQ(a->internal_weight, 0.5);

  const QuotientEdge* ab = q.find_edge("src/a.py", "src/b.py");
  ASSERT_NE(ab, nullptr);
  // Two fragment edges merge into one group edge: 0.75 semantic plus 0.25 config gives 1.0, while
  // each category keeps its own count.
  EXPECT_DOUBLE_EQ(ab->weight, 1.0);
  EXPECT_EQ(ab->category_counts[static_cast<size_t>(EdgeCategory::Semantic)], 1u);
  EXPECT_EQ(ab->category_counts[static_cast<size_t>(EdgeCategory::Config)], 1u);
  // Edges both ways are two group edges.
  ASSERT_NE(q.find_edge("src/b.py", "src/a.py"), nullptr);
  // a.py to b.py, b.py to a.py and setup.py to b.py; the edge inside a.py is internal weight and
  // no group edge.
  EXPECT_EQ(q.edges.size(), 3u);
}

// A loaded project's fragments share their file's path object, one run of
// fragments per file, and a file may come back after another. Grouping them
// must equal grouping the same fragments with a path object each.
TEST(ProjectQuotient, SharedPathObjectsGroupLikeSeparateOnes) {
  // src/a.py comes back at index 4 after two other files, so grouping that merely compares
  // neighbouring path objects would split it.
  const std::vector<std::string> order = {"src/a.py:1-5", "src/a.py:6-9", "src/b/c.py:1-3", "setup.py:1-2",
                                          "src/a.py:10-12", "src/b/c.py:4-8", "src/b/c.py:9-9"};
  const std::vector<Edge> edges = {{"src/a.py:1-5", "src/a.py:6-9", 0.5},
                                   {"src/a.py:6-9", "src/b/c.py:1-3", 0.25, EdgeCategory::Config},
                                   {"src/a.py:10-12", "src/b/c.py:4-8", 0.75},
                                   {"src/b/c.py:9-9", "setup.py:1-2", 1.0, EdgeCategory::Structural},
                                   {"setup.py:1-2", "src/a.py:10-12", 0.125}};
  auto fragments = [&](bool shared) {
    std::map<std::string, SharedText> paths;
    std::vector<Fragment> out;
    for (const std::string& id : order) {
      // Token counts run 10, 11, 12 and so on by position, so a fragment put into the wrong group
      // changes that group's sum.
      Fragment f = node(id, id.substr(id.size() - 3), static_cast<uint32_t>(10 + out.size()));
      if (shared) {
        // try_emplace keeps the first path object stored for a file; later fragments of that file
        // have their id rebuilt around it, which makes them share one object.
        auto [it, fresh] = paths.try_emplace(std::string(f.path()), f.id.path);
        f.id = FragmentId(it->second, f.id.start_line, f.id.end_line);
      }
      out.push_back(std::move(f));
    }
    return out;
  };
  const ProjectGraph together = project(fragments(true), edges);
  const ProjectGraph apart = project(fragments(false), edges);
  // Checks that the sharing really took place; without it both projects would be alike and the
  // comparison below would prove nothing.
  ASSERT_EQ(together.fragments[0].id.path.get(), together.fragments[4].id.path.get());
  for (QuotientLevel level : {QuotientLevel::Fragment, QuotientLevel::File, QuotientLevel::Directory}) {
    const QuotientGraph a = quotient(together, level);
    const QuotientGraph b = quotient(apart, level);
    ASSERT_EQ(a.groups.size(), b.groups.size()) << quotient_level_text(level);
    // Equal sizes plus a counterpart for each entry of one side mean that both sides hold the same
    // groups; the edges are compared in the same way.
    for (const QuotientNode& g : b.groups) {
      const QuotientNode* same = a.find_group(*g.name);
      ASSERT_NE(same, nullptr) << *g.name;
      EXPECT_EQ(same->label, g.label) << *g.name;
      EXPECT_EQ(same->member_count, g.member_count) << *g.name;
      EXPECT_EQ(same->token_count, g.token_count) << *g.name;
      EXPECT_EQ(same->internal_weight, g.internal_weight) << *g.name;
    }
    ASSERT_EQ(a.edges.size(), b.edges.size()) << quotient_level_text(level);
    for (const QuotientEdge& e : b.edges) {
      const QuotientEdge* same = a.find_edge(*e.source, *e.target);
      ASSERT_NE(same, nullptr) << *e.source << " -> " << *e.target;
      EXPECT_EQ(same->weight, e.weight);
      EXPECT_EQ(same->category_counts, e.category_counts);
    }
  }
  // The file that comes back is one group of three members.
  const QuotientGraph files = quotient(together, QuotientLevel::File);
  ASSERT_NE(files.find_group("src/a.py"), nullptr);
  EXPECT_EQ(files.find_group("src/a.py")->member_count, 3u);
  // The members are at positions 0, 1 and 4, hence 10, 11 and 14 tokens.
  EXPECT_EQ(files.find_group("src/a.py")->token_count, 10u + 11u + 14u);
  EXPECT_EQ(quotient(together, QuotientLevel::Directory).find_group("src/b")->member_count, 3u);
}

TEST(ProjectQuotient, DirectoryAndFragmentLevelNamesAndLabels) {
  const ProjectGraph p = small_project();
  const QuotientGraph dirs = quotient(p, QuotientLevel::Directory);
  // A file directly under the root belongs to the directory group ".", here setup.py.
  ASSERT_NE(dirs.find_group("."), nullptr);
  EXPECT_EQ(dirs.find_group(".")->label, ".");
  ASSERT_NE(dirs.find_group("src"), nullptr);
  EXPECT_EQ(dirs.find_group("src")->label, "src");
  // Edges between a.py and b.py become internal at this level, since both files lie in src; the
  // edge from setup.py crosses groups and is left out.
  EXPECT_DOUBLE_EQ(dirs.find_group("src")->internal_weight, 0.5 + 0.75 + 0.25 + 0.125);

  const QuotientGraph frags = quotient(p, QuotientLevel::Fragment);
  EXPECT_EQ(frags.groups.size(), 4u);
  // None of the five edges links a fragment to itself, so all remain edges between groups and the
  // internal weights are zero.
  EXPECT_EQ(frags.edges.size(), 5u);
  ASSERT_NE(frags.find_group("src/a.py:1-5"), nullptr);
  // A labelled fragment shows its start line only, an unlabelled one its full range. The export
  // view differs: it puts the range after the label too.
  EXPECT_EQ(frags.find_group("src/a.py:1-5")->label, "parse (a.py:1)");
  EXPECT_EQ(frags.find_group("src/a.py:6-9")->label, "a.py:6-9");
  for (const QuotientNode& g : frags.groups) EXPECT_EQ(g.internal_weight, 0.0);
}

TEST(ProjectQuotient, CategoryFilterLimitsEdgesAndInternalWeights) {
  const ProjectGraph p = small_project();
  const QuotientGraph semantic = quotient(p, QuotientLevel::File, only({EdgeCategory::Semantic}));
  EXPECT_DOUBLE_EQ(semantic.find_group("src/a.py")->internal_weight, 0.5);
  // The config edge of 0.25 between the same two files is filtered out, so 0.75 remains of the
  // unfiltered 1.0.
  EXPECT_DOUBLE_EQ(semantic.find_edge("src/a.py", "src/b.py")->weight, 0.75);
  EXPECT_EQ(semantic.find_edge("setup.py", "src/b.py"), nullptr);

  const QuotientGraph none = quotient(p, QuotientLevel::File, CategorySet{});
  EXPECT_TRUE(none.edges.empty());
  // Groups and their member counts come from the fragments, so they survive a filter that rejects
  // all edges.
  EXPECT_EQ(none.groups.size(), 3u);
  EXPECT_EQ(none.find_group("src/a.py")->internal_weight, 0.0);
  EXPECT_EQ(none.find_group("src/a.py")->member_count, 2u);
}

TEST(ProjectQuotient, LaterDuplicateWinsAndUnrecordedCategoriesAreGeneric) {
  ProjectGraph p = project({node("a.py:1-2", "first", 10), node("b.py:1-1"), node("a.py:1-2", "second", 7)},
                           {{"a.py:1-2", "b.py:1-1", 0.5, EdgeCategory::Config}});
  EXPECT_EQ(p.fragment_count(), 3u);
  EXPECT_EQ(p.node_count(), 2u);
  // The id map, and so every view of the fragment, holds the later one.
  const GraphExportView v = build_graph_export_view(p, QuotientLevel::Fragment);
  ASSERT_EQ(v.nodes.size(), 2u);
  EXPECT_EQ(v.nodes[0].label, "second (a.py:1-2)");
  EXPECT_EQ(v.nodes[0].token_count, 7u);
  ASSERT_EQ(v.edges.size(), 1u);
  EXPECT_EQ(v.edges[0].source_symbol, "second");
  EXPECT_EQ(summarize_graph(p, 10, QuotientLevel::File).file_count, 2u);
  // Both are members of their group.
  const QuotientNode* a = quotient(p, QuotientLevel::File).find_group("a.py");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->member_count, 2u);
  EXPECT_EQ(a->token_count, 17u);

  // A weighted edge whose pair the graph records no category for.
  p.graph.edge_keys.clear();
  const QuotientGraph q = quotient(p, QuotientLevel::File);
  const QuotientEdge* e = q.find_edge("a.py", "b.py");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->category_counts[static_cast<size_t>(EdgeCategory::Generic)], 1u);
  EXPECT_EQ(e->category_counts[static_cast<size_t>(EdgeCategory::Config)], 0u);
}

TEST(ProjectQuotient, PathRules) {
  EXPECT_EQ(analytics_relative_path("/r/a/b.py", "/r"), "a/b.py");
  // "/r/a" is a textual prefix of "/r/ab.py" but not one of its directories, so the path is
  // returned unchanged.
  EXPECT_EQ(analytics_relative_path("/r/ab.py", "/r/a"), "/r/ab.py");
  EXPECT_EQ(analytics_relative_path("a/b.py", std::nullopt), "a/b.py");
  EXPECT_EQ(analytics_relative_path("a/b.py", ""), "a/b.py");
  EXPECT_EQ(parent_group_name("src/utils/x.py"), "src/utils");
  EXPECT_EQ(parent_group_name("setup.py"), ".");
  EXPECT_EQ(parent_group_name("/x.py"), "/");
  EXPECT_EQ(display_file_name("src/a.py"), "a.py");
  // ".." is no file name, so the whole path is shown instead.
  EXPECT_EQ(display_file_name("src/.."), "src/..");
  // The invalid byte becomes U+FFFD, whose UTF-8 form is EF BF BD.
  EXPECT_EQ(display_file_name("x/\xff.py"), "x/\xEF\xBF\xBD.py");
}

TEST(ProjectQuotient, DominantCategoryTiesGoToTheSmallestText) {
  CategoryCounts counts{};
  EXPECT_EQ(dominant_category(counts), std::nullopt);
  // At two each the tie goes to "config", which sorts before "semantic" as text; a third count
  // then lets the test category win on number alone, whatever its text.
  counts[static_cast<size_t>(EdgeCategory::Semantic)] = 2;
  counts[static_cast<size_t>(EdgeCategory::Config)] = 2;
  EXPECT_EQ(dominant_category(counts), EdgeCategory::Config);
  counts[static_cast<size_t>(EdgeCategory::TestEdge)] = 3;
  EXPECT_EQ(dominant_category(counts), EdgeCategory::TestEdge);
}

// ---- Export view ----

TEST(ProjectExportView, FragmentNodesAndEdges) {
  const ProjectGraph p = project({node("src/a.py:3-9"), node("src/a.py:10-20", "main"), node("src/a.py:9-12", ""),
                                  node("src/b.py:1-2", "t")},
                                 {{"src/a.py:9-12", "src/b.py:1-2", 0.00005},
                                  {"src/a.py:10-20", "src/b.py:1-2", 0.123456, EdgeCategory::Document}});
  const GraphExportView v = build_graph_export_view(p, QuotientLevel::Fragment);
  EXPECT_EQ(v.name, "proj");
  EXPECT_EQ(v.type, "project_graph");
  ASSERT_EQ(v.nodes.size(), 4u);
  // Nodes by path bytes, then start line: 3-9, 9-12, 10-20.
  EXPECT_EQ(v.nodes[0].id, "src/a.py:3-9");
  EXPECT_EQ(v.nodes[0].label, "a.py:3-9");
  EXPECT_EQ(v.nodes[0].lines, "3-9");
  EXPECT_EQ(v.nodes[0].kind, "function");
  EXPECT_EQ(v.nodes[0].symbol, "");
  EXPECT_EQ(v.nodes[1].id, "src/a.py:9-12");
  EXPECT_EQ(v.nodes[1].label, "a.py:9-12");  // an empty label counts as none
  EXPECT_EQ(v.nodes[2].label, "main (a.py:10-20)");
  EXPECT_EQ(v.nodes[2].symbol, "main");
  EXPECT_EQ(v.nodes[2].token_count, 50u);

  // Edges by their text key: 10-20 sorts before 9-12.
  ASSERT_EQ(v.edges.size(), 2u);
  // Text comparison puts "10-20" first because '1' sorts before '9', while the nodes above are
  // ordered by the start line as a number.
  EXPECT_EQ(v.edges[0].source, "src/a.py:10-20");
  EXPECT_EQ(v.edges[0].source_symbol, "main");
  EXPECT_EQ(v.edges[0].target_symbol, "t");
  EXPECT_EQ(v.edges[0].category, "document");
  // Weights are rounded to four places: 0.123456 becomes 0.1235, and 0.00005 below becomes 0.0001
  // instead of vanishing.
  EXPECT_EQ(v.edges[0].weight, 0.1235);
  EXPECT_EQ(v.edges[1].source, "src/a.py:9-12");
  EXPECT_EQ(v.edges[1].weight, 0.0001);
  EXPECT_EQ(v.node_count, 4u);
  EXPECT_EQ(v.edge_count, 2u);
}

// The fragment edges come in the byte order of their whole text keys "(" source
// ", " target ")", not by source then target: an id text that is a prefix of
// another is followed by ", " or ")", which may sort after what the longer
// text holds there. The oracle builds the keys and sorts them as texts.
TEST(ProjectExportView, FragmentEdgesFollowTheirWholeTextKeys) {
  // Several ids extend "q:1-2" with a byte that sorts before or after the "," or ")" which follows
  // the short id in a key: space and "!" sort before both, "." and "3" after both. One path even
  // contains ", " and a second full path, so its key agrees with that of the edge from m:1-2 to
  // n.py:1-1 up to the closing parenthesis.
  const std::vector<std::string> ids = {
      "q:1-2",       "q:1-2 a:3-4", "q:1-2!x:3-4", "q:1-2.b:3-4", "q:1-23",      "m:1-2",
      "m:1-2, " + std::string(kRoot) + "/n.py:1-1:5-6", "n.py:1-1",    "\xc3\xa9.py:1-2", "z.py:1-2"};
  std::vector<Fragment> fragments;
  for (const std::string& id : ids) fragments.push_back(node(id, "s" + id.substr(0, 1)));
  // Every ordered pair but one in ten, each with its own weight.
  std::vector<Edge> edges;
  // Weights rise by 0.001 per edge and so stay distinct after rounding to four places; a weight
  // attached to the wrong edge is noticed.
  for (size_t i = 0; i < ids.size(); ++i)
    for (size_t j = 0; j < ids.size(); ++j)
      if (i != j && (i * ids.size() + j) % 10 != 3)
        edges.push_back({ids[i], ids[j], 0.001 * static_cast<double>(edges.size() + 1)});
  const ProjectGraph p = project(std::move(fragments), edges);
  const GraphExportView v = build_graph_export_view(p, QuotientLevel::Fragment);

  // The root is put back in front of both ids because the order is that of the full paths, while
  // the view shows relative ones.
  auto key = [](const std::string& from, const std::string& to) {
    return "(" + std::string(kRoot) + "/" + from + ", " + std::string(kRoot) + "/" + to + ")";
  };
  std::vector<std::string> expected;
  std::map<std::string, double> weight_of;
  for (const Edge& e : edges) {
    expected.push_back(key(e.from, e.to));
    weight_of[key(e.from, e.to)] = e.weight;
  }
  std::stable_sort(expected.begin(), expected.end());
  ASSERT_EQ(v.edges.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    const ExportEdge& e = v.edges[i];
    const std::string made = key(e.source, e.target);
    ASSERT_EQ(made, expected[i]) << "edge " << i;
    EXPECT_EQ(e.weight, round_places(weight_of.at(made), 4)) << made;
    EXPECT_EQ(e.source_symbol, "s" + e.source.substr(0, 1));
    EXPECT_EQ(e.target_symbol, "s" + e.target.substr(0, 1));
  }
}

TEST(ProjectExportView, GroupLevels) {
  ProjectGraph p = small_project();
  // Together with the 50 tokens of the other fragment of src/a.py the sum no longer fits in 32
  // bits, so the exported count must stop at the maximum and not wrap round to a small number.
  p.fragments[0].token_count = std::numeric_limits<uint32_t>::max();
  const GraphExportView files = build_graph_export_view(p, QuotientLevel::File);
  ASSERT_EQ(files.nodes.size(), 3u);
  EXPECT_EQ(files.nodes[0].id, "setup.py");
  EXPECT_EQ(files.nodes[1].id, "src/a.py");
  EXPECT_EQ(files.nodes[1].kind, "file");
  // A group has no line range, so the field stays empty.
  EXPECT_EQ(files.nodes[1].lines, "");
  EXPECT_EQ(files.nodes[1].token_count, std::numeric_limits<uint32_t>::max());  // saturated
  ASSERT_EQ(files.edges.size(), 3u);
  EXPECT_EQ(files.edges[0].source, "setup.py");
  EXPECT_EQ(files.edges[0].category, "structural");
  EXPECT_EQ(files.edges[1].source, "src/a.py");
  EXPECT_EQ(files.edges[1].category, "config");  // one semantic, one config: the smaller text
  EXPECT_DOUBLE_EQ(files.edges[1].weight, 1.0);
  EXPECT_EQ(files.node_count, 3u);
  EXPECT_EQ(files.edge_count, 3u);
}

TEST(ProjectExportView, NamesAndEmptyGraphs) {
  EXPECT_EQ(export_view_name("/home/u/proj"), "proj");
  // "/" has no last part and the next path's last part is not valid UTF-8; both fall back to
  // "unknown".
  EXPECT_EQ(export_view_name("/"), "unknown");
  EXPECT_EQ(export_view_name("/x/\xff"), "unknown");
  EXPECT_EQ(relative_display_path("/r/a.py", "/r"), "a.py");
  EXPECT_EQ(relative_display_path("/s/a.py", "/r"), "/s/a.py");
  const ProjectGraph empty = project({}, {});
  for (QuotientLevel level : {QuotientLevel::Fragment, QuotientLevel::File, QuotientLevel::Directory}) {
    const GraphExportView v = build_graph_export_view(empty, level);
    EXPECT_TRUE(v.nodes.empty());
    EXPECT_TRUE(v.edges.empty());
    EXPECT_EQ(v.node_count, 0u);
    EXPECT_EQ(v.edge_count, 0u);
  }
}

// ---- Hotspots ----

TEST(ProjectHotspots, ScoresByDistinctTargetFiles) {
  // A -> B, A -> C (twice), B -> C; C links nowhere; inside-file edges ignored.
  const ProjectGraph p = project(
      {node("a.py:1-2"), node("a.py:3-4"), node("b.py:1-2"), node("c.py:1-2")},
      {{"a.py:1-2", "b.py:1-2", 0.1}, {"a.py:1-2", "c.py:1-2", 0.1}, {"a.py:3-4", "c.py:1-2", 0.1},
       {"a.py:1-2", "a.py:3-4", 0.1}, {"b.py:1-2", "c.py:1-2", 0.1, EdgeCategory::Config}});
  // The expected scores fit half of a file's out-degree divided by the largest one: a.py reaches
  // two files, 0.5 * 2 / 2 = 0.5; b.py reaches one, 0.5 * 1 / 2 = 0.25. The two edges from a.py to
  // c.py count as one target.
  const std::vector<Hotspot> all = compute_hotspots(p, 10, std::nullopt);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].path, "a.py");
  EXPECT_EQ(all[0].score, 0.5);
  EXPECT_EQ(all[0].out_degree, 2u);
  EXPECT_EQ(all[1].path, "b.py");
  EXPECT_EQ(all[1].score, 0.25);
  EXPECT_EQ(all[2].path, "c.py");
  EXPECT_EQ(all[2].score, 0.0);
  EXPECT_EQ(compute_hotspots(p, 1, std::nullopt).size(), 1u);
  EXPECT_TRUE(compute_hotspots(p, 0, std::nullopt).empty());
  // With no edge let through there is nothing to rank, so the list is empty rather than full of
  // zeros.
  EXPECT_TRUE(compute_hotspots(p, 10, CategorySet{}).empty());
  // Only config edges: b scores 0.5, a and c take part with 0.
  const std::vector<Hotspot> config = compute_hotspots(p, 10, only({EdgeCategory::Config}));
  ASSERT_EQ(config.size(), 3u);
  EXPECT_EQ(config[0].path, "b.py");
  // a.py has no config edge of its own but is still listed, and it precedes c.py because equal
  // scores are ordered by path.
  EXPECT_EQ(config[1].path, "a.py");
}

TEST(ProjectHotspots, RoundsAndOrdersTiesByPath) {
  const ProjectGraph p = project({node("b:1-1"), node("a/x/y:1-1"), node("a/x:1-1"), node("t1:1-1"), node("t2:1-1"),
                                  node("t3:1-1")},
                                 {{"t1:1-1", "t2:1-1", 1},
                                  {"t1:1-1", "t3:1-1", 1},
                                  {"t1:1-1", "b:1-1", 1},
                                  {"a/x:1-1", "t1:1-1", 1},
                                  {"a/x/y:1-1", "t1:1-1", 1},
                                  {"b:1-1", "t1:1-1", 1}});
  // t1 reaches three files and the next three reach one each, so they score 0.5 * 1 / 3, rounded
  // to 0.1667. Their tie is settled by path, with "a/x" before the longer "a/x/y", although the
  // fragments were given in another order.
  const std::vector<Hotspot> h = compute_hotspots(p, 10, std::nullopt);
  ASSERT_EQ(h.size(), 6u);
  EXPECT_EQ(h[0].path, "t1");
  EXPECT_EQ(h[1].path, "a/x");
  EXPECT_EQ(h[1].score, 0.1667);
  EXPECT_EQ(h[2].path, "a/x/y");
  EXPECT_EQ(h[3].path, "b");
}

// ---- Summary ----

TEST(ProjectSummary, FragmentLevel) {
  const ProjectGraph p = project({node("src/a/b.py:40-50"), node("src/c.py:1-2", "parse[12]"), node("src/d.py:1-2")},
                                 {{"src/a/b.py:40-50", "src/c.py:1-2", 1.0},
                                  {"src/d.py:1-2", "src/a/b.py:40-50", 1.0, EdgeCategory::Document}});
  const GraphSummary s = summarize_graph(p, 10, QuotientLevel::Fragment);
  EXPECT_EQ(s.node_count, 3u);
  EXPECT_EQ(s.edge_count, 2u);
  EXPECT_EQ(s.file_count, 3u);
  // Two edges out of the 3 * 2 ordered pairs that three nodes allow.
  EXPECT_EQ(s.density, 2.0 / 6.0);
  // src/d.py receives no edge and is therefore missing from the list, even though the limit of ten
  // leaves room for it.
  ASSERT_EQ(s.top_in_degree.size(), 2u);
  // Equal in-degrees by path: src/a/b.py before src/c.py.
  EXPECT_EQ(s.top_in_degree[0].label, "b.py:40");
  EXPECT_EQ(s.top_in_degree[1].label, "parse[12]");
  EXPECT_EQ(s.edge_type_counts.size(), 2u);
  EXPECT_TRUE(summarize_graph(p, 0, QuotientLevel::Fragment).top_in_degree.empty());
}

TEST(ProjectSummary, GroupLevelCountsOnlyEdgesBetweenGroups) {
  const ProjectGraph p = project(
      {node("a.py:1-1"), node("a.py:2-2"), node("b.py:1-1"), node("c.py:1-1"), node("c.py:2-2")},
      {{"a.py:1-1", "a.py:2-2", 1},
       {"a.py:1-1", "c.py:1-1", 1},
       {"a.py:2-2", "c.py:2-2", 1},
       {"b.py:1-1", "c.py:1-1", 1},
       {"b.py:1-1", "c.py:2-2", 1, EdgeCategory::Structural}});
  const GraphSummary s = summarize_graph(p, 10, QuotientLevel::File);
  EXPECT_EQ(s.node_count, 3u);
  // Counts pairs of groups, a.py to c.py and b.py to c.py. The in-degree and the category counts
  // below count the fragment edges behind them, hence 4 and 3 + 1; the edge inside a.py is in
  // neither.
  EXPECT_EQ(s.edge_count, 2u);
  EXPECT_EQ(s.file_count, 3u);
  ASSERT_EQ(s.top_in_degree.size(), 1u);
  EXPECT_EQ(s.top_in_degree[0].label, "c.py");
  EXPECT_EQ(s.top_in_degree[0].in_degree, 4u);
  EXPECT_EQ(s.edge_type_counts, (std::vector<std::pair<EdgeCategory, uint64_t>>{{EdgeCategory::Semantic, 3},
                                                                                {EdgeCategory::Structural, 1}}));
  const GraphSummary one = summarize_graph(project({node("a.py:1-1")}, {}), 10, QuotientLevel::Fragment);
  // A single node has no ordered pair, so the density is defined as zero instead of dividing by
  // zero.
  EXPECT_EQ(one.density, 0.0);
}

// ---- Coupling metrics ----

TEST(ProjectCoupling, SharesFansAndInstability) {
  // lib: internal 1.0, out 2.0 to src; lib/a has no edges; src receives only.
  const ProjectGraph p = project({node("lib/x.py:1-1"), node("lib/y.py:1-1"), node("lib/a/z.py:1-1"),
                                  node("src/m.py:1-1"), node("src/n.py:1-1")},
                                 {{"lib/x.py:1-1", "lib/y.py:1-1", 1.0},
                                  {"lib/x.py:1-1", "src/m.py:1-1", 1.5},
                                  {"lib/y.py:1-1", "src/n.py:1-1", 0.5}});
  const std::vector<ModuleMetrics> m = compute_coupling_metrics(p, QuotientLevel::Directory, std::nullopt);
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].name, "lib");
  // Internal weight is 1.0 and outgoing weight 1.5 + 0.5 = 2.0, so the shares are 1/3 and 2/3,
  // rounded to three places.
  EXPECT_EQ(m[0].cohesion, 0.333);
  EXPECT_EQ(m[0].coupling, 0.667);
  EXPECT_EQ(m[0].fan_out, 1u);  // two fragment edges into src count once
  EXPECT_EQ(m[0].fan_in, 0u);
  // Fan-out over all fans: 1 / (1 + 0) for lib and 0 / (1 + 0) for src. A module without edges,
  // such as lib/a, gets 0 for what would be 0 / 0.
  EXPECT_EQ(m[0].instability, 1.0);
  EXPECT_EQ(m[1].name, "lib/a");
  EXPECT_EQ(m[1].cohesion, 0.0);
  EXPECT_EQ(m[1].coupling, 0.0);
  EXPECT_EQ(m[1].instability, 0.0);
  EXPECT_EQ(m[2].name, "src");
  EXPECT_EQ(m[2].fan_in, 1u);
  EXPECT_EQ(m[2].instability, 0.0);
  EXPECT_EQ(m[2].cohesion, 0.0);
  // Incoming weight counts as coupling too: src has no internal or outgoing edge, yet its whole
  // weight crosses its border.
  EXPECT_EQ(m[2].coupling, 1.0);

  for (const ModuleMetrics& x : compute_coupling_metrics(p, QuotientLevel::Directory, CategorySet{})) {
    EXPECT_EQ(x.cohesion, 0.0);
    EXPECT_EQ(x.fan_in + x.fan_out, 0u);
  }
}

// ---- GraphML ----

TEST(ProjectGraphml, EscapesAndDropsWhatXmlCannotCarry) {
  EXPECT_EQ(xml_escape("a<b>&c"), "a&lt;b&gt;&amp;c");
  // A carriage return is written as a character reference because XML parsers turn a raw one into
  // a newline; newline and tab are kept as they are.
  EXPECT_EQ(xml_escape("\"q\" 'a'\r\n\t"), "&quot;q&quot; &apos;a&apos;&#xD;\n\t");
  // XML 1.0 forbids the control characters 01 and 1B and the code point U+FFFE (EF BF BE), so
  // these are dropped, while 7F is allowed and stays. The expected literal is split because "b"
  // would otherwise be read as another hex digit of the escape.
  EXPECT_EQ(xml_escape(std::string("a\x01\x1b\x7f", 4) + "b\xEF\xBF\xBE"), "a\x7f" "b");
  EXPECT_EQ(xml_escape("\xff"), "\xEF\xBF\xBD");
  EXPECT_EQ(graphml_number(1.0), "1");
  EXPECT_EQ(graphml_number(0.25), "0.25");
  // Small numbers are written in plain decimal notation, without an exponent.
  EXPECT_EQ(graphml_number(1e-7), "0.0000001");
}

TEST(ProjectGraphml, DocumentLayout) {
  GraphExportView view;
  view.name = "p&q";
  // The second field is the label, which must not reach the GraphML text; the search for "ignored"
  // at the end checks that.
  view.nodes.push_back({"a.py:1-2", "ignored", "a.py", "1-2", "function", "", 7});
  view.nodes.push_back({"b.py:1-2", "ignored", "b.py", "1-2", "class", "B<T>", 5000});
  view.edges.push_back({"a.py:1-2", "", "b.py:1-2", "", "semantic", 0.5});
  view.edges.push_back({"b.py:1-2", "", "a.py:1-2", "", "generic", 2.0});
  const std::string text = write_graphml(view);
  EXPECT_NE(text.find("  <graph id=\"p&amp;q\" edgedefault=\"directed\">\n"), std::string::npos);
  // The first node's symbol is empty, so its element is left out entirely; the second node shows
  // where it goes, between kind and tokens.
  EXPECT_NE(text.find("    <node id=\"a.py:1-2\">\n      <data key=\"d_path\">a.py</data>\n"
                      "      <data key=\"d_lines\">1-2</data>\n      <data key=\"d_kind\">function</data>\n"
                      "      <data key=\"d_tokens\">7</data>\n    </node>\n"),
            std::string::npos);
  EXPECT_NE(text.find("<data key=\"d_kind\">class</data>\n      <data key=\"d_symbol\">B&lt;T&gt;</data>\n"
                      "      <data key=\"d_tokens\">5000</data>"),
            std::string::npos);
  // Edge ids are numbered from zero in view order, so the second edge is e1.
  EXPECT_NE(text.find("    <edge id=\"e1\" source=\"b.py:1-2\" target=\"a.py:1-2\">\n"
                      "      <data key=\"d_weight\">2</data>\n      <data key=\"d_category\">generic</data>\n"
                      "    </edge>\n  </graph>\n</graphml>\n"),
            std::string::npos);
  EXPECT_EQ(text.find("ignored"), std::string::npos);

  const std::string empty = write_graphml(GraphExportView{});
  // An empty view still produces the complete frame of the document, fourteen lines long.
  EXPECT_EQ(std::count(empty.begin(), empty.end(), '\n'), 14);
}

TEST(ProjectGraphJson, NonFiniteWeightsAreNullAndEmptyListsStayOnTheirLine) {
  GraphExportView view;
  view.name = "p";
  // JSON has no notation for NaN, so the weight is written as null. The counts in the text stay 0
  // although one edge is listed: they come from the view's own fields, not from the length of its
  // lists.
  view.edges.push_back({"a", "", "b", "", "semantic", std::numeric_limits<double>::quiet_NaN()});
  EXPECT_EQ(write_graph_json(view),
            "{\n  \"name\": \"p\",\n  \"type\": \"project_graph\",\n  \"node_count\": 0,\n"
            "  \"edge_count\": 0,\n  \"nodes\": [],\n  \"edges\": [\n    {\n      \"source\": \"a\",\n"
            "      \"source_symbol\": \"\",\n      \"target\": \"b\",\n      \"target_symbol\": \"\",\n"
            "      \"weight\": null,\n      \"category\": \"semantic\"\n    }\n  ]\n}\n");
}

// ---- Mermaid ----

TEST(ProjectMermaid, WeightTexts) {
  // A whole number is printed without decimals, others with one. 0.25 is exact in binary and lies
  // halfway, and it goes to the even digit, 0.2.
  EXPECT_EQ(mermaid_weight_text(3.0), "3");
  EXPECT_EQ(mermaid_weight_text(2.5), "2.5");
  EXPECT_EQ(mermaid_weight_text(0.8999999999999999), "0.9");
  EXPECT_EQ(mermaid_weight_text(0.25), "0.2");
  EXPECT_EQ(mermaid_weight_text(2.97), "3.0");  // near a whole number is not one
}

TEST(ProjectMermaid, NodeTextsCannotBreakOutOfTheirBox) {
  QuotientNode node;
  node.name = make_shared_str("x");
  // "#" begins an entity code in mermaid, so it must be escaped itself; otherwise a label
  // containing such a code would be drawn as a different character.
  node.label = "a\"b#c[d]e";
  EXPECT_EQ(mermaid_node_text(node), "a#quot;b#35;c#91;d#93;e");
  // Line breaks and tabs become decimal codes, including the line separator U+2028, which is 8232
  // in decimal.
  node.label = "x\ny\r\tz\u2028";
  EXPECT_EQ(mermaid_node_text(node), "x#10;y#13;#9;z#8232;");
  // With an empty label the text comes from the name without its trailing slash; for "/" nothing
  // would be left, so it becomes "root".
  node.label = "";
  node.name = make_shared_str("src/");
  EXPECT_EQ(mermaid_node_text(node), "src");
  node.name = make_shared_str("/");
  EXPECT_EQ(mermaid_node_text(node), "root");
}

TEST(ProjectMermaid, DrawsTheStrongestGroupsAndTheirEdges) {
  // Files: a <-> b heavy, c -> a light, d alone with internal weight.
  const ProjectGraph p = project(
      {node("a.py:1-1"), node("b.py:1-1"), node("c.py:1-1"), node("d.py:1-1"), node("d.py:2-2")},
      {{"a.py:1-1", "b.py:1-1", 2.0}, {"b.py:1-1", "a.py:1-1", 2.0}, {"c.py:1-1", "a.py:1-1", 0.5},
       {"d.py:1-1", "d.py:2-2", 3.0}});
  const QuotientGraph q = quotient(p, QuotientLevel::File);
  // The order fits each group's total weight, internal weight included: a.py 2 + 2 + 0.5 = 4.5,
  // b.py 4, d.py 3, c.py 0.5. Node numbers follow that rank, so d.py is drawn before c.py although
  // it has no edge to another file.
  EXPECT_EQ(render_mermaid(q, 50),
            "graph LR\n"
            "    n0[\"a.py\"]\n"
            "    n1[\"b.py\"]\n"
            "    n2[\"d.py\"]\n"
            "    n3[\"c.py\"]\n"
            "    n0 -->|\"semantic: 2\"| n1\n"
            "    n1 -->|\"semantic: 2\"| n0\n"
            "    n3 -->|\"semantic: 0.5\"| n0\n");
  // With two groups kept, the edge from c.py disappears along with its source; an edge is drawn
  // here when both its ends are.
  EXPECT_EQ(render_mermaid(q, 2),
            "graph LR\n"
            "    n0[\"a.py\"]\n"
            "    n1[\"b.py\"]\n"
            "    n0 -->|\"semantic: 2\"| n1\n"
            "    n1 -->|\"semantic: 2\"| n0\n");
  // A limit of zero and an empty graph both leave the bare header line, which is still a valid
  // diagram.
  EXPECT_EQ(render_mermaid(q, 0), "graph LR\n");
  EXPECT_EQ(render_mermaid(QuotientGraph{}, 5), "graph LR\n");
}
