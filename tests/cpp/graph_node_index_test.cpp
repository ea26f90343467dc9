// The graph's flat node index against a node-based map filled alike: every
// id finds the number the map holds, absent ids find nothing, and copies and
// moves answer on their own storage.
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "graph/edge_stage.h"
#include "graph/fragment_graph.h"
#include "types/fragment.h"
#include "types/fragment_id_index.h"

namespace quorvel {
namespace {

FragmentId fid(const std::string& path, uint32_t start, uint32_t end) { return FragmentId::make(path, start, end); }

// Ids over a few paths and line ranges; every fifth id is given the hash of
// the one before it, so that probes walk past equal hashes of other ids.
std::vector<FragmentId> sample_ids(size_t count) {
  std::vector<FragmentId> ids;
  for (size_t i = 0; i < count; ++i) {
    ids.push_back(fid("d" + std::to_string(i % 37) + "/f" + std::to_string(i / 37) + ".py",
                      static_cast<uint32_t>(1 + i % 5), static_cast<uint32_t>(3 + i % 7)));
    if (i % 5 == 4) ids.back().hash = ids[i - 1].hash;
  }
  return ids;
}

// Each id of `ids` finds what `oracle` holds, by find, at and count.
void expect_same_lookups(const FragmentIdIndex& index, const std::unordered_map<FragmentId, uint32_t,
                         FragmentIdHash>& oracle, const std::vector<FragmentId>& ids) {
  ASSERT_EQ(index.size(), oracle.size());
  for (const FragmentId& id : ids) {
    auto want = oracle.find(id);
    auto got = index.find(id);
    if (want == oracle.end()) {
      EXPECT_EQ(got, index.end()) << id.path_str();
      EXPECT_EQ(index.count(id), 0u);
      EXPECT_THROW((void)index.at(id), std::out_of_range);
      continue;
    }
    ASSERT_NE(got, index.end()) << id.path_str();
    EXPECT_EQ(got->first, id);
    EXPECT_EQ(got->second, want->second);
    EXPECT_EQ(index.at(id), want->second);
    EXPECT_EQ(index.count(id), 1u);
  }
}

TEST(GraphNodeIndex, FindsWhatAMapFindsForEveryId) {
  // Sizes around the growth steps, and ids some of which were never added
  // (odd positions of a larger sample).
  for (const size_t added : {0u, 1u, 7u, 8u, 9u, 1000u, 5000u}) {
    const std::vector<FragmentId> ids = sample_ids(added * 2 + 3);
    FragmentIdIndex index;
    std::unordered_map<FragmentId, uint32_t, FragmentIdHash> oracle;
    // A reserved index and one that grows as it goes answer alike.
    FragmentIdIndex reserved;
    reserved.reserve(added);
    for (size_t i = 0; i < added; ++i) {
      const FragmentId& id = ids[2 * i];
      const auto number = static_cast<uint32_t>(1000 - i);
      const bool fresh = oracle.emplace(id, number).second;
      EXPECT_EQ(index.emplace(id, number).second, fresh);
      EXPECT_EQ(reserved.emplace(id, number).second, fresh);
    }
    expect_same_lookups(index, oracle, ids);
    expect_same_lookups(reserved, oracle, ids);
    EXPECT_EQ(index, reserved);
    EXPECT_EQ(index.empty(), added == 0);
  }
}

TEST(GraphNodeIndex, KeepsTheFirstNumberAndTheOrderOfAdding) {
  FragmentIdIndex index;
  const std::vector<FragmentId> ids = {fid("b.py", 1, 2), fid("a.py", 1, 2), fid("b.py", 3, 4)};
  for (uint32_t i = 0; i < ids.size(); ++i) EXPECT_TRUE(index.emplace(ids[i], i).second);
  const auto again = index.emplace(fid("a.py", 1, 2), 9);
  EXPECT_FALSE(again.second);
  EXPECT_EQ(again.first->second, 1u);
  std::vector<std::pair<FragmentId, uint32_t>> walked(index.begin(), index.end());
  ASSERT_EQ(walked.size(), 3u);
  for (uint32_t i = 0; i < ids.size(); ++i) EXPECT_EQ(walked[i], std::make_pair(ids[i], i));

  // Equality is of the contents, whatever the order of adding.
  FragmentIdIndex reordered;
  for (uint32_t i = ids.size(); i-- > 0;) reordered.emplace(ids[i], i);
  EXPECT_EQ(index, reordered);
  FragmentIdIndex renumbered = reordered;
  renumbered.clear();
  for (uint32_t i = 0; i < ids.size(); ++i) renumbered.emplace(ids[i], i == 2 ? 7 : i);
  EXPECT_FALSE(index == renumbered);
  // Writing through [] renumbers an id, and adds an absent one as 0.
  renumbered[ids[2]] = 2;
  EXPECT_EQ(index, renumbered);
  EXPECT_EQ(renumbered[fid("c.py", 1, 1)], 0u);
  EXPECT_EQ(renumbered.size(), 4u);
  renumbered.clear();
  EXPECT_TRUE(renumbered.empty());
  EXPECT_EQ(renumbered.find(ids[0]), renumbered.end());
}

TEST(GraphNodeIndex, CopiesAndMovesAnswerOnTheirOwn) {
  const std::vector<FragmentId> ids = sample_ids(3000);
  std::unordered_map<FragmentId, uint32_t, FragmentIdHash> oracle;
  FragmentIdIndex source;
  for (uint32_t i = 0; i < ids.size(); i += 2) {
    oracle.emplace(ids[i], i);
    source.emplace(ids[i], i);
  }
  FragmentIdIndex copy = source;
  FragmentIdIndex assigned;
  assigned.emplace(fid("other.py", 1, 1), 5);
  assigned = copy;
  FragmentIdIndex moved = std::move(source);
  // The source's storage is gone: what still answers holds its own.
  source = FragmentIdIndex();
  source.emplace(fid("later.py", 1, 1), 1);
  for (const FragmentIdIndex* index : {&copy, &assigned, &moved}) {
    expect_same_lookups(*index, oracle, ids);
    for (auto it = index->begin(); it != index->end(); ++it) EXPECT_EQ(index->find(it->first), it);
  }
}

// The flat set and score map (core sets, scores, changed-line masses)
// against node-based ones filled alike, in the same random order of adds
// and repeats: membership, values, and the order of adding as their walk.
TEST(GraphNodeIndex, FlatSetsAndScoreMapsAnswerAsNodeBasedOnes) {
  const std::vector<FragmentId> ids = sample_ids(4001);
  std::unordered_set<FragmentId, FragmentIdHash> set_oracle;
  std::unordered_map<FragmentId, double, FragmentIdHash> map_oracle;
  FlatFragmentIdSet set;
  FlatFragmentIdMap<double> scores;
  std::vector<FragmentId> first_adds;
  uint64_t x = 12345;
  for (size_t step = 0; step < 6000; ++step) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    const FragmentId& id = ids[(x >> 33) % 3000];  // ids past 3000 are never added
    const bool fresh = set_oracle.insert(id).second;
    EXPECT_EQ(set.insert(id).second, fresh);
    if (fresh) first_adds.push_back(id);
    const double value = static_cast<double>(step) / 7.0;
    switch (step % 3) {
      case 0:
        map_oracle.insert_or_assign(id, value);
        scores.insert_or_assign(id, value);
        break;
      case 1:
        map_oracle[id] += value;
        scores[id] += value;
        break;
      default:
        EXPECT_EQ(scores.emplace(id, value).second, map_oracle.emplace(id, value).second);
    }
  }
  ASSERT_EQ(set.size(), set_oracle.size());
  ASSERT_EQ(scores.size(), map_oracle.size());
  EXPECT_TRUE(std::equal(set.begin(), set.end(), first_adds.begin(), first_adds.end()));
  for (const FragmentId& id : ids) {
    EXPECT_EQ(set.contains(id), set_oracle.count(id) == 1);
    auto want = map_oracle.find(id);
    if (want == map_oracle.end()) {
      EXPECT_EQ(scores.find(id), scores.end());
      EXPECT_THROW((void)scores.at(id), std::out_of_range);
    } else {
      EXPECT_EQ(scores.at(id), want->second);
    }
  }
  // Equal whatever the order of adding; a changed value makes them differ.
  FlatFragmentIdSet reversed(first_adds.rbegin(), first_adds.rend());
  EXPECT_EQ(set, reversed);
  FlatFragmentIdMap<double> copy = scores;
  EXPECT_EQ(copy, scores);
  copy.begin()->second += 1.0;
  EXPECT_FALSE(copy == scores);
}

// The graph's node table holds the index that numbering made: a node's
// number is its position, through the graph and its adjacency alike, and a
// copied graph answers the same.
TEST(GraphNodeIndex, TheGraphFindsEachNodeAtItsPosition) {
  std::vector<Fragment> fs;
  for (int i = 200; i-- > 0;) {
    Fragment f;
    f.id = fid("m" + std::to_string(i % 13) + ".py", static_cast<uint32_t>(1 + i), static_cast<uint32_t>(1 + i));
    fs.push_back(f);
  }
  fs.push_back(fs.front());  // a repeated id is one node
  NumberedNodes numbered = number_fragment_nodes(fs);
  ASSERT_EQ(numbered.nodes.size(), 200u);
  EdgeStageResult stage;
  stage.nodes = std::move(numbered.nodes);
  stage.node_index = std::move(numbered.node_index);
  for (uint32_t i = 0; i + 1 < stage.nodes.size(); ++i) stage.edges.push_back({1.0, i, i + 1, EdgeCategory::Semantic, false});
  const FragmentGraph graph = build_fragment_graph(std::move(stage));
  const FragmentGraph copy = graph;
  ASSERT_TRUE(graph.adjacency);
  for (const FragmentGraph* g : {&graph, &copy}) {
    ASSERT_EQ(g->node_index().size(), g->nodes().size());
    for (uint32_t i = 0; i < g->nodes().size(); ++i) {
      EXPECT_EQ(g->node_index().at(g->nodes()[i]), i);
      EXPECT_EQ(g->adjacency->forward.node_index().at(g->nodes()[i]), i);
    }
    EXPECT_EQ(edge_weight_between(*g, g->nodes()[3], g->nodes()[4]), 1.0);
    EXPECT_FALSE(edge_weight_between(*g, g->nodes()[4], g->nodes()[3]));
  }
}

}  // namespace
}  // namespace quorvel
