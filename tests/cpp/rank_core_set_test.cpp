// The core set of a change and the changed-line mass of its fragments.
#include "core/core_set.h"
#include "rank_test_support.h"
#include "scoring/graph_frame.h"

#include <algorithm>
#include <random>
#include <set>

namespace quorvel {
namespace {

using namespace rank_test;
using K = FragmentKind;

TEST(CoreSet, ChangedRangeOfDeletionsAndAdditions) {
  EXPECT_EQ(changed_range(hunk("a", 9, 0, 9, 3)), std::make_pair(9u, 9u));
  EXPECT_EQ(changed_range(hunk("a", 0, 0, 1, 2)), std::make_pair(1u, 1u));
  EXPECT_EQ(changed_range(hunk("a", 0, 0, 0, 0)), std::make_pair(0u, 0u));
  EXPECT_EQ(changed_range(hunk("a", 4, 3)), std::make_pair(4u, 6u));
}

TEST(CoreSet, ChoiceOfFragmentsPerHunk) {
  struct Case {
    const char* what;
    std::vector<Fragment> fragments;
    std::vector<DiffHunk> hunks;
    std::vector<std::string> core;
  };
  const std::vector<Case> cases = {
      {"file without fragments adds nothing", {frag("a.py", 1, 10)}, {hunk("b.py", 3, 1)}, {}},
      {"function beats a smaller chunk",
       {frag("a.py", 1, 10, K::Function), frag("a.py", 3, 7, K::Chunk)},
       {hunk("a.py", 4, 1)},
       {"a.py:1-10"}},
      {"smaller structural container wins",
       {frag("a.py", 1, 9), frag("a.py", 2, 7)},
       {hunk("a.py", 4, 1)},
       {"a.py:2-7"}},
      {"equal spans: smaller start line", {frag("a.py", 2, 7), frag("a.py", 1, 6)}, {hunk("a.py", 4, 1)}, {"a.py:1-6"}},
      {"gap between functions selects both neighbours",
       {frag("a.py", 1, 5), frag("a.py", 10, 20), frag("a.py", 30, 40)},
       {hunk("a.py", 7, 2)},
       {"a.py:1-5", "a.py:10-20"}},
      {"after the last fragment: only the last",
       {frag("a.py", 1, 5), frag("a.py", 10, 20)},
       {hunk("a.py", 30, 1)},
       {"a.py:10-20"}},
      {"overlapping two functions selects both",
       {frag("a.py", 1, 5), frag("a.py", 6, 10)},
       {hunk("a.py", 4, 4)},
       {"a.py:1-5", "a.py:6-10"}},
      {"pure deletion at line 0 marks line 1", {frag("a.py", 1, 3), frag("a.py", 4, 9)}, {hunk("a.py", 0, 0, 1, 3)}, {"a.py:1-3"}},
      {"class around a chosen method joins",
       {frag("a.py", 1, 20, K::Class), frag("a.py", 3, 8, K::Function)},
       {hunk("a.py", 4, 1)},
       {"a.py:1-20", "a.py:3-8"}},
      {"impl and enum around a method do not join",
       {frag("a.rs", 1, 20, K::Impl), frag("a.rs", 1, 21, K::Enum), frag("a.rs", 3, 8)},
       {hunk("a.rs", 4, 1)},
       {"a.rs:3-8"}},
      {"nested containers all join; none in other files",
       {frag("a.java", 1, 30, K::Class), frag("a.java", 2, 20, K::Interface), frag("a.java", 3, 8),
        frag("b.java", 1, 30, K::Class)},
       {hunk("a.java", 4, 1)},
       {"a.java:1-30", "a.java:2-20", "a.java:3-8"}},
      {"a file's fragments apart in the list still group",
       {frag("a.py", 1, 20, K::Class), frag("b.py", 1, 5), frag("a.py", 3, 8, K::Function), frag("b.py", 7, 9),
        frag("a.py", 10, 12)},
       {hunk("a.py", 4, 1), hunk("b.py", 8, 1)},
       {"a.py:1-20", "a.py:3-8", "b.py:7-9"}},
      {"a container that is also chosen is there once",
       {frag("a.py", 1, 20, K::Class), frag("a.py", 3, 8, K::Function)},
       {hunk("a.py", 4, 1), hunk("a.py", 15, 1)},
       {"a.py:1-20", "a.py:3-8"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(labels(compute_core_set(c.hunks, c.fragments)), c.core) << c.what;
}

// The first core fragment of each file, found without the whole set, is the
// one a scan of the fragments in order meets first among the whole set's,
// on random files of nested classes, functions and chunks in any order with
// several hunks.
TEST(CoreSet, FirstCoreFragmentOfEachFileMatchesTheWholeSet) {
  auto first_of_whole = [](const std::vector<DiffHunk>& hunks, const std::vector<Fragment>& fs) {
    const CoreSet core = compute_core_set(hunks, fs);
    CoreSet first;
    std::set<std::string> seen;
    for (const Fragment& f : fs)
      if (core.count(f.id) && seen.emplace(f.path()).second) first.insert(f.id);
    return first;
  };
  std::mt19937 rng(7);
  const K kinds[] = {K::Class, K::Interface, K::Function, K::Chunk, K::Struct, K::Impl};
  for (int round = 0; round < 300; ++round) {
    std::vector<Fragment> fs;
    std::vector<DiffHunk> hunks;
    for (const char* path : {"a.py", "b.java", "c.rs"}) {
      for (int k = rng() % 12; k > 0; --k) {
        const uint32_t start = 1 + rng() % 60, span = rng() % 30;
        fs.push_back(frag(path, start, start + span, kinds[rng() % std::size(kinds)]));
      }
      for (int k = rng() % 3; k > 0; --k) hunks.push_back(hunk(path, rng() % 90, rng() % 5, 1, rng() % 3));
    }
    std::shuffle(fs.begin(), fs.end(), rng);
    EXPECT_EQ(labels(first_core_fragments(hunks, fs)), labels(first_of_whole(hunks, fs))) << "round " << round;
  }
}

// A run stopped with more changed files than it can place keeps the first
// fragment of its first kStoppedRunFiles files only, whether it stopped
// before scoring (the first core fragments) or in its scorer (the one
// candidate per file): what it does after the stop stays within them.
TEST(CoreSet, AStoppedRunPlacesItsFirstFilesOnly) {
  std::vector<Fragment> fs;
  std::vector<DiffHunk> hunks;
  const size_t files = kStoppedRunFiles + 100;
  for (size_t j = 0; j < files; ++j) {
    const std::string path = "m" + std::to_string(100000 + j) + ".py";
    fs.push_back(frag(path, 1, 2));
    fs.push_back(frag(path, 4, 5));
    hunks.push_back(hunk(path, 1, 5));
  }
  const CoreSet first = first_core_fragments(hunks, fs);
  EXPECT_EQ(first.size(), kStoppedRunFiles);
  const CoreSet whole = compute_core_set(hunks, fs);
  // Made looking at a run: the same set while it goes on, none once it has
  // stopped (wherever the stop comes among the passes).
  EXPECT_EQ(compute_core_set_unless_stopped(hunks, fs, [] { return false; }), whole);
  for (const size_t stop_at : {1u, 2u, 3u, 4u}) {
    size_t asked = 0;
    EXPECT_EQ(compute_core_set_unless_stopped(hunks, fs, [&] { return ++asked >= stop_at; }), std::nullopt);
  }
  const ScorerOutcome out = stopped_run_outcome(fs, whole, ScoreMap());
  ASSERT_EQ(out.candidates.size(), kStoppedRunFiles);
  for (size_t j = 0; j < kStoppedRunFiles; ++j) {
    EXPECT_TRUE(first.count(fs[2 * j].id)) << j;
    EXPECT_EQ(out.candidates[j].id, fs[2 * j].id) << j;
  }

  // Seeds far apart: the files kept lie deep into the fragments, past many
  // of the scan's chunks, and each keeps its seeded fragment.
  std::vector<Fragment> sparse;
  CoreSet seeded;
  const size_t gap = 23;
  for (size_t j = 0; j < gap * (kStoppedRunFiles + 10); ++j) {
    const std::string path = "s" + std::to_string(1000000 + j) + ".py";
    sparse.push_back(frag(path, 1, 2));
    sparse.push_back(frag(path, 4, 5));
    if (j % gap == 0) seeded.insert(sparse.back().id);
  }
  const ScorerOutcome far = stopped_run_outcome(sparse, seeded, ScoreMap());
  ASSERT_EQ(far.candidates.size(), kStoppedRunFiles);
  for (size_t k = 0; k < kStoppedRunFiles; ++k) EXPECT_EQ(far.candidates[k].id, sparse[2 * gap * k + 1].id) << k;
}

TEST(CoreSet, ChangedLineMassWholeAndClipped) {
  // A 10-line hunk over 2 lines of a 3-line core function.
  const std::vector<Fragment> fs = {frag("a.py", 1, 3), frag("a.py", 20, 40, K::Class), frag("a.py", 22, 30),
                                    frag("b.py", 1, 5)};
  const std::vector<DiffHunk> hs = {hunk("a.py", 2, 10), hunk("a.py", 25, 2)};
  const CoreSet core = {fid("a.py", 1, 3), fid("a.py", 20, 40), fid("a.py", 22, 30), fid("b.py", 1, 5)};
  const auto whole = by_label(core_changed_line_mass(hs, core, fs, false));
  const auto clipped = by_label(core_changed_line_mass(hs, core, fs, true));
  // The hunk 2..11 overlaps 1-3 only; 25..26 overlaps the class and the method.
  EXPECT_EQ(whole, (std::map<std::string, double>{{"a.py:1-3", 10}, {"a.py:20-40", 2}, {"a.py:22-30", 2}}));
  EXPECT_EQ(clipped, (std::map<std::string, double>{{"a.py:1-3", 2}, {"a.py:20-40", 2}, {"a.py:22-30", 2}}));
}

TEST(CoreSet, NeighbourChosenFragmentsGetTheLargestHunkOfTheirFile) {
  const std::vector<Fragment> fs = {frag("a.py", 1, 5), frag("a.py", 10, 20), frag("b.py", 1, 3), frag("b.py", 8, 9)};
  const std::vector<DiffHunk> hs = {hunk("a.py", 2, 1), hunk("b.py", 5, 2), hunk("b.py", 6, 0, 6, 4)};
  const CoreSet core = compute_core_set(hs, fs);
  EXPECT_EQ(labels(core), (std::vector<std::string>{"a.py:1-5", "b.py:1-3", "b.py:8-9"}));
  EXPECT_EQ(by_label(core_changed_line_mass(hs, core, fs, true)),
            (std::map<std::string, double>{{"a.py:1-5", 1}, {"b.py:1-3", 2}, {"b.py:8-9", 2}}));
  // No core fragment overlaps any hunk: both maps stay empty.
  const std::vector<DiffHunk> gap = {hunk("b.py", 5, 2)};
  const CoreSet neighbours = compute_core_set(gap, fs);
  EXPECT_EQ(neighbours.size(), 2u);
  EXPECT_TRUE(core_changed_line_mass(gap, neighbours, fs, false).empty());
  EXPECT_TRUE(core_changed_line_mass(gap, neighbours, fs, true).empty());
}

}  // namespace
}  // namespace quorvel
