// The scoring stage: token counts, excerpts, the scorer of each mode, the
// needs cap, and the same result on one and on eight worker threads.
#include <tbb/task_arena.h>

#include <cstring>

#include "parsers/token_count.h"
#include "rank_test_support.h"
#include "resource/cancel.h"
#include "scoring/scoring_stage.h"
#include "scoring/scoring_stage_internal.h"

namespace quorvel {
namespace {

using namespace rank_test;
using K = FragmentKind;

// Only whether blank_from is null matters; its text is never read. Null gives "line_1\nline_2\n"
// for n = 2, and a non-null pointer gives n lines of three spaces. Every line, the last too, ends
// in a newline.
std::string numbered_lines(uint32_t n, const char* blank_from = nullptr) {
  std::string out;
  for (uint32_t i = 1; i <= n; ++i) out += (blank_from ? std::string("   ") : "line_" + std::to_string(i)) + "\n";
  return out;
}

// The expected windows follow from one derivation: take the changed lines, add three lines on
// either side, clip to the fragment, and refuse the result if it covers more than 0.7 of the span.
TEST(ScoringStage, ExcerptsOfLargeChangedFragments) {
  struct Case {
    const char* what;
    uint32_t span;
    std::vector<DiffHunk> hunks;
    K kind;
    bool blank;
    // First and last line of the expected excerpt, both inclusive; nullopt means that no excerpt
    // may be made.
    std::optional<std::pair<uint32_t, uint32_t>> window;
  };
  const std::vector<Case> cases = {
      {"11 lines: too short", 11, {hunk("a.py", 5, 1)}, K::Function, false, std::nullopt},
      {"12 lines with a one-line hunk", 12, {hunk("a.py", 6, 1)}, K::Function, false, std::make_pair(3u, 9u)},
      {"20 lines, hunk at 10", 20, {hunk("a.py", 10, 1)}, K::Function, false, std::make_pair(7u, 13u)},
      {"window too wide", 20, {hunk("a.py", 2, 17)}, K::Function, false, std::nullopt},
      {"exactly 0.7 of the span", 20, {hunk("a.py", 5, 8)}, K::Function, false, std::make_pair(2u, 15u)},
      {"deletion at line 0 marks line 1", 20, {hunk("a.py", 0, 0, 1, 3)}, K::Function, false, std::make_pair(1u, 4u)},
      {"blank window", 20, {hunk("a.py", 10, 1)}, K::Function, true, std::nullopt},
      {"signature kinds never", 20, {hunk("a.py", 10, 1)}, K::FunctionSignature, false, std::nullopt},
      {"excerpts never", 20, {hunk("a.py", 10, 1)}, K::Excerpt, false, std::nullopt},
      {"hunks of other files do not count", 20, {hunk("b.py", 10, 1)}, K::Function, false, std::nullopt},
  };
  for (const Case& c : cases) {
    Fragment f = frag("a.py", 1, c.span, c.kind, numbered_lines(c.span, c.blank ? "" : nullptr), "fn");
    const auto x = excerpt_for(f, c.hunks);
    // Presence is settled before either optional is read, so past the next line both hold a value.
    ASSERT_EQ(x.has_value(), c.window.has_value()) << c.what;
    if (!x) continue;
    EXPECT_EQ(std::make_pair(x->start_line(), x->end_line()), *c.window) << c.what;
    EXPECT_EQ(x->kind, K::Excerpt);
    EXPECT_EQ(x->label, std::optional<std::string>("fn"));
    // An excerpt's lines are joined by newlines with none after the last, unlike the fragment's
    // own text.
    std::string want;
    for (uint32_t i = c.window->first; i <= c.window->second; ++i)
      want += (i > c.window->first ? "\n" : "") + std::string("line_") + std::to_string(i);
    EXPECT_EQ(*x->content, want) << c.what;
    // 40 is the fixed overhead added to a fragment's count, so a larger number shows that the text
    // itself was counted.
    EXPECT_GT(x->token_count, 40u);
    EXPECT_TRUE(x->identifiers->count("line_" + std::to_string(c.window->first)));
  }
}

// A fragment whose last lines are blank (a generic window, a section) holds
// them as lines of its own: an excerpt that reaches its end shows every line
// of its window.
TEST(ScoringStage, ExcerptReachingBlankLastLines) {
  for (uint32_t blank : {1u, 2u, 3u}) {
    std::vector<std::string> lines;
    for (uint32_t i = 1; i <= 20 - blank; ++i) lines.push_back("line_" + std::to_string(i));
    // Growing back to 20 entries fills the end with empty strings, which are the blank last lines.
    lines.resize(20);
    std::string content;
    // Twenty lines joined this way hold only 19 newlines, because the empty last line comes after
    // the final one. Counting newlines would therefore give one line fewer than the fragment's
    // span.
    for (size_t i = 0; i < lines.size(); ++i) content += (i ? "\n" : "") + lines[i];
    if (content.back() != '\n') content += '\n';  // as the parsers end a fragment's text
    const Fragment f = frag("a.py", 1, 20, K::Chunk, content);
    const auto x = excerpt_for(f, std::vector<DiffHunk>{hunk("a.py", 20 - blank, 1)});
    ASSERT_TRUE(x) << blank;
    ASSERT_EQ(std::make_pair(x->start_line(), x->end_line()), std::make_pair(17u - blank, 20u)) << blank;
    std::string want;
    // Blank lines still add their separator: for blank = 2 the wanted text is line_15 to line_18
    // followed by two newlines.
    for (uint32_t i = x->start_line(); i <= 20; ++i) want += (i > x->start_line() ? "\n" : "") + lines[i - 1];
    EXPECT_EQ(*x->content, want) << blank;
  }
}

// A changed line of megabytes inside an excerpt's window: the excerpt's
// count asks the stop as its merge goes (two pieces of a million brackets),
// a stop answering true at any of those asks makes no excerpt, and a count
// that nothing stops is the whole count.
TEST(ScoringStage, AnExcerptOfALineOfMegabytesAsksTheStop) {
  const std::string line = "x = " + std::string(1'000'000, '[') + "1" + std::string(1'000'000, ']');
  std::string content;
  for (uint32_t i = 1; i <= 20; ++i) content += (i == 10 ? line : "line_" + std::to_string(i)) + "\n";
  const Fragment f = frag("a.py", 1, 20, K::Function, content, "fn");
  const std::vector<DiffHunk> hunks = {hunk("a.py", 10, 1)};
  size_t asks = 0;
  // The counter is raised before the comparison, so this stop never answers true; it only records
  // how often it was asked, which the loop below uses.
  const auto whole = excerpt_for(f, hunks, [&] { return ++asks == 0; });
  ASSERT_TRUE(whole);
  EXPECT_EQ(std::make_pair(whole->start_line(), whole->end_line()), std::make_pair(7u, 13u));
  Fragment counted = *whole;
  // Without the reset, the comparison could pass on the copied number instead of on a fresh count.
  counted.token_count = 0;
  count_fragment_tokens(counted);
  EXPECT_EQ(whole->token_count, counted.token_count);
  // A million steps at one ask per 1,024 is roughly 976 asks, so the bound of 500 leaves room for
  // a shorter merge.
  EXPECT_GE(asks, 500u);  // about a million merge steps, asked every 1,024
  // The first, a middle and the very last ask are tried; stopping at the last shows that an answer
  // given just before the count ends is still obeyed.
  for (const size_t at : {size_t{1}, asks / 2, asks}) {
    size_t asked = 0;
    EXPECT_FALSE(excerpt_for(f, hunks, [&] { return ++asked == at; })) << at;
    // The stop answers true once only, so a further ask would raise the counter past this value:
    // the first true must end the work.
    EXPECT_EQ(asked, at);
  }
}

// A small project: a changed module with a class and methods, a caller
// beside it, more callers elsewhere sharing its identifiers, and a test file.
std::vector<Fragment> project(size_t files) {
  // The result holds 5 + 2 * files fragments, 29 for 12 files. Order matters to the expired-run
  // test: the class at 1-40 comes before the method at 5-20 nested in it, so it is the first core
  // fragment.
  std::vector<Fragment> fs;
  fs.push_back(frag("/r/src/core.py", 1, 40, K::Class,
                    "class Engine:\n" + numbered_lines(38) + "  def run_engine(self): return load_config()\n", "Engine"));
  fs.push_back(frag("/r/src/core.py", 5, 20, K::Function,
                    "def run_engine(self):\n  cfg = load_config()\n" + numbered_lines(14), "run_engine"));
  fs.push_back(frag("/r/src/core.py", 22, 30, K::Function, "def stop_engine(self):\n" + numbered_lines(8), "stop_engine"));
  // Each file gives one caller of run_engine and load_config and one of stop_engine. The word
  // repeats every five files, so mod0, mod5 and mod10 share word_0.
  for (size_t i = 0; i < files; ++i) {
    const std::string path = "/r/pkg/mod" + std::to_string(i) + ".py";
    fs.push_back(frag(path, 1, 10, K::Function,
                      "def helper_" + std::to_string(i) + "():\n  run_engine()\n  load_config()\n  word_" +
                          std::to_string(i % 5) + "\n",
                      "helper_" + std::to_string(i)));
    fs.push_back(frag(path, 12, 20, K::Function, "def other_" + std::to_string(i) + "():\n  stop_engine()\n",
                      "other_" + std::to_string(i)));
  }
  fs.push_back(frag("/r/src/caller.py", 1, 6, K::Function, "def start():\n  run_engine()\n  load_config()\n", "start"));
  fs.push_back(frag("/r/tests/test_core.py", 1, 9, K::Function, "def test_run_engine():\n  run_engine()\n",
                    "test_run_engine"));
  return fs;
}

// The header must agree with the hunk built in stage(): one old line at 8 becomes two new lines, 8
// and 9.
const char* kDiff =
    "--- a/src/core.py\n+++ b/src/core.py\n@@ -8,1 +8,2 @@\n-  cfg = 1\n+  cfg = load_config()\n"
    "+  validate_engine(cfg)\n";

ScoringStageOutput stage(ScoringMode mode, size_t files = 12, RunPtr run = unlimited_run()) {
  // Hunk paths are absolute under the root "/r", like the fragment paths, while the diff text
  // keeps relative ones.
  const std::vector<DiffHunk> hunks = {hunk("/r/src/core.py", 8, 2, 8, 1)};
  ScoringParams params = scoring_params_for_mode(mode);
  return run_scoring_stage(project(files), hunks, kDiff, params, "/r", run);
}

TEST(ScoringStage, EveryModeFillsTheScoredState) {
  for (ScoringMode mode : {ScoringMode::Ego, ScoringMode::Ppr, ScoringMode::Bm25, ScoringMode::Rrf, ScoringMode::Pit}) {
    const ScoringStageOutput out = stage(mode);
    const char* what = scoring_mode_text(mode).data();
    EXPECT_EQ(labels(out.core_set), (std::vector<std::string>{"/r/src/core.py:1-40", "/r/src/core.py:5-20"})) << what;
    for (const Fragment& f : out.fragments) EXPECT_GT(f.token_count, 0u) << what;
    EXPECT_GT(out.fragments.size(), project(12).size()) << what;  // signature fragments appended
    EXPECT_EQ(by_label(out.changed_line_mass).at("/r/src/core.py:5-20"), 2.0) << what;
    // The method spans 16 lines and its window is 5 to 12, half of it, so it qualifies for an
    // excerpt.
    EXPECT_EQ(out.excerpts.count(fid("/r/src/core.py", 5, 20)), 1u) << what;
    bool core_candidate = false, caller_candidate = false;
    for (const Fragment& f : out.scored.candidates) {
      core_candidate |= f.id == fid("/r/src/core.py", 5, 20);
      caller_candidate |= f.path() == "/r/src/caller.py";
    }
    EXPECT_TRUE(core_candidate) << what;
    EXPECT_TRUE(caller_candidate) << what;
    // Bm25 is the one mode that leaves the graph empty and sets no file admission; forward pushes
    // are counted in Ppr alone.
    EXPECT_EQ(out.scored.graph.nodes().empty(), mode == ScoringMode::Bm25) << what;
    EXPECT_EQ(out.scored.file_admission.has_value(), mode != ScoringMode::Bm25) << what;
    EXPECT_EQ(out.scored.ppr_forward_pushes > 0, mode == ScoringMode::Ppr) << what;
    bool impact = false;
    for (const Need& n : out.needs) impact |= n.role == "impact" && n.name == "run_engine";
    EXPECT_TRUE(impact) << what;
  }
}

// A run already past its deadline when the stage starts: every mode keeps the
// token counts but walks no graph and derives no needs; the changed file's
// first core fragment is its one candidate and all of its core set.
TEST(ScoringStage, AnExpiredRunKeepsOneSeedPerChangedFile) {
  const std::vector<Fragment> input = project(12);
  // Takes whichever of the two core fragments comes first in the input, so the expectation follows
  // project() if its order changes.
  const FragmentId first_core = [&] {
    for (const Fragment& f : input)
      if (f.id == fid("/r/src/core.py", 1, 40) || f.id == fid("/r/src/core.py", 5, 20)) return f.id;
    return FragmentId();
  }();
  for (ScoringMode mode : {ScoringMode::Ego, ScoringMode::Ppr, ScoringMode::Bm25, ScoringMode::Rrf, ScoringMode::Pit}) {
    const char* what = scoring_mode_text(mode).data();
    ResourceLimits limits = ResourceLimits::unlimited();
    limits.max_wall_secs = 0;
    // A fresh run for each mode, so that a reason recorded under one mode cannot satisfy the check
    // for the next.
    const RunPtr run = RunState::create(limits, RunState::kNoBudget);
    const ScoringStageOutput out = stage(mode, 12, run);
    EXPECT_TRUE(run->has_reason(LimitReason::Deadline)) << what;
    EXPECT_EQ(out.core_set, CoreSet{first_core}) << what;
    for (const Fragment& f : out.fragments) EXPECT_GT(f.token_count, 0u) << what;
    ASSERT_EQ(out.scored.candidates.size(), 1u) << what;
    EXPECT_EQ(out.scored.candidates[0].id, first_core) << what;
    EXPECT_EQ(out.scored.scores.size(), 1u) << what;
    EXPECT_TRUE(out.scored.graph.nodes().empty()) << what;
    EXPECT_TRUE(out.needs.empty()) << what;
    EXPECT_TRUE(out.excerpts.empty()) << what;
  }
}

// Token counts under a stopped run: every fragment not yet counted gets one
// token per byte (with the overhead), which no real count exceeds; under a
// live run the real counts; counts already made stay.
TEST(ScoringStage, AStoppedRunCountsOneTokenPerByte) {
  std::string long_text;
  while (long_text.size() < 300 * 1024) long_text += "[[1, [2, 3]], [4, [5, [6, 7]]], 'ab'], ";
  const std::vector<Fragment> input = {frag("/r/a.py", 1, 2, FragmentKind::Function, "def f():\n    return 1\n"),
                                       frag("/r/data.py", 1, 1, FragmentKind::Function, long_text),
                                       frag("/r/b.py", 1, 1, FragmentKind::Function, "x = 1\n")};
  std::vector<Fragment> live = input;
  count_fragment_tokens_parallel(live, unlimited_run().get());

  auto token = std::make_shared<CancelFlag>();
  RunPtr run;
  {
    // The run takes up the token while the scope is open and keeps it afterwards: the cancel below
    // comes after the scope has ended and still reaches the run.
    CancelTokenScope scope(token);
    run = RunState::create(ResourceLimits::unlimited(), RunState::kNoBudget);
  }
  token->cancel();
  std::vector<Fragment> stopped = input;
  // A nonzero count marks a fragment as already counted, so this 7 must survive the stopped run.
  stopped[2].token_count = 7;
  count_fragment_tokens_parallel(stopped, run.get());
  EXPECT_TRUE(run->has_reason(LimitReason::Cancelled));
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(live[i].token_count, fragment_token_count(*input[i].content));
    // The first fragment has 22 bytes of text, so it is given 22 + 40 = 62 tokens.
    EXPECT_EQ(stopped[i].token_count, input[i].content->size() + 40);
    EXPECT_GT(stopped[i].token_count, live[i].token_count);
  }
  EXPECT_EQ(stopped[2].token_count, 7u);
}

TEST(ScoringStage, NeedsCapRecordsTheLimitOnlyWhenItBites) {
  const size_t all = stage(ScoringMode::Bm25).needs.size();
  // Keeps the smaller cap, all - 1, well above zero, so that the second case trims a list instead
  // of emptying it.
  ASSERT_GT(all, 3u);
  // A cap equal to the number of needs drops nothing and must record no reason; one less drops a
  // single need and must record it.
  for (const auto& [cap, bites] : std::vector<std::pair<uint64_t, bool>>{{all, false}, {all - 1, true}}) {
    ResourceLimits limits = ResourceLimits::unlimited();
    limits.max_needs = cap;
    auto run = RunState::create(limits, RunState::kNoBudget);
    EXPECT_EQ(stage(ScoringMode::Bm25, 12, run).needs.size(), std::min<size_t>(all, cap));
    EXPECT_EQ(run->has_reason(LimitReason::NeedLimit), bites);
  }
}

// Bit-for-bit equality of two stage outputs.
void expect_identical(const ScoringStageOutput& a, const ScoringStageOutput& b, const char* what) {
  // With equal sizes and unique keys, finding each id of a in b covers both sides. A failed ASSERT
  // leaves only this helper, so the calling test goes on to its next mode.
  ASSERT_EQ(a.scored.scores.size(), b.scored.scores.size()) << what;
  for (const auto& [id, s] : a.scored.scores) {
    auto it = b.scored.scores.find(id);
    ASSERT_NE(it, b.scored.scores.end()) << what << " " << label(id);
    // Comparing bytes is stricter than ==, which treats 0.0 and -0.0 as equal.
    EXPECT_EQ(std::memcmp(&s, &it->second, sizeof s), 0) << what << " " << label(id);
  }
  ASSERT_EQ(a.scored.candidates.size(), b.scored.candidates.size()) << what;
  // Candidates are compared by position, so a different order fails even when the same ids are
  // present.
  for (size_t i = 0; i < a.scored.candidates.size(); ++i)
    EXPECT_EQ(a.scored.candidates[i].id, b.scored.candidates[i].id) << what;
  ASSERT_EQ(a.needs.size(), b.needs.size()) << what;
  for (size_t i = 0; i < a.needs.size(); ++i)
    EXPECT_EQ(a.needs[i].role + " " + a.needs[i].name, b.needs[i].role + " " + b.needs[i].name) << what;
  EXPECT_EQ(a.scored.ppr_forward_pushes, b.scored.ppr_forward_pushes) << what;
  // Only the number of edges is compared here, not their keys or weights.
  EXPECT_EQ(a.scored.graph.edge_keys.size(), b.scored.graph.edge_keys.size()) << what;
}

TEST(ScoringStage, OneAndEightThreadsGiveTheSameScores) {
  for (ScoringMode mode : {ScoringMode::Ego, ScoringMode::Ppr, ScoringMode::Bm25, ScoringMode::Rrf, ScoringMode::Pit}) {
    ScoringStageOutput one, eight;
    // Parallel work started inside an arena is held to that arena's slots, so the same input of
    // 125 fragments runs first on one thread and then on up to eight.
    tbb::task_arena(1).execute([&] { one = stage(mode, 60); });
    tbb::task_arena(8).execute([&] { eight = stage(mode, 60); });
    expect_identical(one, eight, scoring_mode_text(mode).data());
  }
}

}  // namespace
}  // namespace quorvel
