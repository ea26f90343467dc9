// The passes of the interval selection on hand-made states: the core pass
// with its substitute upgrades, the fill pass and the whole interval
// selection with its alternatives.
#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <optional>
#include <string>

#include "interval/core_select_internal.h"
#include "parsers/fragment_make.h"
#include "select_test_support.h"
#include "core_test_env.h"
#include "interval/core_select.h"
#include "interval/fill_pass.h"
#include "interval/select_intervals.h"
#include "interval/substitutes.h"
#include "interval/utility.h"

namespace quorvel {
namespace {

using testing_env::ScopedEnv;

using select_test::make_fragment;

// Prints path and line span but not the kind, so an excerpt and a function over the same lines
// look alike here. Tests that care which one was taken also check the kind, the id or
// substitute_ids.
std::string text_of(const Fragment& f) {
  return std::string(f.path()) + ":" + std::to_string(f.start_line()) + "-" + std::to_string(f.end_line());
}
std::vector<std::string> ids_of(const std::vector<Fragment>& fs) {
  std::vector<std::string> out;
  for (const Fragment& f : fs) out.push_back(text_of(f));
  return out;
}
using Names = std::vector<std::string>;

std::string lines_of(const char* line, int n) {
  std::string out;
  // The parentheses make both appends go to the same string, so each of the n lines ends in a
  // newline, the last one included. Zero lines give an empty string.
  for (int i = 0; i < n; ++i) (out += line) += '\n';
  return out;
}

// The inputs of a core pass, owned in one place.
struct CoreCase {
  std::vector<Fragment> core;
  ScoreMap scores;
  std::vector<Need> need_list;
  FragmentIdMap<Fragment> alternatives;
  FragmentIdMap<Fragment> excerpts;
  ChangedFileTiers tiers;
  FlatFragmentIdMap<double> mass;

  // Starts from an empty core set and no path roles, so the scores and the budget are the only
  // inputs that vary from case to case. Each call returns a fresh state, which lets one case run
  // under several budgets.
  SelectionState state(uint32_t budget) const { return new_selection_state({}, scores, budget, {}); }
  // Runs the whole core pass on s and returns the ids of the core fragments it covered. These can
  // differ from the ids in s.selected, because a substitute may stand in for a core fragment.
  FragmentIdSet run(SelectionState& s, uint32_t budget) const {
    const NeedList needs(need_list);
    const CoreInputs in{core, scores, needs, budget, alternatives, &excerpts, &tiers, {&tiers, &mass}};
    return select_core_fragments(in, s);
  }
  // Runs the upgrade step alone, on a state the test has filled by hand through accept_fragment.
  // The budget passed here should be the one the state was made with, as both are read as the same
  // limit.
  void upgrade(SelectionState& s, uint32_t budget) const {
    const NeedList needs(need_list);
    const CoreInputs in{core, scores, needs, budget, alternatives, &excerpts, &tiers, {&tiers, &mass}};
    upgrade_substitutes(0, in, s);
  }
};

// ---- Core pass ----

TEST(SelectCore, BudgetsFromTheFractions) {
  struct Case {
    uint32_t budget, core, per_file, entry_cap;
  };
  // The defaults are 0.4 and 0.25 of the budget: 1200 gives 480 and 300. The entry cap does not
  // shrink to nothing with the budget: it is 120 at 1200 and still 120 at 0.
  for (const Case& c : {Case{1200, 480, 300, 120}, Case{6000, 2400, 1500, 500}, Case{0, 0, 0, 120}}) {
    const CoreBudgets b = core_budgets(c.budget);
    EXPECT_EQ(b.core_budget, c.core) << c.budget;
    EXPECT_EQ(b.per_file_budget, c.per_file) << c.budget;
    EXPECT_EQ(b.entry_cap, c.entry_cap) << c.budget;
  }
  // Declared after the loop, so the loop above still sees the default fractions. Without the clamp
  // a fraction of 2.5 would give a core budget of 2500 out of 1000.
  ScopedEnv core_fraction("QUORVEL_OP_SELECTION_CORE_BUDGET_FRACTION", "2.5");  // clamped to 1
  ScopedEnv per_file("QUORVEL_OP_SELECTION_PER_FILE_BUDGET_FRACTION", "0.5");
  EXPECT_EQ(core_budgets(1000).core_budget, 1000u);
  EXPECT_EQ(core_budgets(1000).per_file_budget, 500u);
}

TEST(SelectCore, NoCoreFragmentsLeavesTheStateAlone) {
  CoreCase c;
  SelectionState s = c.state(100);
  EXPECT_TRUE(c.run(s, 100).empty());
  EXPECT_TRUE(s.selected.empty());
  EXPECT_EQ(s.remaining, 100u);
}

TEST(SelectCore, ASharedRepresentativeIsSelectedOnce) {
  // Two core fragments of one file whose excerpts are the same window.
  CoreCase c;
  // The two fragments differ by one line and ten tokens, so their ids differ and each has its own
  // entry in the excerpts map, although both entries hold the same window.
  c.core = {make_fragment("a.py", 1, 40, 300), make_fragment("a.py", 1, 41, 310)};
  const Fragment window = make_fragment("a.py", 10, 14, 20, FragmentKind::Excerpt);
  c.excerpts = {{c.core[0].id, window}, {c.core[1].id, window}};
  SelectionState s = c.state(1000);
  const FragmentIdSet covered = c.run(s, 1000);
  EXPECT_EQ(ids_of(s.selected), Names{"a.py:10-14"});
  // The window's 20 tokens are charged once: 1000 - 20 = 980. A second charge would leave 960.
  EXPECT_EQ(s.remaining, 980u);
  // Both core ids count as covered although neither fragment was selected itself. That is what
  // keeps the second one from being tried again.
  EXPECT_EQ(covered, (FragmentIdSet{c.core[0].id, c.core[1].id}));
  EXPECT_EQ(s.substitute_ids, FragmentIdSet{window.id});
}

// 300 tokens cannot fit in 100, so the 20-token signature goes in and leaves 80. The covered set
// names the core fragment, while substitute_ids names the signature that stands for it.
TEST(SelectCore, EntryTakesTheAlternativeWhenTheFragmentDoesNotFit) {
  CoreCase c;
  c.core = {make_fragment("a.py", 1, 30, 300)};
  const Fragment sig = make_fragment("a.py", 1, 1, 20, FragmentKind::FunctionSignature);
  c.alternatives = {{c.core[0].id, sig}};
  SelectionState s = c.state(100);
  const FragmentIdSet covered = c.run(s, 100);
  EXPECT_EQ(ids_of(s.selected), Names{"a.py:1-1"});
  EXPECT_EQ(s.remaining, 80u);
  EXPECT_TRUE(covered.count(c.core[0].id));
  EXPECT_TRUE(s.substitute_ids.count(sig.id));
}

TEST(SelectCore, EntryShrinksToAnExcerptOrGivesUp) {
  CoreCase c;
  c.core = {make_fragment("a.py", 1, 400, 2000)};
  // There is neither a ready excerpt nor an alternative in this case, so the pass has to cut one
  // from the content. The text therefore needs as many lines as the span 1-400 claims.
  c.core[0].content = make_shared_text(lines_of("value", 400));
  SelectionState s = c.state(1000);
  const FragmentIdSet covered = c.run(s, 1000);
  ASSERT_EQ(s.selected.size(), 1u);
  const Fragment& e = s.selected[0];
  EXPECT_EQ(e.kind, FragmentKind::Excerpt);
  EXPECT_EQ(e.start_line(), 1u);
  // The closing marker tells the reader that lines were left out, and its presence shows that the
  // excerpt was really shortened.
  EXPECT_TRUE(std::string_view(*e.content).ends_with("more lines of this change]"));
  EXPECT_LE(e.token_count, 1000u);
  // The size of a built excerpt depends on how it is cut, so the test compares against its own
  // token count and not a fixed figure.
  EXPECT_EQ(s.remaining, 1000u - e.token_count);
  EXPECT_TRUE(covered.count(c.core[0].id));
  EXPECT_TRUE(s.substitute_ids.count(e.id));

  // An excerpt still larger than what is left gives the file no entry.
  CoreCase wide;
  wide.core = {make_fragment("b.py", 1, 3, 2000)};
  wide.core[0].content = make_shared_text(lines_of("alpha beta gamma delta epsilon zeta eta theta", 3));
  // Five tokens are too few even for a shortened b.py. The file must then stay uncovered and the
  // budget untouched, with no partial charge.
  SelectionState t = wide.state(5);
  EXPECT_TRUE(wide.run(t, 5).empty());
  EXPECT_TRUE(t.selected.empty());
  EXPECT_EQ(t.remaining, 5u);
}

// Fitting means a cost of at most what remains, so 0 fits in 0. Both empty a.py fragments go in,
// while b.py's 7 tokens do not.
TEST(SelectCore, ZeroTokenFragmentsFitABudgetOfZero) {
  CoreCase c;
  c.core = {make_fragment("a.py", 1, 3, 0), make_fragment("a.py", 5, 9, 0), make_fragment("b.py", 1, 3, 7)};
  SelectionState s = c.state(0);
  const FragmentIdSet covered = c.run(s, 0);
  EXPECT_EQ(ids_of(s.selected), (Names{"a.py:1-3", "a.py:5-9"}));
  EXPECT_EQ(covered.size(), 2u);
}

TEST(SelectCore, PerFileOverflowWaitsForTheSecondSweep) {
  // Budget 1000: core budget 400, per-file budget 250, entry cap 120.
  CoreCase c;
  c.core = {make_fragment("a.py", 1, 5, 100),  make_fragment("a.py", 10, 20, 100), make_fragment("a.py", 30, 40, 100),
            make_fragment("b.py", 1, 5, 100),  make_fragment("b.py", 10, 20, 100)};
  SelectionState s = c.state(1000);
  const FragmentIdSet covered = c.run(s, 1000);
  // The entries come first, one per file. a.py:10-20 then brings its file to 200, but a.py:30-40
  // would make it 300, above 250, and is put off. b.py:10-20 brings the core total to exactly 400.
  // The later sweep adds a.py:30-40 and reaches 500, so neither the per-file nor the core budget
  // holds there.
  EXPECT_EQ(ids_of(s.selected), (Names{"a.py:1-5", "b.py:1-5", "a.py:10-20", "b.py:10-20", "a.py:30-40"}));
  EXPECT_EQ(covered.size(), 5u);
  EXPECT_EQ(s.remaining, 500u);
  EXPECT_TRUE(s.substitute_ids.empty());
}

TEST(SelectCore, CoreFractionBindsOnlyTheGreedyPass) {
  CoreCase c;
  c.core = {make_fragment("a.py", 1, 5, 10), make_fragment("a.py", 10, 15, 20), make_fragment("b.py", 1, 5, 10),
            make_fragment("b.py", 10, 50, 200)};
  // a.py has tier 1 and b.py has no tier, which puts b.py's entry first in both blocks, against
  // the order of the core list.
  c.tiers = {{"a.py", 1}};
  {
    ScopedEnv fraction("QUORVEL_OP_SELECTION_CORE_BUDGET_FRACTION", "0.1");
    SelectionState s = c.state(1000);
    c.run(s, 1000);
    // b.py's large fragment exceeds the core budget and waits for its tier's sweep.
    EXPECT_EQ(ids_of(s.selected), (Names{"b.py:1-5", "a.py:1-5", "a.py:10-15", "b.py:10-50"}));
  }
  {
    // The core budget is now 400. The entries take 20 and b.py's 200 tokens make it 220, so the
    // large fragment goes in during the greedy pass, ahead of a.py:10-15. The total is 240,
    // leaving 760.
    ScopedEnv fraction("QUORVEL_OP_SELECTION_CORE_BUDGET_FRACTION", "0.4");
    SelectionState s = c.state(1000);
    c.run(s, 1000);
    EXPECT_EQ(ids_of(s.selected), (Names{"b.py:1-5", "a.py:1-5", "b.py:10-50", "a.py:10-15"}));
    EXPECT_EQ(s.remaining, 760u);
  }
}

TEST(SelectCore, AlternativeInTheGreedyPassIsUpgradedWhenTheBudgetAllows) {
  CoreCase c;
  c.core = {make_fragment("a.py", 1, 5, 10), make_fragment("a.py", 10, 50, 300)};
  const Fragment sig = make_fragment("a.py", 10, 10, 30, FragmentKind::FunctionSignature);
  c.alternatives = {{c.core[1].id, sig}};

  SelectionState s = c.state(1000);
  c.run(s, 1000);
  // The signature went in (the fragment broke the per-file budget), then the
  // upgrade put the fragment in its place.
  EXPECT_EQ(ids_of(s.selected), (Names{"a.py:1-5", "a.py:10-50"}));
  // The signature's 30 tokens are refunded when the fragment replaces it: 1000 - 10 - 30 = 960,
  // then 960 + 30 - 300 = 690.
  EXPECT_EQ(s.remaining, 690u);
  EXPECT_FALSE(is_selected(s.intervals, sig.id));

  // With 200 tokens the signature leaves 160. Even with its 30 refunded there are 190, short of
  // the 300 the fragment costs, so the signature stays.
  SelectionState tight = c.state(200);
  c.run(tight, 200);
  EXPECT_EQ(ids_of(tight.selected), (Names{"a.py:1-5", "a.py:10-10"}));
  EXPECT_EQ(tight.remaining, 160u);
}

// ---- Substitute upgrades ----

TEST(SelectUpgrade, TheFragmentReplacesItsElidedExcerpt) {
  CoreCase c;
  c.core = {make_fragment("a.py", 1, 40, 0)};
  c.core[0].content = make_shared_text(lines_of("value", 40));
  const std::optional<Fragment> excerpt = build_excerpt(c.core[0], 10);
  ASSERT_TRUE(excerpt);
  // The cost is set after the excerpt is built, so that the upgrade costs exactly 50 tokens more
  // than the excerpt whatever size the excerpt came out at.
  c.core[0].token_count = excerpt->token_count + 50;
  // The two budgets sit on either side of the limit. Once the excerpt is accepted, 50 or 49 tokens
  // remain, and the swap needs exactly 50.
  for (uint32_t budget : {excerpt->token_count + 50, excerpt->token_count + 49}) {
    SelectionState s = c.state(budget);
    CoreTally tally;
    accept_fragment(NeedList(c.need_list), *excerpt, tally, s, 0.0);
    // A free fragment behind the excerpt shows the position: the replacement must take the
    // excerpt's place at the front and not move to the end of the list.
    accept_fragment(NeedList(c.need_list), make_fragment("b.py", 1, 2, 0), tally, s, 0.0);
    c.upgrade(s, budget);
    if (budget == excerpt->token_count + 50) {
      EXPECT_EQ(ids_of(s.selected), (Names{"a.py:1-40", "b.py:1-2"}));
      EXPECT_EQ(s.remaining, 0u);
    } else {
      EXPECT_EQ(s.selected[0].id, excerpt->id);
      EXPECT_EQ(s.remaining, 49u);
    }
  }
}

TEST(SelectUpgrade, AnExcerptWithoutElisionIsNoSubstitute) {
  CoreCase c;
  c.core = {make_fragment("a.py", 1, 3, 100)};
  // Neither text carries an elision marker. The first is a single character, shorter than any such
  // marker, so a check on the end of the text also has to cope with very short content.
  for (const char* text : {"a", "return compute_the_answer(value, other_value)"}) {
    Fragment whole = make_fragment("a.py", 1, 1, 10, FragmentKind::Excerpt);
    whole.content = make_shared_text(text);
    SelectionState s = c.state(1000);
    CoreTally tally;
    accept_fragment(NeedList(c.need_list), whole, tally, s, 0.0);
    c.upgrade(s, 1000);
    EXPECT_EQ(ids_of(s.selected), Names{"a.py:1-1"}) << text;
    // 990 is 1000 less the excerpt's 10. Had the excerpt been taken for a substitute, the
    // 100-token core fragment would have replaced it.
    EXPECT_EQ(s.remaining, 990u);
  }
}

TEST(SelectUpgrade, RepresentativeNextToItsSubstituteUnlessItOverlaps) {
  CoreCase c;
  c.core = {make_fragment("a.py", 1, 40, 400)};
  const Fragment rep = make_fragment("a.py", 20, 25, 30, FragmentKind::Excerpt);
  const Fragment sig = make_fragment("a.py", 1, 1, 10, FragmentKind::FunctionSignature);
  c.excerpts = {{c.core[0].id, rep}};
  c.alternatives = {{c.core[0].id, sig}};
  const NeedList needs(c.need_list);

  {
    SelectionState s = c.state(1000);
    CoreTally tally;
    accept_fragment(needs, sig, tally, s, 0.0);
    c.upgrade(s, 1000);
    // The representative is added beside the signature, which keeps its place and its cost: 1000 -
    // 10 - 30 = 960.
    EXPECT_EQ(ids_of(s.selected), (Names{"a.py:1-1", "a.py:20-25"}));
    EXPECT_EQ(s.remaining, 960u);
    EXPECT_TRUE(s.substitute_ids.count(rep.id));
  }
  {
    // A selected span that starts on rep's last line overlaps: nothing changes.
    SelectionState s = c.state(1000);
    CoreTally tally;
    accept_fragment(needs, sig, tally, s, 0.0);
    // Span 25-30 starts at 25, not after rep's end at 25, and ends past rep's start at 20, so the
    // two share a line that counts.
    accept_fragment(needs, make_fragment("a.py", 25, 30, 5), tally, s, 0.0);
    c.upgrade(s, 1000);
    EXPECT_EQ(ids_of(s.selected), (Names{"a.py:1-1", "a.py:25-30"}));
    EXPECT_EQ(s.remaining, 985u);
    // A refused upgrade must leave no trace in the interval index either: two spans, one for each
    // fragment accepted above.
    EXPECT_EQ(s.intervals.spans.at("a.py").size(), 2u);
  }
  {
    // A span that ends on rep's first line does not overlap; fragments inside
    // rep's lines make way, and freeing more than rep costs gives tokens back.
    SelectionState s = c.state(1000);
    CoreTally tally;
    accept_fragment(needs, sig, tally, s, 0.0);
    accept_fragment(needs, make_fragment("a.py", 15, 20, 5), tally, s, 0.0);
    // Lies strictly inside rep's 20-25, so it is removed when rep goes in. Its 50 tokens are more
    // than rep's 30, which makes this upgrade a net gain of 20.
    accept_fragment(needs, make_fragment("a.py", 21, 24, 50), tally, s, 0.0);
    accept_fragment(needs, make_fragment("b.py", 1, 3, 5), tally, s, 0.0);
    c.upgrade(s, 1000);
    EXPECT_EQ(ids_of(s.selected), (Names{"a.py:1-1", "a.py:15-20", "a.py:20-25", "b.py:1-3"}));
    // Before the upgrade 930 tokens remain. Refunding 50 and charging 30 gives 950, the value of
    // this sum.
    EXPECT_EQ(s.remaining, 1000u - 10 - 5 - 5 - 30);
    // The removed fragment must leave the interval index as well as the list, or later overlap
    // checks would still see its lines as taken.
    EXPECT_FALSE(is_selected(s.intervals, FragmentId::make("a.py", 21, 24)));
  }
}

// ---- Fill pass ----

struct FillCase {
  std::vector<Fragment> pool;
  ScoreMap scores;
  std::vector<Need> need_list;

  // The candidates point into pool, so pool must not change during the call. The state comes back
  // with the outcome because some tests need both the picks and what ended the pass. A null
  // admitted set puts no limit on files.
  std::pair<SelectionState, FillOutcome> run(uint32_t budget, double tau, const ArenaTextSet* admitted = nullptr) const {
    SelectionState s = new_selection_state({}, scores, budget, {});
    std::vector<FillCandidate> candidates;
    for (const Fragment& f : pool) candidates.push_back({&f, score_of(scores, f.id)});
    const NeedList needs(need_list);
    const FillOutcome out = fill_pass(candidates, s, needs, tau, budget, admitted);
    return {std::move(s), out};
  }
};

// A need without a path. A fragment that merely lists the name relates to it at 0.3, so it gains
// weight x sqrt(0.3), about 0.548 for weight 1. The densities in the tests below follow from this.
Need need(const char* name, double weight) { return Need{"definition", name, nullptr, weight}; }

// a.py and b.py both have density sqrt(0.3) / 10, about 0.055, so the path decides and a.py goes
// first although the pool lists b.py first. 0.py would satisfy the heaviest need, but it has no
// tokens to divide by and is not picked.
TEST(SelectFill, EqualDensitiesGoByPositionAndEmptyFragmentsWait) {
  FillCase c;
  c.pool = {make_fragment("b.py", 1, 5, 10, FragmentKind::Function, std::nullopt, {"foo"}),
            make_fragment("a.py", 1, 5, 10, FragmentKind::Function, std::nullopt, {"bar"}),
            make_fragment("0.py", 1, 5, 0, FragmentKind::Function, "qux", {"foo", "bar"}),
            make_fragment("c.py", 1, 5, 10, FragmentKind::Function, std::nullopt, {"nothing"})};
  c.need_list = {need("foo", 1.0), need("bar", 1.0), need("qux", 5.0)};
  auto [s, out] = c.run(100, 0.0);
  EXPECT_EQ(ids_of(s.selected), (Names{"a.py:1-5", "b.py:1-5"}));
  EXPECT_EQ(s.remaining, 80u);
  EXPECT_DOUBLE_EQ(out.best_density, std::sqrt(0.3) / 10.0);
  EXPECT_FALSE(out.queue_has_entries);  // the zero-density entry ended the pass and left with it
  // The steps are a.py, b.py and the zero-density c.py that ends the pass.
  EXPECT_EQ(out.steps, 3u);
}

// The signature is far denser, about 1.095 / 5 against 0.548 / 50, so density alone would choose
// it both times. At budget 100 the full fragment fits and the signature has to yield; at 30 the
// 50-token fragment cannot fit.
TEST(SelectFill, SignatureOnlyWhenItsFullFragmentDoesNotFit) {
  FillCase c;
  c.pool = {make_fragment("c.py", 1, 20, 50, FragmentKind::Function, std::nullopt, {"foo"}),
            make_fragment("c.py", 1, 1, 5, FragmentKind::FunctionSignature, std::nullopt, {"foo", "bar"})};
  c.need_list = {need("foo", 1.0), need("bar", 1.0)};
  EXPECT_EQ(ids_of(c.run(100, 0.0).first.selected), Names{"c.py:1-20"});
  EXPECT_EQ(ids_of(c.run(30, 0.0).first.selected), Names{"c.py:1-1"});
}

// a.py:1-5 uses 15 of its file's 25 tokens, and a.py:10-15 would make 30, so b.py goes in before
// it despite a lower density (0.027 against 0.037). The second pass then adds the deferred
// fragment, leaving 100 - 40 = 60.
TEST(SelectFill, PerFileBudgetDefersToTheSecondPass) {
  // Budget 100: per-file budget 25.
  FillCase c;
  c.pool = {make_fragment("a.py", 1, 5, 15, FragmentKind::Function, std::nullopt, {"foo"}),
            make_fragment("a.py", 10, 15, 15, FragmentKind::Function, std::nullopt, {"bar"}),
            make_fragment("b.py", 1, 5, 10, FragmentKind::Function, std::nullopt, {"baz"})};
  c.need_list = {need("foo", 1.0), need("bar", 1.0), need("baz", 0.5)};
  auto [s, out] = c.run(100, 0.0);
  EXPECT_EQ(ids_of(s.selected), (Names{"a.py:1-5", "b.py:1-5", "a.py:10-15"}));
  EXPECT_EQ(s.remaining, 60u);
  {
    ScopedEnv per_file("QUORVEL_OP_SELECTION_PER_FILE_BUDGET_FRACTION", "1");
    // With the whole budget open to one file nothing is deferred, and the order is plain density
    // order.
    EXPECT_EQ(ids_of(c.run(100, 0.0).first.selected), (Names{"a.py:1-5", "a.py:10-15", "b.py:1-5"}));
  }
}

// The densities stand in the ratio 1 : 0.9 : 0.1. At tau 0.5 the second passes and the third stops
// the pass. At tau 1 the best itself still passes, since equal is not below, and the second
// already stops it with entries left in the queue.
TEST(SelectFill, TauStopsAtTheFirstDensityBelowItsShareOfTheBest) {
  FillCase c;
  c.pool = {make_fragment("a.py", 1, 5, 10, FragmentKind::Function, std::nullopt, {"foo"}),
            make_fragment("b.py", 1, 5, 10, FragmentKind::Function, std::nullopt, {"bar"}),
            make_fragment("c.py", 1, 5, 10, FragmentKind::Function, std::nullopt, {"baz"})};
  c.need_list = {need("foo", 1.0), need("bar", 0.9), need("baz", 0.1)};
  EXPECT_EQ(ids_of(c.run(100, 0.0).first.selected), (Names{"a.py:1-5", "b.py:1-5", "c.py:1-5"}));
  EXPECT_EQ(ids_of(c.run(100, 0.5).first.selected), (Names{"a.py:1-5", "b.py:1-5"}));
  auto [s, out] = c.run(100, 1.0);
  EXPECT_EQ(ids_of(s.selected), Names{"a.py:1-5"});
  EXPECT_TRUE(out.queue_has_entries);
}

TEST(SelectFill, AdmissionKeepsNewFilesOut) {
  FillCase c;
  c.pool = {make_fragment("b.py", 1, 5, 10, FragmentKind::Function, std::nullopt, {"foo"}),
            make_fragment("a.py", 1, 5, 10, FragmentKind::Function, std::nullopt, {"bar"})};
  // The larger weight makes b.py twice as dense as a.py, so without the admission set it would be
  // picked first.
  c.need_list = {need("foo", 2.0), need("bar", 1.0)};
  const ArenaTextSet admitted = {"a.py"};
  EXPECT_EQ(ids_of(c.run(100, 0.0, &admitted).first.selected), Names{"a.py:1-5"});
}

TEST(SelectFill, TooLargeOverlappingOrRepeatedCandidatesAreDropped) {
  FillCase c;
  // The 20-token fragment at 5-12 is densest, about 1.095 / 20, and goes first, leaving 50. The
  // 60-token fragment then fails on size and also overlaps it. The fragment at 20-30 leaves 30,
  // enough for its copy, so the budget is not what refuses the copy.
  c.pool = {make_fragment("a.py", 1, 10, 60, FragmentKind::Function, std::nullopt, {"foo", "bar", "baz"}),
            make_fragment("a.py", 5, 12, 20, FragmentKind::Function, std::nullopt, {"foo", "bar"}),
            make_fragment("a.py", 20, 30, 20, FragmentKind::Function, std::nullopt, {"baz"}),
            make_fragment("a.py", 20, 30, 20, FragmentKind::Function, std::nullopt, {"baz"})};
  c.need_list = {need("foo", 1.0), need("bar", 1.0), need("baz", 1.0)};
  // A score keeps the repeated fragment's density above 0 (its bonus terms)
  // after its need is covered: only the id check keeps it out.
  c.scores = {{c.pool[2].id, 0.5}};
  // At the default fraction a.py could hold only a quarter of the 70 tokens, and the per-file
  // limit would blur what drops each candidate.
  ScopedEnv per_file("QUORVEL_OP_SELECTION_PER_FILE_BUDGET_FRACTION", "1");
  // 70 tokens: the 60-token fragment no longer fits after the first pick.
  auto [s, out] = c.run(70, 0.0);
  EXPECT_EQ(ids_of(s.selected), (Names{"a.py:5-12", "a.py:20-30"}));
  EXPECT_EQ(s.remaining, 30u);
}

// ---- The whole interval selection ----

struct IntervalCase {
  std::vector<Fragment> fragments;
  CoreSet core;
  ScoreMap scores;
  std::vector<Need> need_list;
  std::shared_ptr<const PathRoleWeights> roles;  // none: every path weighs 1
  FragmentIdMap<Fragment> excerpts;
  ChangedFileTiers tiers;
  FlatFragmentIdMap<double> mass;

  // Builds the inputs anew and leaves the case unchanged, so a test can run the same case again
  // with another tau.
  GreedyResult run(uint32_t budget, double tau) const {
    const IntervalInputs in{fragments, core,      scores,  need_list, tau,     budget,
                            roles,     &excerpts, nullptr, nullptr,   &tiers, &mass};
    return select_intervals(in);
  }
};

TEST(SelectIntervals, NoFragments) {
  const IntervalCase c;
  const GreedyResult r = c.run(1000, 0.1);
  EXPECT_TRUE(r.fragments.empty());
  EXPECT_EQ(r.greedy_iters, 0u);
  EXPECT_EQ(r.tokens_used, 0u);
  EXPECT_EQ(r.stopping_certificate, 0.0);
}

TEST(SelectIntervals, AlternativesAreSubstitutesAndSignaturesWinOverExcerpts) {
  IntervalCase c;
  c.fragments = {make_fragment("a.py", 1, 40, 900), make_fragment("a.py", 1, 2, 30, FragmentKind::FunctionSignature),
                 make_fragment("a.py", 1, 3, 20, FragmentKind::MethodSignature),
                 make_fragment("b.py", 1, 40, 900)};
  c.core = {c.fragments[0].id, c.fragments[3].id};
  // Both excerpts cost 25 tokens but span 5 and 21 lines. The equal cost shows that it is the line
  // span, not the price, that keeps b.py's from being a representative.
  const Fragment a_excerpt = make_fragment("a.py", 10, 14, 25, FragmentKind::Excerpt);
  const Fragment b_excerpt = make_fragment("b.py", 10, 30, 25, FragmentKind::Excerpt);
  c.excerpts = {{c.fragments[0].id, a_excerpt}, {c.fragments[3].id, b_excerpt}};
  // Budget 60: a.py's entry is its representative (the excerpt), b.py's is
  // its alternative (its excerpt is too long to represent it).
  const GreedyResult r = c.run(60, 0.1);
  EXPECT_EQ(ids_of(r.fragments), (Names{"a.py:10-14", "b.py:10-30"}));
  // Two excerpts at 25 each. The 10 tokens left cannot pay for a signature or for either 900-token
  // fragment.
  EXPECT_EQ(r.tokens_used, 50u);
  // The substitutes: every alternative (a.py's later signature at its line,
  // not the earlier one; b.py's excerpt) and the entry representative.
  EXPECT_EQ(r.substitute_ids, (FragmentIdSet{c.fragments[2].id, b_excerpt.id, a_excerpt.id}));
}

// 40 + 60 is exactly the budget. Zero greedy iterations show that the fill pass did not run at
// all, so the cheap c.py fragment was not even considered.
TEST(SelectIntervals, CorePassSpendingTheBudgetEndsTheSelection) {
  IntervalCase c;
  c.fragments = {make_fragment("a.py", 1, 5, 40), make_fragment("b.py", 1, 5, 60),
                 make_fragment("c.py", 1, 5, 5, FragmentKind::Function, "x", {"x"})};
  c.core = {c.fragments[0].id, c.fragments[1].id};
  const GreedyResult r = c.run(100, 0.1);
  EXPECT_EQ(ids_of(r.fragments), (Names{"a.py:1-5", "b.py:1-5"}));
  EXPECT_EQ(r.tokens_used, 100u);
  EXPECT_EQ(r.greedy_iters, 0u);
}

// The fill picks small.py first, with density 0.548 against 7.07 / 100 for big.py. That leaves 99
// tokens, one too few for big.py. Compared by total value, big.py alone wins with 10 x sqrt(0.5),
// about 7.07, against 0.548, and replaces the fill's result.
TEST(SelectIntervals, BestSingleFragmentBeatsADenseButPoorFill) {
  IntervalCase c;
  c.fragments = {make_fragment("big.py", 1, 50, 100, FragmentKind::Function, "big"),
                 make_fragment("small.py", 1, 2, 1, FragmentKind::Function, std::nullopt, {"small"})};
  c.need_list = {need("big", 10.0), need("small", 1.0)};
  const GreedyResult r = c.run(100, 0.0);
  EXPECT_EQ(ids_of(r.fragments), Names{"big.py:1-50"});
  EXPECT_EQ(r.tokens_used, 100u);
  EXPECT_EQ(r.stopping_certificate, 0.0);
  // The fill's steps are still reported when its picks are discarded for the single fragment.
  EXPECT_GE(r.greedy_iters, 1u);
}

TEST(SelectIntervals, StoppingCertificateWhenTauEndsTheFill) {
  IntervalCase c;
  c.fragments = {make_fragment("a.py", 1, 5, 10, FragmentKind::Function, std::nullopt, {"foo"}),
                 make_fragment("b.py", 1, 5, 10, FragmentKind::Function, std::nullopt, {"bar"}),
                 make_fragment("c.py", 1, 5, 10, FragmentKind::Function, std::nullopt, {"baz"})};
  c.need_list = {need("foo", 1.0), need("bar", 0.2), need("baz", 0.1)};
  const GreedyResult r = c.run(100, 0.5);
  EXPECT_EQ(ids_of(r.fragments), Names{"a.py:1-5"});
  EXPECT_EQ(r.tokens_used, 10u);
  // The certificate is tau x best density x tokens left, here 0.5 x 0.0548 x 90, about 2.46. It
  // bounds what the unspent budget could still have gained at the density where the fill stopped.
  EXPECT_DOUBLE_EQ(r.stopping_certificate, 0.5 * (std::sqrt(0.3) / 10.0) * 90.0);
  EXPECT_EQ(c.run(100, 0.0).stopping_certificate, 0.0);  // everything taken
}

}  // namespace
}  // namespace quorvel
