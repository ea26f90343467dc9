/*
 * Checks the parts that edge builders share: category names, the builder name derived from a type
 * name, the defaults of the builder interface, the weighted `EdgeMap` and the index of file texts.
 * The map is the centre. An offer is stored when its weight is positive and larger than the one
 * already held for that ordered pair, and the helpers that add edges are judged by what they leave
 * in the map. Inside, ids become numbers, so the later cases check that numbering, bulk assignment
 * and taking the entries out keep ids, numbers and weights in step.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>

#include <cmath>
#include <limits>

#include "edges/base.h"
#include "edges/base_internal.h"
#include "edges/weights.h"
#include "edges_test_support.h"

using namespace quorvel;
using edges_test::fid;

TEST(EdgesCategory, NamesRoundTripAndOtherTextsAreGeneric) {
  // The loop relies on category values being contiguous from 0 up to `kEdgeCategoryCount` - 1. A
  // category added within that range is covered without an edit here.
  for (int i = 0; i < kEdgeCategoryCount; ++i) {
    const auto c = static_cast<EdgeCategory>(i);
    EXPECT_EQ(edge_category_from_name(edge_category_text(c)), c) << edge_category_text(c);
  }
  EXPECT_EQ(edge_category_text(EdgeCategory::ConfigGeneric), "config_generic");
  EXPECT_EQ(edge_category_text(EdgeCategory::TestEdge), "test_edge");
  // Matching is exact: a capital or a blank at either end turns a known name into `Generic`, and
  // unknown or empty text gives `Generic` rather than an error. "test" falls there too, since the
  // stored text is "test_edge".
  const struct {
    const char* text;
    EdgeCategory want;
  } cases[] = {
      {"config_generic", EdgeCategory::ConfigGeneric},
      {"config", EdgeCategory::Config},
      {"Semantic", EdgeCategory::Generic},
      {" semantic", EdgeCategory::Generic},
      {"semantic ", EdgeCategory::Generic},
      {"", EdgeCategory::Generic},
      {"test", EdgeCategory::Generic},
  };
  for (const auto& c : cases) EXPECT_EQ(edge_category_from_name(c.text), c.want) << '"' << c.text << '"';
}

TEST(EdgesBuilderName, TypeNameRule) {
  // The namespace goes, then the "EdgeBuilder" ending even when it is doubled, and the rest is
  // lowercased without separators. An "EdgeBuilder" that is not at the end stays, so
  // "EdgeBuilderX" keeps its whole name.
  const struct {
    const char* type;
    const char* name;
  } cases[] = {
      {"JavaScriptEdgeBuilder", "javascript"},
      {"CICDEdgeBuilder", "cicd"},
      {"RLangEdgeBuilder", "rlang"},
      {"DocumentStructureEdgeBuilder", "documentstructure"},
      {"quorvel::TagsEdgeBuilder", "tags"},
      {"FooEdgeBuilderEdgeBuilder", "foo"},
      {"EdgeBuilderX", "edgebuilderx"},
  };
  for (const auto& c : cases) EXPECT_EQ(builder_name_from_type(c.type), c.name) << c.type;
}

TEST(EdgesBuilderInterface, DefaultsAreEmptyAndNeutral) {
  edges_test::FakeBuilder b("x", std::nullopt, false, [](std::span<const Fragment>) { return EdgeMap(); });
  // The input is one a real search would answer: b.py imports the changed a.py, and a.py is itself
  // a candidate. An empty result therefore shows that the default looks at none of it.
  const std::vector<std::string> changed = {"a.py"}, candidates = {"b.py", "a.py"};
  FileTextIndex texts;
  texts.insert("b.py", make_shared_str("import a"));
  EXPECT_TRUE(b.related_files(changed, candidates, std::string_view("/repo"), &texts).empty());
  EXPECT_FALSE(b.is_fallback());
  EXPECT_FALSE(b.category().has_value());
}

TEST(EdgesEdgeMap, OffersKeepTheLargerWeight) {
  EdgeMap m;
  const FragmentId a = fid("a.py", 1, 2), b = fid("b.py", 3, 4);
  EXPECT_FALSE(m.offer(a, b, 0.0));
  EXPECT_FALSE(m.offer(a, b, -1.0));
  // Comparisons with NaN are false, so a test of the form `w > old` turns it away, both here on an
  // absent pair and below on a stored one. The negated form `!(w <= old)` would let it in.
  EXPECT_FALSE(m.offer(a, b, std::nan("")));
  EXPECT_TRUE(m.empty());
  EXPECT_TRUE(m.offer(a, b, 0.4));
  // An equal weight returns false: the result tells whether the map changed, not whether the pair
  // is present.
  EXPECT_FALSE(m.offer(a, b, 0.4));
  EXPECT_FALSE(m.offer(a, b, std::nan("")));
  EXPECT_TRUE(m.offer(a, b, 0.5));
  EXPECT_EQ(m.weight(a, b), 0.5);
  EXPECT_FALSE(m.weight(b, a).has_value());
  // (a, b) and (b, a) are two entries.
  EXPECT_TRUE(m.offer(b, a, 0.1));
  EXPECT_EQ(m.size(), 2u);
}

// Many pairs, so the table grows through several sizes (and once through
// `reserve`), against a sorted map that keeps the larger weight.
TEST(EdgesEdgeMap, GrowingTableKeepsEveryPairsLargestWeight) {
  std::vector<FragmentId> ids;
  // Paths repeat across the 300 ids, seven directories in turn, but the numbers differ for each
  // `i`, so the ids are all distinct.
  for (int i = 0; i < 300; ++i) ids.push_back(fid("dir" + std::to_string(i % 7) + "/f.py", 1 + i, 2 + i));
  // The fixed seed makes a failure repeatable, and the index `k` printed with it identifies the
  // same offer on the next run.
  std::mt19937 rng(5);
  EdgeMap m;
  std::map<std::pair<int, int>, double> oracle;
  // 40000 draws over 300 x 300 = 90000 ordered pairs leave many new pairs and also repeat some, so
  // both insertion and replacement are exercised. The `reserve` halfway must keep what is already
  // stored.
  for (int k = 0; k < 40000; ++k) {
    if (k == 20000) m.reserve(70000);
    const int a = static_cast<int>(rng() % ids.size()), b = static_cast<int>(rng() % ids.size());
    // Weights run from -1.00 to 8.99 in steps of 0.01; a draw of 100 gives exactly 0.0, which has
    // to be refused on a new pair.
    const double w = static_cast<double>(rng() % 1000) / 100.0 - 1.0;  // some zero and negative
    const bool stored = m.offer(ids[a], ids[b], w);
    // The expectation comes from the oracle as it stood before this offer, so the oracle is
    // updated last.
    auto it = oracle.find({a, b});
    const bool expected = it == oracle.end() ? w > 0.0 : w > it->second;
    ASSERT_EQ(stored, expected) << k;
    if (expected) oracle[{a, b}] = w;
  }
  ASSERT_EQ(m.size(), oracle.size());
  for (const auto& [pair, w] : oracle) EXPECT_EQ(m.weight(ids[pair.first], ids[pair.second]), w);
  // Iteration must visit stored entries alone: an unused slot with weight 0, or an entry met
  // twice, would make this count differ from the oracle's size.
  size_t seen = 0;
  for (const auto& [pair, w] : m) seen += w > 0.0;
  EXPECT_EQ(seen, oracle.size());
}

TEST(EdgesEdgeMap, AddWithReverse) {
  EdgeMap m;
  const FragmentId a = fid("a.py", 1, 2), b = fid("b.py", 3, 4);
  add_edge_with_reverse(m, a, b, 0.8, 0.4);
  EXPECT_DOUBLE_EQ(*m.weight(a, b), 0.8);
  EXPECT_DOUBLE_EQ(*m.weight(b, a), 0.32);
  // The new reverse is 0.5 x 0.4 = 0.2, below the 0.32 already held, so neither direction changes.
  add_edge_with_reverse(m, a, b, 0.5, 0.4);
  EXPECT_DOUBLE_EQ(*m.weight(a, b), 0.8);
  EXPECT_DOUBLE_EQ(*m.weight(b, a), 0.32);
  // The reverse is offered even when the forward edge was not stored.
  add_edge_with_reverse(m, a, b, 0.5, 1.0);
  EXPECT_DOUBLE_EQ(*m.weight(b, a), 0.5);

  EdgeMap zero;
  add_edge_with_reverse(zero, a, b, 0.0, 0.4);
  // The forward 0.7 is stored, but its reverse is 0.7 x 0.0 = 0 and is refused. With nothing
  // stored by the call before, one entry results.
  add_edge_with_reverse(zero, a, b, 0.7, 0.0);
  EXPECT_EQ(zero.size(), 1u);
  add_edge_keep_max(zero, b, a, 0.2);
  EXPECT_EQ(zero.size(), 2u);

  EdgeMap kind;
  add_edge_of_kind(kind, a, b, "go_import");
  EXPECT_DOUBLE_EQ(*kind.weight(a, b), 0.7);
  EXPECT_DOUBLE_EQ(*kind.weight(b, a), 0.7 * 0.4);
  // An unknown kind throws instead of falling back to some default weight, so a misspelt kind
  // cannot pass unnoticed.
  EXPECT_THROW(add_edge_of_kind(kind, a, b, "go_imports"), std::logic_error);
}

// A map made under a node numbering keys the fragments' ids (the fragments'
// own members and copies alike) by node number and gives other ids numbers
// after the nodes; it stores and answers as a map without numbering does.
TEST(EdgesEdgeMap, NumbersIdsByTheCurrentNodeNumbering) {
  std::vector<Fragment> frags(3);
  frags[0].id = fid("b.py", 1, 2);
  frags[1].id = fid("a.py", 1, 9);
  frags[2].id = fid("a.py", 1, 9);  // the same id as frags[1]: one node
  // The position in `nodes` sets the number: a.py is 0 and b.py is 1, the reverse of their order
  // in `frags`.
  const std::vector<FragmentId> nodes = {fid("a.py", 1, 9), fid("b.py", 1, 2)};
  FragmentIdIndex index;
  for (uint32_t i = 0; i < nodes.size(); ++i) index.emplace(nodes[i], i);
  const NodeNumbering numbering(frags, nodes, index);
  const FragmentId outside = fid("c.py", 4, 5);

  EdgeMap plain;
  // The guard lives just for the lambda, yet the map goes on using the numbering that was current
  // when it was made. `numbering` must therefore outlive the map.
  EdgeMap numbered = [&] {
    const NodeNumberingGuard installed(&numbering);
    return EdgeMap();
  }();
  EXPECT_EQ(current_node_numbering(), nullptr);  // restored
  ASSERT_EQ(numbered.numbering(), &numbering);
  EXPECT_EQ(numbered.number_of(frags[0].id), 1u);
  EXPECT_EQ(numbered.number_of(frags[2].id), 0u);
  EXPECT_EQ(numbered.number_of(fid("b.py", 1, 2)), 1u);  // a copy, found by value
  // Asking for the number of an unknown id assigns one. With nodes 0 and 1 taken, `outside` gets 2
  // and is counted among the map's own ids.
  EXPECT_EQ(numbered.number_of(outside), 2u);
  EXPECT_EQ(numbered.own_id_count(), 1u);
  EXPECT_EQ(numbered.id_of(2), outside);

  for (EdgeMap* m : {&plain, &numbered}) {
    EXPECT_TRUE(m->offer(frags[0].id, frags[1].id, 0.5));
    EXPECT_FALSE(m->offer(fid("b.py", 1, 2), frags[2].id, 0.25));  // the same pair
    EXPECT_TRUE(m->offer(frags[1].id, outside, 0.75));
    EXPECT_EQ(m->weight(frags[0].id, frags[1].id), 0.5);
    EXPECT_EQ(m->weight(outside, frags[1].id), std::nullopt);
    EXPECT_EQ(m->weight(fid("d.py", 1, 1), frags[1].id), std::nullopt);
    std::map<std::pair<std::string, std::string>, double> seen;
    for (const auto& [pair, w] : *m)
      seen[{std::string(pair.source.path_str()), std::string(pair.target.path_str())}] = w;
    EXPECT_EQ(seen, (std::map<std::pair<std::string, std::string>, double>{{{"b.py", "a.py"}, 0.5},
                                                                           {{"a.py", "c.py"}, 0.75}}));
  }
  // Entries hold numbers in the order stored: b.py to a.py is (1, 0), and a.py to c.py ends at 2,
  // the number `outside` received above.
  ASSERT_EQ(numbered.entries().size(), 2u);
  EXPECT_EQ(numbered.entries()[0].source, 1u);
  EXPECT_EQ(numbered.entries()[0].target, 0u);
  EXPECT_EQ(numbered.entries()[1].target, 2u);
}

// Entries assigned in bulk are found, and later offers keep the larger
// weight against them.
TEST(EdgesEdgeMap, BulkAssignedEntriesAnswerLookupsAndOffers) {
  EdgeMap m;
  const FragmentId a = fid("a.py", 1, 2), b = fid("b.py", 3, 4);
  // Bulk entries carry numbers instead of ids, so both ids have to be numbered by this map first.
  const uint32_t na = m.number_of(a), nb = m.number_of(b);
  m.assign_distinct({{na, nb, 0.5}, {nb, na, 0.25}});
  EXPECT_EQ(m.size(), 2u);
  EXPECT_EQ(m.weight(a, b), 0.5);
  EXPECT_EQ(m.weight(b, a), 0.25);
  EXPECT_FALSE(m.offer(a, b, 0.4));
  EXPECT_TRUE(m.offer(b, a, 0.3));
  EXPECT_TRUE(m.offer(a, a, 0.1));
  EXPECT_EQ(m.size(), 3u);
  EXPECT_EQ(m.weight(b, a), 0.3);
}

// Taken entries come in the order they were stored; the map is left empty
// with its ids still numbered, and takes new offers afresh.
TEST(EdgesEdgeMap, TakenEntriesLeaveAnEmptyMapThatStillNumbers) {
  EdgeMap m;
  const FragmentId a = fid("a.py", 1, 2), b = fid("b.py", 3, 4);
  m.offer(b, a, 0.5);
  m.offer(a, b, 0.25);
  m.offer(b, a, 0.75);
  // The third offer raised the first entry in place, so b to a is still first, now with 0.75, and
  // there are two entries rather than three.
  const std::vector<EdgeMap::Entry> taken = m.take_entries();
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(m.id_of(taken[0].source), b);
  EXPECT_EQ(m.id_of(taken[0].target), a);
  EXPECT_EQ(taken[0].weight, 0.75);
  EXPECT_EQ(taken[1].weight, 0.25);
  EXPECT_TRUE(m.empty());
  EXPECT_FALSE(m.contains(b, a));
  // The number of `a` is unchanged after the take, which is what lets the taken entries still be
  // resolved through this map.
  const uint32_t na = m.number_of(a);
  EXPECT_EQ(na, taken[0].target);
  // 0.1 would lose to the earlier 0.75; it is accepted because the weights left with the entries.
  EXPECT_TRUE(m.offer(b, a, 0.1));
  EXPECT_EQ(m.size(), 1u);
  EXPECT_EQ(m.weight(b, a), 0.1);
}

TEST(EdgesFileTextIndex, LooksUpByComponents) {
  FileTextIndex texts;
  // Doubled slashes, "." parts and a trailing slash make no difference to a lookup. Letter case
  // does, and so does a leading slash, which keeps absolute and relative paths apart.
  texts.insert("src//app/./main.py", make_shared_str("x"));
  texts.insert("/abs/f.txt", make_shared_str("y"));
  ASSERT_NE(texts.find("src/app/main.py"), nullptr);
  EXPECT_EQ(**texts.find("src/app/main.py/"), "x");
  EXPECT_EQ(texts.find("src/app/Main.py"), nullptr);
  EXPECT_NE(texts.find("/abs//f.txt"), nullptr);
  EXPECT_EQ(texts.find("abs/f.txt"), nullptr);
}
