// The selection stage (budget, commit messages, tiers, changed-file coverage,
// the evidence check), the provenance dump with its graph analyses, and the
// changed-module relevance predicate, on hand-made scored states.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "core_test_env.h"
#include "git_test_repo.h"
#include "graph/edge_stage_internal.h"
#include "graph/fragment_graph.h"
#include "interval/interval_common.h"
#include "parsers/fragment_make.h"
#include "pipeline/relevance.h"
#include "pipeline/relevance_internal.h"
#include "pipeline/select_render.h"
#include "pipeline/selection_stage.h"
#include "pipeline/selection_stage_internal.h"
#include "provenance/dump.h"
#include "select_test_support.h"
#include "util/json.h"
#include "util/text.h"

using namespace quorvel;
using quorvel::git_testing::TempDir;
using quorvel::select_test::make_fragment;
using quorvel::testing_env::ScopedEnv;

namespace {

Fragment frag(const std::string& path, uint32_t start, uint32_t end, uint32_t tokens,
              FragmentKind kind = FragmentKind::Function) {
  Fragment f = make_fragment(path, start, end, tokens, kind);
  f.content = make_shared_text("x = 1\n");
  return f;
}

ScoredState state_at(const std::string& root) {
  ScoredState s;
  s.root = root;
  s.run = RunState::create(ResourceLimits::from_env(60), 60);
  return s;
}

void write(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A run with no deadline under a token that cancels itself at its `asks`-th
// ask, as a host's cancel landing there would; asks_made() tells the asks
// made up to then.
struct ArmedRun {
  explicit ArmedRun(uint64_t asks) : armed(asks) {
    token->test_asks_left = asks;
    CancelTokenScope scope(token);
    run = RunState::create(ResourceLimits::unlimited(), RunState::kNoBudget);
  }
  uint64_t asks_made() const { return armed - token->test_asks_left.load(); }
  uint64_t armed;
  CancelFlagPtr token = std::make_shared<CancelFlag>();
  RunPtr run;
};

constexpr uint64_t kNeverCancels = uint64_t{1} << 62;

// One line of megabytes that the tokenizer merges piece by piece: two
// pieces of a million brackets each.
std::string bracket_line() { return "x = " + std::string(1'000'000, '[') + "1" + std::string(1'000'000, ']'); }

// The messages whole counts show: each subject, then each message expanded
// in turn while the expansions' tokens beyond their subjects, with the
// subjects and a token for each message, stay within a tenth of the budget.
std::vector<std::string> fitted_by_whole_counts(const std::vector<std::string>& messages, uint32_t budget) {
  std::vector<std::string> shown;
  std::vector<int64_t> subject_tokens;
  int64_t total = 0;
  for (const std::string& m : messages) {
    std::string_view line = std::string_view(m).substr(0, m.find('\n'));
    shown.emplace_back(trim_whitespace(line));
    subject_tokens.push_back(safe_token_count(shown.back()));
    total += subject_tokens.back() + 1;
  }
  for (size_t i = 0; i < messages.size(); ++i) {
    const std::string_view full = trim_whitespace(messages[i]);
    if (full == shown[i]) continue;
    total += std::max<int64_t>(safe_token_count(full) - subject_tokens[i], 0);
    if (total > budget / 10) break;
    shown[i] = std::string(full);
  }
  return shown;
}

// A graph over the fragments with unit-weight edges (source, target).
FragmentGraph graph_of(const std::vector<Fragment>& fs, const std::vector<std::pair<uint32_t, uint32_t>>& edges) {
  EdgeStageResult r;
  number_nodes(fs, r.nodes, r.node_index);
  for (auto [s, t] : edges) r.edges.push_back({1.0, s, t, EdgeCategory::Semantic, false});
  return build_fragment_graph(std::move(r));
}

}  // namespace

TEST(PipelineSelection, AutoBudget) {
  ScoredState s = state_at("/r");
  EXPECT_EQ(auto_budget(s), 8000u);
  s.fragments = {frag("/r/a.py", 1, 5, 500), frag("/r/b.py", 1, 5, 4000)};
  for (const Fragment& f : s.fragments) s.core_set.insert(f.id);
  EXPECT_EQ(auto_budget(s), 8000u);  // (500 + 1500) x 3
  for (uint32_t i = 0; i < 10; ++i) {
    s.fragments.push_back(frag("/r/c.py", i * 10 + 1, i * 10 + 5, 1500));
    s.core_set.insert(s.fragments.back().id);
  }
  EXPECT_EQ(auto_budget(s), 48000u);  // 17000 x 3, capped
}

TEST(PipelineSelection, CommitMessagesExpandWithinATenth) {
  const std::string long_body = "subject\n\n" + std::string(400, 'w') + " words";
  std::string mid_body = "subject\n\n";  // about 150 tokens: above a tenth of 1000, below a fifth
  for (int i = 0; i < 150; ++i) mid_body += " word";
  EXPECT_EQ(fit_commit_messages({"one line", "fix: a\n\nshort body"}, 1000),
            (std::vector<std::string>{"one line", "fix: a\n\nshort body"}));
  EXPECT_EQ(fit_commit_messages({"fix: a\n\nshort body", long_body}, 1000),
            (std::vector<std::string>{"fix: a\n\nshort body", "subject"}));
  EXPECT_EQ(fit_commit_messages({mid_body}, 1000), std::vector<std::string>{"subject"});
  EXPECT_EQ(fit_commit_messages({"  padded subject \r\nbody"}, 0), std::vector<std::string>{"padded subject"});
}

// Each text is counted only up to what is left of the tenth: every budget
// from nothing to past the whole of each set shows what whole counts show.
TEST(PipelineSelection, CommitMessagesFitAsWholeCountsFitThem) {
  std::string words = "subject\n\n";
  for (int i = 0; i < 40; ++i) words += " word";
  const std::vector<std::vector<std::string>> sets = {
      {"one line", "fix: a\n\nshort body"},
      {"fix: a\n\nshort body", "subject\n\n" + std::string(400, 'w') + " words"},
      {words},
      {"  padded subject \r\nbody"},
      {"\n\nafter a blank line\n\nbody"},
      {"a\n\nb", "subject only", "\u00fcn\u00efc\u00f6d\u00e9 subject\n\nbody \u2603 with more words", words, "z"},
  };
  for (const std::vector<std::string>& messages : sets) {
    int64_t whole = 0;
    // Past every subject and expansion of the set.
    for (const std::string& m : messages) whole += 2 * int64_t{safe_token_count(m)} + 2;
    for (uint32_t budget = 0; budget <= 10 * whole + 20; ++budget)
      ASSERT_EQ(fit_commit_messages(messages, budget), fitted_by_whole_counts(messages, budget))
          << messages.front() << " / " << budget;
  }
}

// A message of megabytes on one line (git takes any) is counted up to what
// is left of the tenth, and asks the selection's run as its merge goes: a
// cancel landing amid those asks leaves the message at its subject.
TEST(PipelineSelection, ACommitMessageOfMegabytesIsCountedUpToTheCapAndTheStop) {
  const std::vector<std::string> messages = {"subject\n\n" + bracket_line()};
  const std::vector<std::string> subject = {"subject"};
  {
    ArmedRun counted(kNeverCancels);
    CurrentRunGuard installed(counted.run);
    EXPECT_TRUE(fit_commit_messages(messages, 1000) == subject);  // (a megabyte text is not printed)
    EXPECT_LE(counted.asks_made(), 1u);  // over the cap before any merge
  }
  uint64_t asks = 0;
  {
    ArmedRun counted(kNeverCancels);
    CurrentRunGuard installed(counted.run);
    EXPECT_TRUE(fit_commit_messages(messages, UINT32_MAX) == messages);
    asks = counted.asks_made();
    EXPECT_GE(asks, 500u);  // about a million merge steps, asked every 1,024
  }
  for (uint64_t at : {uint64_t{1}, asks / 2, asks}) {
    ArmedRun cancelled(at);
    CurrentRunGuard installed(cancelled.run);
    EXPECT_TRUE(fit_commit_messages(messages, UINT32_MAX) == subject) << at;
    EXPECT_TRUE(cancelled.token->is_cancelled()) << at;
  }
}

// The tier of each changed file that the selection can meet: a file of a
// fragment, a candidate or an excerpt. A changed file without one (most
// files of a stopped run of very many) is given no entry.
TEST(PipelineSelection, TiersOfChangedFiles) {
  ScoredState s = state_at("/r");
  s.change_set.changed_files = {"/r/tests/test_a.py", "/r/README.md", "/r/tests/test_b.py", "/r/gen.py",
                                "/r/src/a.py",        "/r/conf/app.YML", "/r/docs/guide.rst", "/r/unplaced.py"};
  s.changes = {{"tests/test_a.py", ChangeClass::Layout, kReasonLayout},
               {"README.md", ChangeClass::Content, kReasonMultiLineHunks},
               {"tests/test_b.py", ChangeClass::Content, kReasonMultiLineHunks},
               {"gen.py", ChangeClass::Generated, kReasonGenerated},
               {"src/a.py", ChangeClass::Unknown, kReasonSingleLineHunks},
               {"conf/app.YML", ChangeClass::Mechanical, kReasonMechanical},
               {"docs/guide.rst", ChangeClass::Content, kReasonMultiLineHunks},
               {"unplaced.py", ChangeClass::Content, kReasonMultiLineHunks}};
  for (size_t i = 0; i + 3 < s.change_set.changed_files.size(); ++i)
    s.fragments.push_back(frag(s.change_set.changed_files[i], 1, 2, 5));
  s.scored.candidates = s.fragments;
  s.scored.candidates.push_back(frag("/r/conf/app.YML", 1, 2, 5));
  const Fragment excerpted = frag("/r/docs/guide.rst", 1, 2, 5);
  s.excerpts.emplace(excerpted.id, excerpted);
  ChangedFileTiers tiers = changed_file_tiers(s);
  EXPECT_EQ(tiers.size(), 7u);
  EXPECT_FALSE(tiers.count("/r/unplaced.py"));
  EXPECT_EQ(tiers["/r/tests/test_a.py"], 3);
  EXPECT_EQ(tiers["/r/README.md"], 2);
  EXPECT_EQ(tiers["/r/tests/test_b.py"], 1);
  EXPECT_EQ(tiers["/r/gen.py"], 4);
  EXPECT_EQ(tiers["/r/src/a.py"], 0);
  EXPECT_EQ(tiers["/r/conf/app.YML"], 3);
  EXPECT_EQ(tiers["/r/docs/guide.rst"], 2);
}

TEST(PipelineSelection, EnsureChangedCoversUnrepresentedFiles) {
  TempDir dir("ensure");
  const std::string root = dir.path();
  std::string generated = "# Code generated by a tool. DO NOT EDIT.\n";
  for (int i = 2; i <= 100; ++i) generated += "v" + std::to_string(i) + " = " + std::to_string(i) + "\n";
  write(root + "/gen.py", generated);
  std::string ten;
  for (int i = 1; i <= 10; ++i) ten += "line " + std::to_string(i) + "\n";
  write(root + "/ten.txt", ten);
  write(root + "/blank.txt", "  \n\n");
  ScoredState s = state_at(root);
  s.change_set.changed_files = {root + "/ten.txt", root + "/gen.py", root + "/blank.txt", root + "/missing.py"};
  std::vector<Fragment> selection;
  uint32_t left = ensure_changed(s, selection, {}, 100000);
  ASSERT_EQ(selection.size(), 2u);
  const Fragment& chunk = selection[0];  // sorted by path: gen.py first
  EXPECT_EQ(chunk.path(), root + "/gen.py");
  EXPECT_EQ(chunk.end_line(), 31u);
  EXPECT_NE(chunk.content->view().find("\n# ... [70 more lines]"), std::string::npos);
  const Fragment& whole = selection[1];
  EXPECT_EQ(whole.end_line(), 10u);
  EXPECT_EQ(whole.kind, FragmentKind::Chunk);
  EXPECT_EQ(whole.token_count, safe_token_count(ten) + 40);
  EXPECT_EQ(left, 100000u - chunk.token_count - whole.token_count);

  // A stopped run reads no file: only a changed file with a fragment of
  // its own is represented.
  {
    auto token = std::make_shared<CancelFlag>();
    RunPtr stopped;
    {
      CancelTokenScope scope(token);
      stopped = RunState::create(ResourceLimits::unlimited(), RunState::kNoBudget);
    }
    token->cancel();
    CurrentRunGuard installed(stopped);
    ScoredState cut = state_at(root);
    cut.change_set.changed_files = s.change_set.changed_files;
    cut.fragments = {frag(root + "/blank.txt", 1, 2, 7)};
    std::vector<Fragment> picked;
    EXPECT_EQ(ensure_changed(cut, picked, {}, 100000), 100000u - 7);
    ASSERT_EQ(picked.size(), 1u);
    EXPECT_EQ(picked[0].path(), root + "/blank.txt");
  }

  // Everything represented: nothing read, nothing added.
  std::vector<Fragment> full = selection;
  s.change_set.changed_files = {root + "/gen.py"};
  EXPECT_EQ(ensure_changed(s, full, {}, 5), 5u);
  EXPECT_EQ(full.size(), 2u);
}

// A whole-file chunk is counted only up to the tokens left: it is made and
// picked exactly when its whole count and the fragment overhead fit, at
// every edge of the room, for plain, generated and non-ASCII texts.
TEST(PipelineSelection, AWholeFileChunkFitsExactlyWhenItsWholeCountDoes) {
  TempDir dir("chunkroom");
  const std::string root = dir.path();
  std::string generated = "# Code generated by a tool. DO NOT EDIT.\n";
  for (int i = 2; i <= 100; ++i) generated += "v" + std::to_string(i) + " = " + std::to_string(i) + "\n";
  const std::vector<std::pair<std::string, std::string>> files = {
      {"ten.txt", "line 1\nline 2\nline 3\n"},
      {"gen.py", generated},
      {"words.txt", "\u00fcn\u00efc\u00f6d\u00e9 \u2603 \u6f22\u5b57 words\n  indented\n"},
      {"one.txt", "x"},
  };
  for (const auto& [name, text] : files) {
    write(root + "/" + name, text);
    ScoredState s = state_at(root);
    s.change_set.changed_files = {root + "/" + name};
    std::vector<Fragment> whole;
    ensure_changed(s, whole, {}, UINT32_MAX);
    ASSERT_EQ(whole.size(), 1u) << name;
    const uint32_t tokens = whole[0].token_count;
    EXPECT_EQ(tokens, safe_token_count(*whole[0].content) + 40) << name;
    for (const uint32_t room : {tokens + 1, tokens, tokens - 1, 41u, 40u, 1u}) {
      const bool fits = tokens <= room;
      std::vector<Fragment> picked;
      EXPECT_EQ(ensure_changed(s, picked, {}, room), fits ? room - tokens : room) << name << " / " << room;
      ASSERT_EQ(picked.size(), fits ? 1u : 0u) << name << " / " << room;
      if (fits) {
        EXPECT_EQ(picked[0].id, whole[0].id);
        EXPECT_EQ(picked[0].token_count, tokens);
        EXPECT_EQ(picked[0].content->view(), whole[0].content->view());
      }
    }
  }
}

// A changed file of megabytes on one line without a fragment: its chunk's
// count asks the selection's run as its merge goes, and a cancel landing
// amid those asks makes no chunk and reads no further file; a room below
// the line's least count ends the count before any merge.
TEST(PipelineSelection, AWholeFileChunkOfMegabytesOnOneLineIsCountedUpToTheRoomAndTheStop) {
  TempDir dir("chunkline");
  const std::string root = dir.path();
  write(root + "/line.txt", bracket_line() + "\n");
  write(root + "/next.txt", "next\n");
  ScoredState s = state_at(root);
  s.change_set.changed_files = {root + "/line.txt", root + "/next.txt"};
  uint64_t asks = 0;
  {
    ArmedRun counted(kNeverCancels);
    CurrentRunGuard installed(counted.run);
    std::vector<Fragment> picked;
    ensure_changed(s, picked, {}, UINT32_MAX);
    ASSERT_EQ(picked.size(), 2u);
    EXPECT_EQ(picked[0].token_count, safe_token_count(bracket_line() + "\n") + 40);
    asks = counted.asks_made();
    EXPECT_GE(asks, 500u);  // about a million merge steps, asked every 1,024
  }
  {
    ArmedRun counted(kNeverCancels);
    CurrentRunGuard installed(counted.run);
    std::vector<Fragment> picked;
    const uint32_t left = ensure_changed(s, picked, {}, 1000);
    ASSERT_EQ(picked.size(), 1u);
    EXPECT_EQ(picked[0].path(), root + "/next.txt");
    EXPECT_EQ(left, 1000u - picked[0].token_count);
    EXPECT_LE(counted.asks_made(), 3u);  // the stage's own looks at the run
  }
  for (uint64_t at : {uint64_t{2}, asks / 2, asks}) {
    ArmedRun cancelled(at);
    CurrentRunGuard installed(cancelled.run);
    std::vector<Fragment> picked;
    EXPECT_EQ(ensure_changed(s, picked, {}, UINT32_MAX), UINT32_MAX) << at;
    EXPECT_TRUE(picked.empty()) << at;
    EXPECT_TRUE(cancelled.token->is_cancelled()) << at;
  }
}

// The flags made once per request say of each changed file whether a
// fragment of the state has its path (a path that is not UTF-8 matched as its
// fragments hold it); each pass that reads them answers as when it looked the
// files up itself. The oracle compares every fragment's path with every file.
TEST(PipelineSelection, SharedFragmentFlagsAnswerAsEachPassDid) {
  const std::string odd = std::string("/r/odd\xff.py");
  struct Case {
    const char* name;
    std::vector<std::string> with_fragments;  // paths of the state's fragments, in their order
  };
  const std::vector<std::string> in_order = {"/r/a.py", "/r/b.bin", odd, "/r/sub/d.py", "/r/c.py", "/r/conf/x.yml"};
  const std::vector<Case> cases = {
      {"no fragments", {}},
      {"runs of one file's fragments", {"/r/a.py", "/r/a.py", "/r/c.py", "/r/a.py"}},
      {"a path that is not UTF-8", {odd, "/r/sub/d.py"}},
      {"every file", {"/r/a.py", "/r/b.bin", odd, "/r/sub/d.py", "/r/c.py", "/r/conf/x.yml"}},
      {"a fragment of no changed file", {"/r/elsewhere.py"}},
      {"files after one of no changed file", {"/r/zz.py", "/r/a.py", "/r/c.py"}},
      {"files in falling order", {"/r/sub/d.py", "/r/c.py", "/r/a.py", "/r/a.py"}},
      {"changed files, then others, then changed again", {"/r/a.py", "/r/c.py", "/r/b0.py", "/r/sub/d.py", "/r/a.py"}},
  };
  // The changed files as git lists them, out of order, and with one given
  // twice; in the order of their texts, with one given twice; in order but
  // for a file past every fragment's.
  std::vector<std::string> reversed(in_order.rbegin(), in_order.rend());
  std::vector<std::string> repeated = in_order;
  repeated.insert(repeated.begin() + 3, "/r/c.py");
  std::vector<std::string> ascending = in_order;
  std::sort(ascending.begin(), ascending.end());
  std::vector<std::string> ascending_repeated = ascending;
  ascending_repeated.insert(ascending_repeated.begin() + 2, ascending[2]);
  std::vector<std::string> falls_late = ascending;
  falls_late.push_back("/r/b.bin");
  for (const std::vector<std::string>& changed :
       {in_order, reversed, repeated, ascending, ascending_repeated, falls_late}) {
    for (const Case& c : cases) {
      ScoredState s = state_at("/r");
      s.change_set.changed_files = changed;
      for (const std::string& file : changed)
        s.changes.push_back({relative_to_root("/r", file), ChangeClass::Content, kReasonMultiLineHunks});
      uint32_t line = 1;
      for (const std::string& path : c.with_fragments) {
        s.fragments.push_back(frag(path, line, line + 1, 5));
        line += 3;
      }
      s.scored.candidates = s.fragments;
      s.scored.candidates.push_back(frag("/r/conf/x.yml", 1, 2, 5));
      const FragmentedFiles fragmented = fragmented_files(changed, s.fragments);
      ASSERT_EQ(fragmented.has.size(), changed.size()) << c.name;
      std::vector<std::string> without_list;
      for (size_t i = 0; i < changed.size(); ++i) {
        bool oracle = false;
        for (const Fragment& f : s.fragments) oracle = oracle || f.path() == changed[i];
        EXPECT_EQ(fragmented.has_fragment(i), oracle) << c.name << ": " << changed[i];
        if (!oracle) without_list.push_back(relative_to_root("/r", changed[i]));
      }
      const std::vector<std::string_view> without_views(without_list.begin(), without_list.end());
      const SortedPathSet without_oracle(without_views);
      EXPECT_EQ(changed_files_without_fragments("/r", changed, fragmented), without_oracle) << c.name;
      EXPECT_EQ(changed_files_without_fragments("/r", changed, s.fragments), without_oracle) << c.name;
      // Tiers are given to the changed files of the candidates (here every
      // fragment and one more file's).
      ChangedFileTiers tiers = changed_file_tiers(s);
      EXPECT_TRUE(tiers.count("/r/conf/x.yml")) << c.name;
      std::set<std::string> tiered;
      for (const std::string& file : changed)
        if (file == "/r/conf/x.yml" || std::count(c.with_fragments.begin(), c.with_fragments.end(), file))
          tiered.insert(file);
      EXPECT_EQ(tiers.size(), tiered.size()) << c.name;
    }
  }
  // Many changed files in order, every one with fragments in their order,
  // then a few fragments of earlier files again (a signature fragment's) and
  // of no changed file: the few are searched for among the changed files.
  {
    std::vector<std::string> changed;
    for (int i = 0; i < 200; ++i) changed.push_back("/r/m" + std::to_string(1000 + i) + ".py");
    changed.insert(changed.begin() + 50, std::string("/r/m1049\xfe.py"));
    std::vector<Fragment> fragments;
    for (size_t i = 0; i < changed.size(); i += 1 + i % 3) fragments.push_back(frag(changed[i], 1, 2, 5));
    for (const char* again : {"/r/m1020.py", "/r/m1003.py", "/r/zz.py", "/r/m1097.py"})
      fragments.push_back(frag(again, 4, 5, 5));
    fragments.push_back(frag(changed[50], 4, 5, 5));
    const FragmentedFiles fragmented = fragmented_files(changed, fragments);
    EXPECT_TRUE(fragmented.ascending);
    for (size_t i = 0; i < changed.size(); ++i) {
      bool oracle = false;
      for (const Fragment& f : fragments) oracle = oracle || f.path() == changed[i];
      EXPECT_EQ(fragmented.has_fragment(i), oracle) << changed[i];
    }
    // The tiers of the few asked files are searched for among the ordered
    // changed files: the same as a look at every changed file, a file named
    // twice, the one that is not UTF-8 and one that is no changed file
    // among them.
    ScoredState s = state_at("/r");
    s.change_set.changed_files = changed;
    s.change_set.changed_files.insert(s.change_set.changed_files.begin() + 120, changed[119]);
    for (size_t i = 0; i < s.change_set.changed_files.size(); ++i)
      s.changes.push_back({relative_to_root("/r", s.change_set.changed_files[i]),
                           i % 2 ? ChangeClass::Layout : ChangeClass::Generated, kReasonLayout});
    s.fragments = fragments;
    s.scored.candidates = {fragments[2], frag(changed[50], 1, 2, 5), frag("/r/zz.py", 4, 5, 5),
                           frag(changed[119], 1, 2, 5)};
    const Fragment excerpt = frag(changed[7], 1, 2, 5);
    s.excerpts.emplace(excerpt.id, excerpt);
    const FragmentedFiles ordered = fragmented_files(s.change_set.changed_files, s.fragments);
    ASSERT_TRUE(ordered.ascending);
    const ChangedFileTiers searched = changed_file_tiers(s, &ordered);
    EXPECT_EQ(searched, changed_file_tiers(s));
    EXPECT_EQ(searched.size(), 4u);
    EXPECT_EQ(searched.at(changed[119]), 4);  // the later of its two entries
    const std::vector<Fragment> one = {frag("/r/a.py", 1, 2, 5)};
    EXPECT_FALSE(fragmented_files({"/r/b.py", "/r/a.py"}, one).ascending);
  }

  // A changed file whose fragments are no candidate, nor an excerpt's file,
  // gets no tier: the selection never asks it (a stopped run of a million
  // files parsed them all but placed a few).
  ScoredState s = state_at("/r");
  s.change_set.changed_files = {"/r/a.py", "/r/b.py", "/r/c.py"};
  for (const std::string& file : s.change_set.changed_files) {
    s.changes.push_back({relative_to_root("/r", file), ChangeClass::Content, kReasonMultiLineHunks});
    s.fragments.push_back(frag(file, 1, 2, 5));
  }
  s.scored.candidates = {frag("/r/b.py", 1, 2, 5)};
  const Fragment excerpt = frag("/r/c.py", 1, 2, 5);
  s.excerpts.emplace(excerpt.id, excerpt);
  const ChangedFileTiers tiers = changed_file_tiers(s);
  EXPECT_EQ(tiers.size(), 2u);
  EXPECT_FALSE(tiers.count("/r/a.py"));
  EXPECT_TRUE(tiers.count("/r/b.py") && tiers.count("/r/c.py"));
}

// Changed files without a fragment, by their paths below the root; a path
// that is not UTF-8 is matched by its bytes, as its fragments hold it.
TEST(PipelineSelection, ChangedFilesWithoutFragments) {
  const std::string odd = std::string("/r/odd\xff.py");
  const std::vector<Fragment> fragments = {make_fragment("/r/a.py", 1, 2, 10), make_fragment("/r/a.py", 4, 9, 10),
                                           make_fragment("/r/c.py", 1, 1, 10), make_fragment(odd, 1, 1, 10),
                                           make_fragment("/r/a.py", 11, 12, 10)};
  const std::vector<std::string> changed = {"/r/a.py", "/r/b.bin", odd, "/r/sub/d.py", "/r/c.py"};
  EXPECT_EQ(changed_files_without_fragments("/r", changed, fragments),
            (SortedPathSet{"b.bin", "sub/d.py"}));
  EXPECT_EQ(changed_files_without_fragments("/r", changed, FragmentedFiles{}).size(), changed.size());

  // The change entries name each description's path once and mark those
  // without fragments.
  ContextResult result;
  std::vector<ChangeDescription> described;
  for (const std::string& file : changed)
    described.push_back({relative_to_root("/r", file), ChangeClass::Content, kReasonMultiLineHunks});
  fill_change_entries(result, described, changed_files_without_fragments("/r", changed, fragments));
  std::vector<std::string> without;
  for (const ChangeEntry& e : result.changes)
    if (e.no_fragments) without.push_back(e.path);
  EXPECT_EQ(without, (std::vector<std::string>{"b.bin", "sub/d.py"}));
  EXPECT_EQ(result.changed_files, (std::vector<std::string>{"a.py", "b.bin", "odd\xff.py", "sub/d.py", "c.py"}));
}

TEST(PipelineSelection, EnsureChangedPicksByRankThenSize) {
  ScoredState s = state_at("/r");
  const Fragment core = frag("/r/a.py", 1, 30, 300);
  const Fragment small = frag("/r/a.py", 40, 45, 50);
  const Fragment huge = frag("/r/b.py", 1, 5, 900);
  const Fragment inner = frag("/r/c.py", 3, 4, 20);
  const Fragment outer = frag("/r/c.py", 1, 10, 60);
  const Fragment wider = frag("/r/d.py", 1, 9, 40);
  const Fragment narrower = frag("/r/d.py", 20, 29, 30);
  s.fragments = {small, core, huge, inner, wider, narrower};
  s.core_set = {core.id, inner.id};
  s.change_set.changed_files = {"/r/a.py", "/r/b.py", "/r/c.py", "/r/d.py"};
  std::vector<Fragment> selection = {outer};  // c.py is represented
  EXPECT_EQ(ensure_changed(s, selection, {}, 400), 70u);
  ASSERT_EQ(selection.size(), 3u);
  EXPECT_EQ(selection[1].id, core.id);  // the core fragment before the smaller one; b.py does not fit
  EXPECT_EQ(selection[2].id, narrower.id);  // of equal rank and both fitting, the smaller

  // A pick that overlaps a selected span blocks its file.
  selection = {frag("/r/a.py", 20, 35, 10)};
  s.change_set.changed_files = {"/r/a.py"};
  EXPECT_EQ(ensure_changed(s, selection, {}, 400), 400u);
  EXPECT_EQ(selection.size(), 1u);
}

TEST(PipelineSelection, StageBudgetsAndEvidence) {
  TempDir dir("stage");
  ScoredState s = state_at(dir.path());
  const Fragment big = frag(dir.path() + "/a.py", 1, 50, 5000);
  s.fragments = {big};
  s.scored.candidates = {big};
  s.core_set = {big.id};
  s.scored.scores = {{big.id, 1.0}};
  s.change_set.changed_files = {dir.path() + "/a.py", dir.path() + "/none.py"};
  s.header_tokens = 300;
  auto r = run_selection_stage(s, 100, std::nullopt);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->budget_tokens, 100u);
  EXPECT_EQ(r->budget_requested, 100u);
  EXPECT_EQ(r->fragment_budget, 0u);
  EXPECT_TRUE(r->fragments.empty());
  EXPECT_EQ(r->limit_reasons, std::vector<LimitReason>{LimitReason::EvidenceBudgetExceeded});

  s.change_set.changed_files = {dir.path() + "/none.py"};
  r = run_selection_stage(s, std::nullopt, std::nullopt);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->budget_requested);
  EXPECT_EQ(r->budget_tokens, 8000u);
  EXPECT_TRUE(r->limit_reasons.empty());
}

// The shown messages' tokens beyond the head's subject (which the header's
// tokens hold) come out of the fragments' budget as whole counts take them,
// the subject counted only up to the shown messages' count: a subject of
// megabytes on one line costs no more than they do.
TEST(PipelineSelection, ShownMessagesBeyondTheSubjectCostWhatWholeCountsSay) {
  TempDir dir("messages");
  const std::string line = bracket_line();
  const uint32_t line_tokens = safe_token_count(line);
  struct Row {
    std::vector<std::string> messages;
    std::optional<std::string> subject;
  };
  const std::vector<Row> rows = {
      {{}, std::nullopt},
      {{}, "subject"},
      {{"subject"}, "subject"},
      {{"fix: a\n\nshort body"}, "fix: a"},
      {{"one", "two\n\nthe body of two"}, "two"},
      {{"short"}, "a subject far longer than the one message shown"},
      {{"short\n\nand a body"}, line},
  };
  for (const Row& row : rows) {
    for (const uint32_t budget : {0u, 25u, 40u, 400u, 8000u}) {
      ScoredState s = state_at(dir.path());
      s.change_set.commit_messages = row.messages;
      s.change_set.commit_message = row.subject;
      s.header_tokens = 30;
      auto r = run_selection_stage(s, budget, std::nullopt);
      ASSERT_TRUE(r.ok());
      std::string shown;
      for (const std::string& m : r->commit_messages) shown += (shown.empty() ? "" : "\n") + m;
      EXPECT_EQ(r->commit_messages, fitted_by_whole_counts(row.messages, budget));
      const int64_t subject = row.subject == line ? line_tokens : safe_token_count(row.subject.value_or(""));
      const int64_t overhead = std::max<int64_t>(safe_token_count(shown) - subject, 0) + 30;
      EXPECT_EQ(r->fragment_budget, std::max<int64_t>(budget - overhead, 0))
          << row.subject.value_or("-").substr(0, 40) << " / " << budget;
    }
  }
}

TEST(PipelineSelection, ProvenanceDump) {
  TempDir dir("dump");
  ScoredState s = state_at("/r");
  const Fragment a = frag("/r/a.py", 1, 5, 10);
  const Fragment b = frag("/r/B.py", 1, 5, 20, FragmentKind::FunctionSignature);
  const Fragment c = frag("/r/c.py", 9, 12, 30);
  const Fragment c2 = frag("/r/c.py", 1, 4, 30);
  const Fragment lone = frag("/r/d.py", 1, 2, 5);
  s.scored.candidates = {c, lone, a, b, c2};
  s.scored.graph = graph_of(s.scored.candidates, {});
  s.core_set = {a.id};
  s.discovery_sources = {{"/r/c.py", "lexical_bm25"}};
  s.scored.scores = {{a.id, 0.5}, {b.id, 0.25}, {c.id, std::nan("")}};
  // Node numbering is by id: B.py, a.py, c.py:1-4, c.py:9-12, d.py.
  s.scored.graph = graph_of(s.scored.candidates, {{1, 0}, {0, 3}, {3, 2}});
  const std::string path = dir.path() + "/deep/er/dump.jsonl";
  {
    ScopedEnv env("QUORVEL_PROVENANCE_DUMP", path);
    ASSERT_TRUE(run_selection_stage(s, 1000, 0.0).ok());
  }
  std::ifstream in(path);
  std::vector<Json> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(Json::parse(line));
  ASSERT_EQ(lines.size(), 5u);
  std::vector<std::string> order;
  for (const Json& l : lines) order.push_back(l["path"].get<std::string>() + ":" + std::to_string(l["start"].get<int>()));
  EXPECT_EQ(order, (std::vector<std::string>{"/r/B.py:1", "/r/a.py:1", "/r/c.py:1", "/r/c.py:9", "/r/d.py:1"}));
  EXPECT_EQ(dump_json(lines[0]),
            R"({"path":"/r/B.py","start":1,"end":5,"kind":"functionsignature","tokens":20,"relevance":0.25,)"
            R"("is_core":false,"selected":false,"seed_hops":1,"discovery_source":null,"incoming_mass":{"semantic":0.5}})");
  EXPECT_EQ(lines[1]["seed_hops"], 0);
  EXPECT_EQ(lines[1]["is_core"], true);
  EXPECT_EQ(lines[3]["seed_hops"], 2);               // two edges away, against the edge direction
  EXPECT_EQ(dump_json(lines[3]["incoming_mass"]), R"({"semantic":0.25})");
  EXPECT_EQ(dump_json(lines[2]["incoming_mass"]), R"({"semantic":null})");  // a NaN source score
  EXPECT_EQ(lines[2]["seed_hops"], 3);
  EXPECT_EQ(lines[2]["relevance"], 0.0);
  EXPECT_TRUE(lines[3]["relevance"].is_null());
  EXPECT_EQ(lines[3]["discovery_source"], "lexical_bm25");
  EXPECT_EQ(lines[4]["seed_hops"], -1);

  // A parent that is a file: the dump fails, the run does not.
  write(dir.path() + "/file", "x");
  ScopedEnv env("QUORVEL_PROVENANCE_DUMP", dir.path() + "/file/dump.jsonl");
  EXPECT_TRUE(run_selection_stage(s, 1000, 0.0).ok());
  EXPECT_FALSE(dump_fragment_provenance(s, {}, dir.path() + "/file/dump.jsonl").ok());
}

TEST(PipelineSelection, IncomingMassTopSource) {
  ScoredState s = state_at("/r");
  const Fragment t = frag("/r/t.py", 1, 2, 1);
  const Fragment x = frag("/r/x.py", 1, 2, 1);
  const Fragment y = frag("/r/y.py", 1, 2, 1);
  const Fragment neg = frag("/r/z.py", 1, 2, 1);
  s.scored.candidates = {t, x, y, neg};
  s.scored.graph = graph_of(s.scored.candidates, {{1, 0}, {2, 0}, {3, 0}, {0, 1}});
  s.scored.scores = {{x.id, 0.5}, {y.id, 0.5}, {neg.id, -1.0}, {t.id, 0.0}};
  IncomingMassTable table = incoming_mass_table(s);
  ASSERT_EQ(table.size(), 1u);  // x gets nothing from t, whose score is 0
  const IncomingMass& m = table[t.id].at("semantic");
  EXPECT_EQ(m.total, 1.0);
  EXPECT_EQ(m.top_source, x.id);  // equal contributions: the byte-smaller path
}

TEST(PipelineRelevance, StemsAndImportLines) {
  EXPECT_EQ(changed_module_stems({"/r/src/mod.rs", "/r/lib/index.ts", "/r/app/__init__.py", "/r/src/db.py",
                                  "/r/src/models.py", "/r/.hidden", "/r/a.b.tar"}),
            (std::vector<std::string>{"models", ".hidden", "a.b"}));
  TempDir dir("relevance");
  const std::string root = dir.path();
  write(root + "/uses.py", "x = 1\n  from parser import parse\n");
  write(root + "/comment.py", "# import parser\n");
  write(root + "/notes.md", "import parser\n");
  write(root + "/part.py", "import parsers\n");
  // Invalid bytes read as U+FFFD: a line that starts with one is no import.
  write(root + "/lossy.py", "\xff\xfe\r\n\timport parser\r\n");
  write(root + "/lossy_head.py", "\xffimport parser\n");
  write(root + "/last.py", "x = 1\nimport parser");
  ImportPredicateContext context;
  context.root = root;
  context.stems = {"parser"};
  context.relevant_paths = {"notes.md"};
  EXPECT_TRUE(imports_changed_module(context, "uses.py"));
  EXPECT_FALSE(imports_changed_module(context, "comment.py"));
  EXPECT_TRUE(imports_changed_module(context, "notes.md"));  // relevant without being read
  EXPECT_FALSE(imports_changed_module(context, "part.py"));
  EXPECT_FALSE(imports_changed_module(context, "missing.py"));
  EXPECT_TRUE(imports_changed_module(context, "lossy.py"));
  EXPECT_FALSE(imports_changed_module(context, "lossy_head.py"));
  EXPECT_TRUE(imports_changed_module(context, "last.py"));
  context.relevant_paths = {};
  EXPECT_FALSE(imports_changed_module(context, "notes.md"));
  context.stems.clear();
  EXPECT_FALSE(imports_changed_module(context, "uses.py"));
}

// The changed modules' stems (a string per changed file, sorted) are made
// when a path that is neither changed nor selected is asked about, not for
// the changed files a stopped run limited.
TEST(PipelineRelevance, ChangedModuleStemsAreMadeAtTheirFirstUse) {
  TempDir dir("stems");
  const std::string root = dir.path();
  write(root + "/other.py", "import parser\n");
  write(root + "/notes.md", "import parser\n");
  ScoredState s = state_at(root);
  s.change_set.changed_files = {root + "/src/parser.py", root + "/src/db.py", root + "/lib/parser.rs"};
  ImportPredicateContext context = import_predicate_context(s, {});
  ASSERT_TRUE(context.lazy_stems);
  const std::shared_ptr<const LazyStems> stems = context.lazy_stems;
  const auto relevant = relevance_predicate(std::move(context));
  // Per row: the path asked, its answer, and whether the stems are made by then.
  const struct {
    const char* path;
    bool relevant;
    bool made;
  } rows[] = {{"src/parser.py", true, false}, {"lib/parser.rs", true, false}, {"notes.md", false, false},
              {"other.py", true, true}};
  for (const auto& row : rows) {
    EXPECT_EQ(relevant(row.path), row.relevant) << row.path;
    EXPECT_EQ(stems->made(), row.made) << row.path;
  }
  EXPECT_EQ(stems->get(), std::vector<std::string>{"parser"});
}

// The predicate for a run's limited files answers them side by side (each
// worker through a batch session of its own) as the predicate that reads
// each file when asked: at a revision (its texts, not the working tree's),
// and in the working tree.
TEST(PipelineRelevance, LimitedFilesAnsweredSideBySideAsOneByOne) {
  git_testing::TestRepo repo;
  const std::map<std::string, std::string> files = {
      {"uses.py", "x = 1\n  from parser import parse\n"}, {"comment.py", "# import parser\n"},
      {"notes.md", "import parser\n"},                      {"part.py", "import parsers\n"},
      {"lossy.py", "\xff\xfe\r\n\timport parser\r\n"},      {"lossy_head.py", "\xffimport parser\n"},
      {"last.py", "x = 1\nimport parser"}};
  for (const auto& [path, text] : files) repo.write(path, text);
  for (int i = 0; i < 40; ++i) repo.write("m" + std::to_string(i) + ".py", i % 3 ? "import os\n" : "import parser\n");
  const std::string commit = repo.commit("files");
  repo.write("uses.py", "x = 2\n");  // the working tree no longer imports it
  repo.write("m1.py", "import parser\n");
  std::vector<std::string> paths = {"missing.py"};
  for (const auto& [path, text] : files) paths.push_back(path);
  for (int i = 0; i < 40; ++i) paths.push_back("m" + std::to_string(i) + ".py");

  for (const bool at_revision : {true, false}) {
    SCOPED_TRACE(at_revision ? "at the revision" : "in the working tree");
    ScoredState s = state_at(repo.root());
    s.change_set.changed_files = {repo.path("lib/parser.py")};
    if (at_revision) s.run->attach_source_store(std::make_shared<SourceStore>(repo.root(), commit));
    for (const std::string& path : paths) s.run->note_limited_file(LimitReason::FileTooLarge, path);
    s.run->note_limited_file(LimitReason::FileTooLarge, "lib/parser.py");  // a changed file
    const Fragment selected = frag(repo.path("part.py"), 1, 1, 1);
    const auto side_by_side = limited_file_relevance(s, {selected});
    const auto one_by_one = relevance_predicate(import_predicate_context(s, {selected}));
    // Answered beside the selection, with the changed files' context: the
    // predicate shares it, and a changed file is never asked about.
    const auto answers = limited_import_answers(s);
    const auto beside = limited_file_relevance(s, {selected}, answers);
    if (at_revision) {
      ASSERT_TRUE(answers && answers->context);
      EXPECT_EQ(answers->by_path.size(), paths.size());
      EXPECT_EQ(answers->by_path.count("lib/parser.py"), 0u);
    }
    for (const std::string& path : paths) EXPECT_EQ(side_by_side(path), one_by_one(path)) << path;
    for (const std::string& path : paths) EXPECT_EQ(beside(path), one_by_one(path)) << path;
    EXPECT_TRUE(beside("lib/parser.py"));
    EXPECT_TRUE(beside("part.py"));
    EXPECT_EQ(side_by_side("other.py"), one_by_one("other.py"));
    EXPECT_TRUE(side_by_side("part.py"));  // a selected fragment's file
    EXPECT_TRUE(side_by_side("m0.py"));
    EXPECT_EQ(side_by_side("uses.py"), at_revision);
    EXPECT_EQ(side_by_side("m1.py"), !at_revision);
    EXPECT_TRUE(side_by_side("lossy.py"));
  }
}
