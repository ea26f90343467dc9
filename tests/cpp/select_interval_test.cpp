// The pieces of the interval selection on hand-made fragments: selected spans,
// the Boltzmann selection, the candidate order, the utility, excerpts and
// substitute upgrades.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>

#include "interval/boltzmann_internal.h"
#include "interval/utility_internal.h"
#include "parsers/fragment_make.h"
#include "select_test_support.h"
#include "interval/boltzmann.h"
#include "interval/candidate_order.h"
#include "interval/core_select.h"
#include "interval/score_index.h"
#include "interval/span_index.h"
#include "interval/substitutes.h"
#include "interval/utility.h"
#include "resource/settings.h"
#include "types/identifiers.h"
#include "util/text.h"

namespace quorvel {
namespace {

using select_test::make_fragment;

// Takes the fragment by value, so the caller's copy is untouched. Nothing but the text is
// replaced: token_count and the identifiers stay as make_fragment set them and need not agree with
// the new content.
Fragment with_content(Fragment f, std::string content) {
  f.content = make_shared_text(std::move(content));
  return f;
}

// Formats the fragments as "path:start-end" in vector order, so comparing with an expected list
// checks the order of selection as well as the membership.
std::vector<std::string> ids_of(const std::vector<Fragment>& fs) {
  std::vector<std::string> out;
  for (const Fragment& f : fs)
    out.push_back(std::string(f.path()) + ":" + std::to_string(f.start_line()) + "-" + std::to_string(f.end_line()));
  return out;
}

// ---- Selected spans ----

TEST(SelectSpanIndex, OverlapTestAgainstOneSpan) {
  SpanIndex spans;
  insert_fragment_span(spans, FragmentId::make("a.py", 10, 20));
  struct Case {
    uint32_t start, end;
    bool overlaps;
  };
  const Case cases[] = {
      {19, 25, true},   // crosses the span's end
      {20, 25, false},  // starts on the span's last line
      {21, 30, false},  // after it
      {10, 20, false},  // exactly the selected span
      {5, 10, true},    // ends on the span's first line
      {12, 14, true},   // inside
      {1, 30, true},    // around
  };
  for (const Case& c : cases)
    EXPECT_EQ(overlaps_selected_span(spans, FragmentId::make("a.py", c.start, c.end)), c.overlaps)
        << c.start << "-" << c.end;
  // Spans are kept per path: 1-100 would surround 10-20 if both were in the same file.
  EXPECT_FALSE(overlaps_selected_span(spans, FragmentId::make("b.py", 1, 100)));
}

TEST(SelectSpanIndex, InsertKeepsSortedDuplicatesAndRemoveTakesOne) {
  SpanIndex spans;
  // The first element names std::pair and so fixes the element type of the list; the bare braces
  // after it convert to that type. The spans go in out of order, with 5-9 twice.
  for (auto [s, e] : {std::pair{30u, 40u}, {5u, 9u}, {5u, 7u}, {5u, 9u}, {12u, 12u}})
    insert_fragment_span(spans, FragmentId::make("a.py", s, e));
  const auto& list = spans.spans.at("a.py");
  // Sorted by start, then by end, so 5-7 comes before both copies of 5-9. The duplicate is stored
  // rather than merged.
  const std::vector<std::pair<uint32_t, uint32_t>> want = {{5, 7}, {5, 9}, {5, 9}, {12, 12}, {30, 40}};
  EXPECT_EQ(list, want);
  // Removal takes out one of the two equal 5-9 entries, which leaves four of the five.
  EXPECT_TRUE(remove_fragment_span(spans, FragmentId::make("a.py", 5, 9)));
  EXPECT_EQ(spans.spans.at("a.py").size(), 4u);
  // Membership is not derived from the span list: one 5-9 entry is still listed, yet after a
  // single removal the id no longer counts as selected.
  EXPECT_FALSE(is_selected(spans, FragmentId::make("a.py", 5, 9)));
  // Removal needs both bounds to match. 6-9 lies inside the remaining 5-9 but was not inserted
  // itself, so the call reports false.
  EXPECT_FALSE(remove_fragment_span(spans, FragmentId::make("a.py", 6, 9)));
}

// A contained span may share one bound with the selected 10-20, as 10-15 and 12-20 do, but not
// both. One line outside is enough to fail: 9-12 starts a line early and 15-21 ends a line late.
TEST(SelectSpanIndex, ContainmentExcludesTheIdenticalSpan) {
  SpanIndex spans;
  insert_fragment_span(spans, FragmentId::make("a.py", 10, 20));
  EXPECT_TRUE(contained_in_selected_span(spans, FragmentId::make("a.py", 10, 15)));
  EXPECT_TRUE(contained_in_selected_span(spans, FragmentId::make("a.py", 12, 20)));
  EXPECT_FALSE(contained_in_selected_span(spans, FragmentId::make("a.py", 10, 20)));
  EXPECT_FALSE(contained_in_selected_span(spans, FragmentId::make("a.py", 9, 12)));
  EXPECT_FALSE(contained_in_selected_span(spans, FragmentId::make("a.py", 15, 21)));
}

TEST(SelectScoreIndex, FindsEveryScoreByIdText) {
  ScoreMap scores;
  // The 500 ids are spread over 37 paths, so many share a path and differ only in their lines. The
  // start line i is different for each id, so no entry overwrites another.
  for (uint32_t i = 1; i <= 500; ++i) scores[FragmentId::make("f" + std::to_string(i % 37) + ".py", i, i + 3)] = i;
  const ScoreIndex index(scores);
  EXPECT_EQ(index.size(), scores.size());
  for (const auto& [id, score] : scores) {
    // An id made anew (another path object with the same text) finds it too.
    EXPECT_EQ(index.find(FragmentId::make(id.path_str(), id.start_line, id.end_line)), score);
  }
  // A near miss: i = 1 stored f1.py:1-4, so path and start match and only the end line differs.
  EXPECT_EQ(index.find(FragmentId::make("f1.py", 1, 3)), std::nullopt);
  // For an id that is not in the table, score_of gives 0.0 where find gives nullopt. Use find when
  // an absent score must be told apart from a score of zero.
  EXPECT_EQ(index.score_of(FragmentId::make("nowhere.py", 1, 1)), 0.0);
  double sum = 0.0;
  index.for_each([&](const FragmentId&, double s) { sum += s; });
  // The scores are whole numbers adding up to 125250, which a double holds exactly, so the order
  // of the visits cannot change the sum and exact equality is sound.
  EXPECT_EQ(sum, 500.0 * 501.0 / 2.0);
  EXPECT_EQ(ScoreIndex(ScoreMap{}).find(FragmentId::make("a.py", 1, 1)), std::nullopt);
}

// ---- Boltzmann selection ----

TEST(SelectBoltzmann, CoreFirstSmallestFirstThenKeysAndPassOver) {
  // With a budget of 19 the core takes 0 + 3 + 6 = 9 tokens and leaves 10. b takes 8 and leaves 2,
  // c needs 5 and is passed over, and d takes the last 2. A fragment that does not fit therefore
  // does not end the selection.
  const std::vector<Fragment> fs = {
      make_fragment("a.py", 1, 5, 0),     // core, 0 tokens: always taken
      make_fragment("a.py", 10, 20, 6),   // core
      make_fragment("a.py", 30, 40, 3),   // core, taken before the 6-token one
      make_fragment("b.py", 1, 5, 8),     // key ~1.0
      make_fragment("c.py", 1, 5, 5),     // key ~0.9, does not fit after b
      make_fragment("d.py", 1, 5, 2),     // key ~0.8, fits
      make_fragment("e.py", 1, 5, 0),     // 0 tokens: never a candidate
      make_fragment("f.py", 1, 5, 1),     // score 0
      make_fragment("g.py", 1, 5, 1),     // negative score
      make_fragment("h.py", 1, 5, 1),     // no score
  };
  const CoreSet core = {fs[0].id, fs[1].id, fs[2].id};
  // fs[6] has the highest score, which shows that its 0 tokens keep it out and not its rank. fs[9]
  // is left out of the map on purpose, as the case without a score.
  const ScoreMap scores = {{fs[3].id, 1.0}, {fs[4].id, 0.9}, {fs[5].id, 0.8}, {fs[6].id, 5.0},
                           {fs[7].id, 0.0}, {fs[8].id, -1.0}};
  // The lambda of 1e-6 is small enough that the token counts hardly move the keys, so the order of
  // b, c and d follows their scores.
  const GreedyResult r = boltzmann_select(fs, core, scores, 19, 1e-6);
  EXPECT_EQ(ids_of(r.fragments),
            (std::vector<std::string>{"a.py:1-5", "a.py:30-40", "a.py:10-20", "b.py:1-5", "d.py:1-5"}));
  EXPECT_EQ(r.tokens_used, 19u);
  EXPECT_EQ(r.greedy_iters, 5u);
  EXPECT_EQ(r.stopping_certificate, 0.0);
  EXPECT_TRUE(r.substitute_ids.empty());
  // The function that reports only the token total must agree with the full selection for the same
  // arguments.
  EXPECT_EQ(boltzmann_tokens_used(fs, core, scores, 19, 1e-6), 19u);
}

TEST(SelectBoltzmann, OverlapsRepeatsAndEmptyInput) {
  const std::vector<Fragment> fs = {
      make_fragment("a.py", 1, 10, 1), make_fragment("a.py", 5, 15, 1),
      make_fragment("a.py", 1, 10, 1),  // the same id again: taken once
  };
  // fs[2] has the same id as fs[0], so the first entry scores both. 1-10 wins with 2.0, then 5-15
  // is refused for overlapping it and the repeat for being selected already. The budget of 100
  // plays no part in either refusal.
  const ScoreMap scores = {{fs[0].id, 2.0}, {fs[1].id, 1.0}};
  const GreedyResult r = boltzmann_select(fs, {}, scores, 100, 0.5);
  EXPECT_EQ(ids_of(r.fragments), std::vector<std::string>{"a.py:1-10"});
  EXPECT_EQ(r.tokens_used, 1u);

  const GreedyResult empty = boltzmann_select({}, {}, {}, 100, 0.5);
  EXPECT_TRUE(empty.fragments.empty());
  EXPECT_EQ(empty.tokens_used, 0u);
}

TEST(SelectBoltzmann, LargerLambdaSpendsNoMoreTokens) {
  std::vector<Fragment> fs;
  ScoreMap scores;
  for (uint32_t i = 0; i < 40; ++i) {
    // The product is taken before the remainder, so i = 11 gives 10 + 407 % 400 = 17. The sizes
    // run from 10 to 394 and add up to 7660, well over the budget of 2000, so not everything can
    // be taken even at the smallest lambda.
    fs.push_back(make_fragment("f" + std::to_string(i) + ".py", 1, 2, 10 + 37 * i % 400));
    scores[fs.back().id] = 1.0 + (i % 7) * 0.1;
  }
  // Starts at the largest value so that the first comparison holds for any result.
  uint32_t previous = UINT32_MAX;
  // The lambdas must stay in ascending order, because each result is compared with the one before
  // it.
  for (double lambda : {1e-6, 1e-4, 1e-3, 1e-2, 0.1, 1.0}) {
    const uint32_t used = boltzmann_tokens_used(fs, {}, scores, 2000, lambda);
    EXPECT_LE(used, previous) << lambda;
    EXPECT_LE(used, 2000u);
    previous = used;
  }
}

// ---- Candidate order and representatives ----

TEST(SelectCandidateOrder, TierDensityThenPosition) {
  const Fragment a = make_fragment("src/a.py", 10, 20, 4);
  const Fragment b = make_fragment("src/B.py", 1, 5, 10);
  // Mass divided by tokens gives 1.0 / 4 = 0.25 for a and 2.0 / 10 = 0.2 for b. A negative result
  // means that the first fragment goes first.
  const FlatFragmentIdMap<double> mass = {{a.id, 1.0}, {b.id, 2.0}};
  // Densities 0.25 against 0.2: a first, whatever the paths.
  EXPECT_LT(compare_candidates({nullptr, &mass}, a, 4, b, 10), 0);
  // No mass: position decides; "B" sorts before "a" (bytes, no case folding).
  EXPECT_GT(compare_candidates({nullptr, nullptr}, a, 4, b, 10), 0);
  // A tier-0 file precedes a tier-1 file whatever the density.
  const ChangedFileTiers tiers = {{"src/a.py", 1}};
  // src/B.py has no entry in the tiers and ranks as tier 0, so it goes before a although a is
  // denser.
  EXPECT_GT(compare_candidates({&tiers, &mass}, a, 4, b, 10), 0);
  // Prefix paths first, then start, then end; 0 tokens count as 1.
  const Fragment p = make_fragment("src/a", 50, 60, 0);
  EXPECT_LT(compare_candidates({nullptr, nullptr}, p, 0, a, 4), 0);
  const Fragment s1 = make_fragment("x.py", 3, 9, 1), s2 = make_fragment("x.py", 3, 12, 1),
                 s3 = make_fragment("x.py", 4, 5, 1);
  EXPECT_LT(compare_candidates({}, s1, 1, s2, 1), 0);
  EXPECT_LT(compare_candidates({}, s2, 1, s3, 1), 0);
  EXPECT_EQ(compare_candidates({}, s1, 1, s1, 1), 0);
  // With 0 tokens counted as 1, the density is 3.0. Fragment a is missing from this map and has no
  // mass to set against it.
  const FlatFragmentIdMap<double> zero_mass = {{p.id, 3.0}};
  EXPECT_LT(compare_candidates({nullptr, &zero_mass}, p, 0, a, 4), 0);  // 3 / max(0, 1)
}

TEST(SelectCandidateOrder, RepresentativeAtMostHalfTheSpanAndSmallerAlternative) {
  const Fragment f = make_fragment("a.py", 1, 10, 100);
  // 3-7 is five lines, exactly half of the ten lines of f, and is still accepted. 3-8 is six lines
  // and is refused.
  const Fragment half = make_fragment("a.py", 3, 7, 30, FragmentKind::Excerpt);
  const Fragment too_long = make_fragment("a.py", 3, 8, 30, FragmentKind::Excerpt);
  const Fragment sig = make_fragment("a.py", 1, 1, 30, FragmentKind::FunctionSignature);
  const Fragment big_sig = make_fragment("a.py", 1, 1, 100, FragmentKind::FunctionSignature);

  FragmentIdMap<Fragment> excerpts = {{f.id, half}};
  FragmentIdMap<Fragment> alternatives;
  Representation r = representative_of(f, alternatives, &excerpts);
  EXPECT_EQ(r.chosen->id, half.id);
  EXPECT_EQ(r.alternative, nullptr);

  excerpts = {{f.id, too_long}};
  alternatives = {{f.id, sig}};
  // The six-line excerpt is refused, so f stands for itself with 100 tokens, and the 30-token
  // signature is cheap enough to be offered beside it.
  r = representative_of(f, alternatives, &excerpts);
  EXPECT_EQ(r.chosen->id, f.id);
  // An ASSERT, because the next line dereferences the pointer.
  ASSERT_NE(r.alternative, nullptr);
  EXPECT_EQ(r.alternative->id, sig.id);

  // An alternative is compared with the representative's tokens, and one
  // with as many tokens as the chosen is not offered.
  excerpts = {{f.id, half}};
  // The excerpt now stands for f with 30 tokens. The signature also has 30, so it saves nothing
  // and is dropped, although it was offered against the 100 tokens of f.
  r = representative_of(f, alternatives, &excerpts);
  EXPECT_EQ(r.chosen->id, half.id);
  EXPECT_EQ(r.alternative, nullptr);
  alternatives = {{f.id, big_sig}};
  // The excerpt map is optional, and a null pointer is accepted. The signature's 100 tokens equal
  // those of f, so there is again no alternative.
  r = representative_of(f, alternatives, nullptr);
  EXPECT_EQ(r.alternative, nullptr);

  // A 9-line fragment takes a representative of up to 4 lines; 1 line never.
  const Fragment nine = make_fragment("b.py", 1, 9, 50);
  // Half of nine lines rounds down to 4: 2-6 has five lines and is refused, 2-5 has four and is
  // taken.
  FragmentIdMap<Fragment> ex9 = {{nine.id, make_fragment("b.py", 2, 6, 5, FragmentKind::Excerpt)}};
  EXPECT_EQ(representative_of(nine, {}, &ex9).chosen->id, nine.id);
  ex9 = {{nine.id, make_fragment("b.py", 2, 5, 5, FragmentKind::Excerpt)}};
  EXPECT_NE(representative_of(nine, {}, &ex9).chosen->id, nine.id);
  // Half of one line rounds down to 0, so no excerpt can be short enough, even one that costs 5
  // tokens instead of 50.
  const Fragment one = make_fragment("c.py", 4, 4, 50);
  FragmentIdMap<Fragment> ex1 = {{one.id, make_fragment("c.py", 4, 4, 5, FragmentKind::Excerpt)}};
  EXPECT_EQ(representative_of(one, {}, &ex1).chosen->id, one.id);
}

// ---- Utility ----

TEST(SelectUtility, ScoreCapFromNonCoreScores) {
  const FragmentId a = FragmentId::make("a.py", 1, 1), b = FragmentId::make("b.py", 1, 1),
                   c = FragmentId::make("c.py", 1, 1), core = FragmentId::make("core.py", 1, 1);
  // The core's 9.0 does not count and the other score is 0, which leaves nothing to measure; the
  // cap is then 1.0.
  EXPECT_EQ(new_selection_state({core}, {{core, 9.0}, {a, 0.0}}, 10, {}).utility.r_cap, 1.0);
  // A cap of 0.004 would be too small, so the configured minimum takes its place. The single score
  // of 0.5 on the next line is above the minimum and becomes the cap itself.
  EXPECT_EQ(new_selection_state({}, {{a, 0.004}}, 10, {}).utility.r_cap, selection_fractions().r_cap_min);
  EXPECT_EQ(new_selection_state({}, {{a, 0.5}}, 10, {}).utility.r_cap, 0.5);
  const double sigma = utility_settings().r_cap_sigma;
  // The scores 1, 2 and 3 centre on 2.0 with a spread of 1.0, which is the sample deviation
  // sqrt((1 + 0 + 1) / 2). The core's 50.0 would shift both figures if it were counted.
  EXPECT_DOUBLE_EQ(new_selection_state({core}, {{a, 1.0}, {b, 2.0}, {c, 3.0}, {core, 50.0}}, 10, {}).utility.r_cap,
                   2.0 + sigma * 1.0);
  const SelectionState s = new_selection_state({}, {}, 77, {});
  EXPECT_EQ(s.remaining, 77u);
  EXPECT_TRUE(s.selected.empty());
}

// The score table iterates in its hash order, which follows the paths: the
// same scores of a repository at another location give the same cap, to the
// bit (a sum in table order moved in its last bits, and the stopping figure
// with it).
TEST(SelectUtility, ScoreCapDoesNotDependOnTheRepositoryLocation) {
  auto cap_at = [](const std::string& root) {
    ScoreMap scores;
    for (int i = 0; i < 400; ++i) {
      // Fractions that a double cannot hold exactly, so that adding them in another order can show
      // in the last bits of the sum.
      const double score = 1.0 / (1.0 + 0.37 * i) + 1e-7 * ((i * 7919) % 101);
      scores.insert_or_assign(FragmentId::make(root + "/pkg/m" + std::to_string(i) + ".py", 1, 9), score);
    }
    return new_selection_state({}, scores, 100, {}).utility.r_cap;
  };
  const double first = cap_at("/tmp/a");
  // Bit patterns are compared instead of doubles with a tolerance, so a change in the last bit
  // fails the test.
  for (const char* root : {"/tmp/pytest-44/identity0/depot", "/srv/checkouts/x", "/r"})
    EXPECT_EQ(std::bit_cast<uint64_t>(cap_at(root)), std::bit_cast<uint64_t>(first)) << root;
}

TEST(SelectUtility, RelatednessRules) {
  const std::string here = "/r/src/a.py";
  const std::string there = "/r/src/b.py";
  // The labels are written with capitals while the needs are in lower case, so a label match
  // depends on LoweredLabel.
  const Fragment plain = make_fragment(here, 1, 9, 10, FragmentKind::Function, "Foo", {"foo", "bar"});
  const Fragment sig = make_fragment(here, 1, 1, 5, FragmentKind::FunctionSignature, "Foo", {"foo"});
  const Fragment test_file = make_fragment("/r/tests/t.py", 1, 9, 10, FragmentKind::Function, "check", {"foo"});
  const Fragment test_label = make_fragment(here, 1, 9, 10, FragmentKind::Function, "Test_Foo", {"foo"});
  const Text here_path(here), there_path(there);
  // A null path stands for a need that is not tied to a file.
  struct Case {
    const Fragment* f;
    const char* role;
    const char* name;
    const Text* path;
    double want;
  };
  // For a definition whose name is the label, the figure depends on where the need points: 1.0 in
  // the same file, 0.5 without a file, 0.3 in another file, and 0.7 for a signature without a
  // file. A name found only among the identifiers gives 0.3 for the test and background needs
  // here, but 0.8 for an impact need from another file.
  const Case cases[] = {
      {&plain, "impact", "foo", &here_path, 0.15},     // impact need in the fragment's file wins over the label
      {&sig, "definition", "foo", nullptr, 0.7},  // label match on a signature
      {&plain, "definition", "foo", &here_path, 1.0},  // label match, same file
      {&plain, "definition", "foo", nullptr, 0.5},
      {&plain, "definition", "foo", &there_path, 0.3},
      {&test_file, "test", "foo", nullptr, 0.6},  // named by a fragment of a test file
      {&test_label, "test", "foo", &there_path, 0.6},  // ... or by a test_ label
      {&plain, "test", "bar", nullptr, 0.3},
      {&plain, "test", "baz", nullptr, 0.0},
      {&plain, "impact", "bar", &there_path, 0.8},
      {&plain, "background", "bar", nullptr, 0.3},
      {&plain, "background", "baz", &here_path, 0.0},
  };
  for (const Case& c : cases) {
    const std::string name = c.name;
    EXPECT_DOUBLE_EQ(need_relatedness(*c.f, LoweredLabel(*c.f), NeedView{c.role, name, c.path, 1.0}), c.want)
        << c.role << " " << c.name;
  }
}

// Without needs, the fragment's own identifiers serve as needs, weighing 0.5 each in this case.
// foo is also the label and counts 0.5, bar is only mentioned and counts 0.3, so the gain is about
// 0.354 + 0.274 = 0.627, with one update for each name.
TEST(SelectUtility, IdentifierNeedsWhenTheChangeHasNone) {
  const std::vector<Need> none;
  const NeedList needs(none);
  const SelectionState s = new_selection_state({}, {}, 100, {});
  const Fragment f = make_fragment("a.py", 1, 5, 10, FragmentKind::Function, "Foo", {"foo", "bar"});
  const GainReport g = marginal_gain(f, needs, s.utility, 0.0);
  EXPECT_TRUE(g.matched);
  EXPECT_DOUBLE_EQ(g.gain, 0.5 * std::sqrt(0.5) + 0.5 * std::sqrt(0.3));
  EXPECT_EQ(g.relatedness_bonus_term, 0.0);
  EXPECT_EQ(g.structural_bonus_term, 0.0);
  EXPECT_EQ(g.updates.size(), 2u);
}

// A need contributes its weight times the root of its best coverage. The mention brings 2 x
// sqrt(0.3), about 1.095; the label match raises the total to 2 x sqrt(0.5), about 1.414, and so
// gains only 0.319.
TEST(SelectUtility, RepeatedCoverageGainsOnlyTheDifferenceOfRoots) {
  const std::vector<Need> list = {Need{"definition", "foo", nullptr, 2.0}};
  const NeedList needs(list);
  SelectionState s = new_selection_state({}, {}, 100, {});
  const Fragment named = make_fragment("a.py", 1, 5, 10, FragmentKind::Function, std::nullopt, {"foo"});
  const Fragment labelled = make_fragment("b.py", 1, 5, 10, FragmentKind::Function, "foo");
  // marginal_gain leaves the state as it is, so it can be asked about several candidates. Only
  // record_fragment_utility moves the coverage, and the later expectations depend on which
  // fragments were recorded before them.
  EXPECT_DOUBLE_EQ(marginal_gain(named, needs, s.utility, 0.0).gain, 2.0 * std::sqrt(0.3));
  record_fragment_utility(named, needs, s.utility, 0.0);
  EXPECT_DOUBLE_EQ(utility_value(s.utility), 2.0 * std::sqrt(0.3));
  EXPECT_DOUBLE_EQ(marginal_gain(labelled, needs, s.utility, 0.0).gain, 2.0 * (std::sqrt(0.5) - std::sqrt(0.3)));
  // The same fragment again reaches the coverage it already recorded, so the difference is exactly
  // 0 and can be compared without a tolerance.
  EXPECT_EQ(marginal_gain(named, needs, s.utility, 0.0).gain, 0.0);
  record_fragment_utility(labelled, needs, s.utility, 0.0);
  EXPECT_DOUBLE_EQ(utility_value(s.utility), 2.0 * std::sqrt(0.5));
  // The lower relatedness of a later fragment never lowers the coverage.
  record_fragment_utility(named, needs, s.utility, 0.0);
  EXPECT_DOUBLE_EQ(utility_value(s.utility), 2.0 * std::sqrt(0.5));
}

TEST(SelectUtility, ScoreTermsAndBonuses) {
  const std::vector<Need> list = {Need{"definition", "foo", nullptr, 1.0}, Need{"definition", "zed", nullptr, 1.0}};
  const NeedList needs(list);
  const SelectionState s = new_selection_state({}, {}, 100, {});  // r_cap 1.0
  const UtilityState& u = s.utility;
  const Fragment f = make_fragment("a.py", 1, 5, 10, FragmentKind::Function, std::nullopt, {"foo"});
  const double score = 0.5;
  const GainReport g = marginal_gain(f, needs, u, score);
  // The score enters as its share of the cap, here 0.5 / 1.0, scaled by eta. It is added to the
  // relatedness of 0.3 under the root. The need "zed" is not matched and adds nothing, whatever
  // the score.
  const double q = u.eta * 0.5;
  EXPECT_DOUBLE_EQ(g.gain, std::sqrt(0.3 + q));
  EXPECT_DOUBLE_EQ(g.structural_bonus_term, u.structural_bonus_weight * 0.5);
  // The last factor is the share of the needs still uncovered; it is 1.0 because nothing has been
  // recorded in s.
  EXPECT_DOUBLE_EQ(g.relatedness_bonus_term, relatedness_settings().relatedness_bonus * score * 1.0);
  // Below the minimum score the relatedness bonus is off.
  EXPECT_EQ(marginal_gain(f, needs, u, 0.01).relatedness_bonus_term, 0.0);
  // A fragment that matches nothing has no gain, no bonus and density 0.
  const Fragment other = make_fragment("a.py", 7, 9, 10, FragmentKind::Function, std::nullopt, {"qux"});
  // A high score alone earns nothing: without a matching need, even the 0.9 passed here brings
  // neither gain nor bonus.
  const GainReport none = marginal_gain(other, needs, u, 0.9);
  EXPECT_FALSE(none.matched);
  EXPECT_EQ(none.total_gain(), 0.0);
  EXPECT_EQ(candidate_density(other, needs, u, 0.9), 0.0);
  // 0 tokens: density 0 whatever the gain.
  Fragment empty = f;
  empty.token_count = 0;
  EXPECT_EQ(candidate_density(empty, needs, u, 0.9), 0.0);
  // Density is the total gain, bonuses included, divided by the 10 tokens. This state has no core
  // fragments, so no distance to changed directories reduces it.
  EXPECT_DOUBLE_EQ(candidate_density(f, needs, u, score), g.total_gain() / 10.0);
}

TEST(SelectUtility, RelatednessBonusFollowsTheCoverageOfEveryNeed) {
  // The weight of 2.0 on the repeated key matters for the gain but not for the bonus, which counts
  // needs: the divisor below is 4, not the sum of the weights.
  const std::vector<Need> list = {Need{"definition", "foo", nullptr, 1.0}, Need{"definition", "bar", nullptr, 1.0},
                                  Need{"test", "foo", nullptr, 1.0}, Need{"definition", "foo", nullptr, 2.0}};
  const NeedList needs(list);
  SelectionState s = new_selection_state({}, {}, 100, {});
  const double bonus = relatedness_settings().relatedness_bonus;
  const Fragment foo = make_fragment("a.py", 1, 5, 10, FragmentKind::Function, std::nullopt, {"foo"});
  const Fragment bar = make_fragment("b.py", 1, 5, 10, FragmentKind::Function, std::nullopt, {"bar"});
  const Fragment big_bar = make_fragment("c.py", 1, 5, 10, FragmentKind::Function, "bar", {"bar"});
  const double score = 0.5;
  const double q = s.utility.eta * 0.5;
  EXPECT_DOUBLE_EQ(marginal_gain(bar, needs, s.utility, score).relatedness_bonus_term, bonus * score);

  // foo covers three of the four needs (the repeated key twice): J = 3 x min(0.3 + q, 1).
  record_fragment_utility(foo, needs, s.utility, score);
  // If q were 0, j would be 0.9 and the bonus would shrink by the factor 1 - 0.9 / 4 = 0.775. The
  // coverage of one need stops at 1, so a large q cannot push the factor below 1 - 3 / 4.
  const double j = 3 * std::min(0.3 + q, 1.0);
  EXPECT_DOUBLE_EQ(marginal_gain(bar, needs, s.utility, score).relatedness_bonus_term,
                   bonus * score * std::max(1.0 - j / 4.0, 0.0));

  // A copy keeps its own coverage: recording into it leaves the original alone.
  UtilityState copy = s.utility;
  record_fragment_utility(big_bar, needs, copy, score);
  // big_bar covers the remaining need by its label, with 0.5 in place of 0.3. With q at 0, j_copy
  // would be 1.4 and the factor 0.65.
  const double j_copy = j + std::min(0.5 + q, 1.0);
  EXPECT_DOUBLE_EQ(
      marginal_gain(make_fragment("d.py", 1, 2, 5, FragmentKind::Function, "foo"), needs, copy, score)
          .relatedness_bonus_term,
      bonus * score * std::max(1.0 - j_copy / 4.0, 0.0));
  // Repeats the earlier expectation on the original state, which would fail if the copy shared its
  // coverage with it.
  EXPECT_DOUBLE_EQ(marginal_gain(bar, needs, s.utility, score).relatedness_bonus_term,
                   bonus * score * std::max(1.0 - j / 4.0, 0.0));
}

TEST(SelectUtility, ImpactNeedsWeighedByPathRole) {
  const auto here = make_shared_text("/r/a.py");
  const std::vector<Need> list = {Need{"impact", "foo", here, 1.0}};
  const NeedList needs(list);
  // Maps a path to a multiplier for impact needs. The multiplier is applied before the root:
  // sqrt(0.8 x 0.15) is about 0.346 for the docs file, against 0.894 for /r/b.py, which has no
  // entry and keeps the full 0.8.
  const auto roles = std::make_shared<const PathRoleWeights>(PathRoleWeights{{"/r/docs/x.py", 0.15}});
  const SelectionState s = new_selection_state({}, {}, 100, roles);
  const Fragment in_docs = make_fragment("/r/docs/x.py", 1, 5, 10, FragmentKind::Function, std::nullopt, {"foo"});
  const Fragment elsewhere = make_fragment("/r/b.py", 1, 5, 10, FragmentKind::Function, std::nullopt, {"foo"});
  EXPECT_DOUBLE_EQ(marginal_gain(in_docs, needs, s.utility, 0.0).gain, std::sqrt(0.8 * 0.15));
  EXPECT_DOUBLE_EQ(marginal_gain(elsewhere, needs, s.utility, 0.0).gain, std::sqrt(0.8));
}

TEST(SelectUtility, ProximityToTheChangedDirectories) {
  const std::vector<Need> list = {Need{"definition", "foo", nullptr, 1.0}};
  const NeedList needs(list);
  // The core fragment's directory, /r/src/a, is the point from which distances are measured.
  const SelectionState s = new_selection_state({FragmentId::make("/r/src/a/x.py", 1, 2)}, {}, 100, {});
  const double decay = s.utility.proximity_decay;
  auto density_at = [&](std::string_view path) {
    return candidate_density(make_fragment(path, 1, 5, 10, FragmentKind::Function, std::nullopt, {"foo"}), needs,
                             s.utility, 0.0);
  };
  // A mention counts 0.3 and the score is 0, so the undiscounted density is sqrt(0.3) over 10
  // tokens, about 0.055.
  const double base = std::sqrt(0.3) / 10.0;
  EXPECT_DOUBLE_EQ(density_at("/r/src/a/y.py"), base);
  // From /r/src/a to /r/src/b is one step up and one down, a distance of 2. The directory deep is
  // one step below, a distance of 1. The density is divided by 1 + distance x decay.
  EXPECT_DOUBLE_EQ(density_at("/r/src/b/z.py"), base / (1.0 + 2.0 * decay));
  EXPECT_DOUBLE_EQ(density_at("/r/src/a/deep/z.py"), base / (1.0 + decay));

  // With relative paths, b.py has no parent directory at all and src has one component, which
  // makes the distance 1.
  const SelectionState top = new_selection_state({FragmentId::make("src/a.py", 1, 2)}, {}, 100, {});
  EXPECT_DOUBLE_EQ(candidate_density(make_fragment("b.py", 1, 5, 10, FragmentKind::Function, std::nullopt, {"foo"}),
                                     needs, top.utility, 0.0),
                   base / (1.0 + decay));
}

// The last component is dropped and the root counts as a component of its own; doubled and
// trailing slashes add nothing. An empty list means a name without a directory, while nullopt
// means that there was no name to drop.
TEST(SelectUtility, ParentComponents) {
  EXPECT_EQ(parent_components("/r/src//a.py/"), (std::vector<std::string_view>{"/", "r", "src"}));
  EXPECT_EQ(parent_components("a.py"), std::vector<std::string_view>{});
  EXPECT_EQ(parent_components("/a.py"), std::vector<std::string_view>{"/"});
  EXPECT_EQ(parent_components("/"), std::nullopt);
  EXPECT_EQ(parent_components(""), std::nullopt);
}

// ---- Excerpts ----

TEST(SelectExcerpt, LeadingLinesWithinTheLimitAndTheElisionLine) {
  // Each line "x" is one token, two with its separator.
  std::string text;
  for (int i = 0; i < 40; ++i) text += "x\n";
  const Fragment f = with_content(make_fragment("a.py", 100, 139, 500, FragmentKind::Function, "big"), text);
  // At two tokens a line, the limit of 24 admits 12 lines: 100 to 111, with 28 of the 40 left
  // over. The elision line is not charged to the limit, since the 12 lines use it up.
  const std::optional<Fragment> e = build_excerpt(f, 24);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, FragmentKind::Excerpt);
  EXPECT_EQ(e->start_line(), 100u);
  EXPECT_EQ(e->end_line(), 111u);
  EXPECT_EQ(e->label, std::optional<std::string>("big"));
  std::string want;
  for (int i = 0; i < 12; ++i) want += i ? "\nx" : "x";
  want += "\n\u2026 [28 more lines of this change]";
  EXPECT_EQ(*e->content, want);
  // The count is taken from the finished text, elision line included, and not from the 500 tokens
  // given to the source fragment.
  EXPECT_EQ(e->token_count, safe_token_count(want));
  // "x" is shorter than 3 bytes; the elision line's words count.
  EXPECT_EQ(e->identifiers->members(), (IdentifierSet{"more", "lines", "this", "change"}));
}

// A first line of megabytes is counted only up to the cap: past it there is
// no excerpt; within it (and without a cap) the excerpt is the same.
TEST(SelectExcerpt, ALongFirstLineIsCountedUpToTheCap) {
  std::string line = "x = [";
  while (line.size() < 2'000'000) line += "[[1, [2, 3]], [4, [5, [6, 7]]], 'ab'], ";
  const Fragment wide = with_content(make_fragment("data.py", 1, 3, 0), line + "]\nsecond\nthird\n");
  EXPECT_FALSE(build_excerpt(wide, 100, 1000));
  // The limit of 100 does not stop the first line from being taken; without a cap its huge count
  // is accepted.
  const std::optional<Fragment> whole = build_excerpt(wide, 100);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->end_line(), 1u);
  EXPECT_EQ(whole->token_count, safe_token_count(*whole->content));
  // The cap is inclusive and covers the whole excerpt: its exact token count passes, and one less
  // gives no excerpt.
  const std::optional<Fragment> within = build_excerpt(wide, 100, whole->token_count);
  ASSERT_TRUE(within);
  EXPECT_EQ(*within->content, *whole->content);
  EXPECT_EQ(within->token_count, whole->token_count);
  EXPECT_FALSE(build_excerpt(wide, 100, whole->token_count - 1));

  // Short lines: the cap only decides whether the excerpt is kept.
  std::string text;
  for (int i = 0; i < 40; ++i) text += "x\n";
  const Fragment f = with_content(make_fragment("a.py", 100, 139, 500), text);
  const std::optional<Fragment> e = build_excerpt(f, 24);
  ASSERT_TRUE(e);
  const std::optional<Fragment> capped = build_excerpt(f, 24, e->token_count);
  ASSERT_TRUE(capped);
  EXPECT_EQ(*capped->content, *e->content);
  // One token short of the count yields nothing instead of an excerpt with fewer lines: the limit
  // sets the length, the cap accepts or refuses the result.
  EXPECT_FALSE(build_excerpt(f, 24, e->token_count - 1));
}

TEST(SelectExcerpt, LineRulesAndEdgeCases) {
  // The first line is always taken, whatever its size.
  const Fragment wide = with_content(make_fragment("a.py", 5, 7, 0), "alpha beta gamma delta\nsecond\nthird");
  std::optional<Fragment> e = build_excerpt(wide, 0);
  ASSERT_TRUE(e);
  EXPECT_EQ(*e->content, "alpha beta gamma delta\n\u2026 [2 more lines of this change]");
  EXPECT_EQ(e->end_line(), 5u);
  EXPECT_TRUE(e->identifiers->count("alpha"));

  // Every line fits: no elision; CRLF endings and a final newline are gone.
  const Fragment small = with_content(make_fragment("a.py", 3, 4, 0), "one\r\ntwo\n");
  e = build_excerpt(small, 1000);
  ASSERT_TRUE(e);
  EXPECT_EQ(*e->content, "one\ntwo");
  EXPECT_EQ(e->end_line(), 4u);

  // Empty content has no first line to take, so there is no excerpt. A lone newline is one empty
  // line and does give an excerpt, whose content is empty; callers must test the optional and not
  // the text.
  EXPECT_FALSE(build_excerpt(with_content(make_fragment("a.py", 1, 1, 0), ""), 100));
  e = build_excerpt(with_content(make_fragment("a.py", 1, 1, 0), "\n"), 100);
  ASSERT_TRUE(e);
  EXPECT_EQ(*e->content, "");
}

}  // namespace
}  // namespace quorvel
