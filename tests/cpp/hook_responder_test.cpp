// The hook event responder end to end on repositories made by the tests,
// with the review workers' analysis replaced by hand-made impact reports, so
// that every road (gate, markers, reminders, timeouts, crashes, retries,
// searches) is shown without the analysis itself.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "core_test_env.h"
#include "git_test_repo.h"
#include "git/git_error.h"
#include "hook/answers.h"
#include "hook/edited_names.h"
#include "hook/fingerprint.h"
#include "hook/markers.h"
#include "hook/responder.h"
#include "hook/search_review.h"
#include "hook/search_review_internal.h"
#include "hook/workers.h"
#include "hook/workers_internal.h"
#include "impact/markdown.h"
#include "resource/run_state.h"

namespace quorvel::hook {
namespace {

namespace fs = std::filesystem;
using git_testing::TestRepo;
using testing_env::ScopedEnv;

// A report with one changed definition `name` and, optionally, one caller.
ImpactReport report_with(const std::string& name, bool caller, bool partial = false) {
  ImpactReport r;
  r.name = "impact";
  r.range = "HEAD";
  r.changed_files = {"lib.py"};
  ChangedDefinition d;
  d.path = "lib.py";
  d.symbol = name;
  d.lines = "1-2";
  d.kind = "function";
  if (caller) {
    ImpactCaller c;
    c.path = "app.py";
    c.symbol = "main";
    c.lines = "3-4";
    c.evidence = std::string(kEvidenceResolved);
    c.sites = {4};
    d.callers.push_back(c);
  }
  r.changed.push_back(d);
  if (partial) r.limits.push_back(LimitReason::Deadline);
  r.empty = false;
  return r;
}

struct Analysis {
  std::atomic<int> calls{0};
  std::function<Result<ImpactReport>(const std::string&, const std::string&)> body;
  ChangeGaps gaps;  // what the analysis says it could not see of the change
  // A copy of the current body: a worker still running after its call gave
  // up never sees the body of a later call (or a fixture that is gone).
  ImpactAnalysis fn() {
    return [counter = &calls, body = body, gaps = gaps](const std::string& root, const std::string& range,
                                                        ScoringMode, uint64_t) -> Result<ReviewedChange> {
      ++*counter;
      Result<ImpactReport> report = body(root, range);
      if (!report) return report.error();
      return ReviewedChange{std::move(*report), gaps};
    };
  }
};

struct ResponderTest : ::testing::Test {
  git_testing::TempDir cache{"hook-cache"};
  ScopedEnv cache_env{"QUORVEL_CACHE_DIR", cache.path()};
  TestRepo repo;
  Analysis analysis;

  void SetUp() override {
    repo.write("lib.py", "def helper():\n    return 1\n");
    repo.write("app.py", "from lib import helper\n\ndef main():\n    return helper()\n");
    repo.commit("first");
    analysis.body = [](const std::string&, const std::string&) { return Result<ImpactReport>(report_with("helper", true)); };
  }

  std::string event(const std::string& command, const std::string& session = "s1") const {
    return Json{{"session_id", session}, {"cwd", repo.root()}, {"tool_name", "Bash"},
                {"tool_input", {{"command", command}}}}.dump();
  }
  // The agent's own search tool, in the repository.
  std::string grep_event(const std::string& pattern) const {
    return Json{{"session_id", "s1"}, {"cwd", repo.root()}, {"tool_name", "Grep"},
                {"tool_input", {{"pattern", pattern}}}}.dump();
  }
  HookReply call(bool post, const std::string& ev, bool gate, HookOutcome& out,
                 Clock::time_point started = Clock::now()) {
    return hook_respond_event(post, ev, gate, started, out, analysis.fn());
  }
  std::vector<std::string> markers() const {
    std::vector<std::string> names;
    if (fs::exists(cache.path() + "/quorvel/seen")) {
      for (const auto& e : fs::directory_iterator(cache.path() + "/quorvel/seen")) names.push_back(e.path().filename());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  std::vector<std::string> marker_kinds() const {
    std::vector<std::string> kinds;
    for (const std::string& n : markers()) kinds.push_back(n.substr(0, n.find('-')));
    return kinds;
  }
  Json answer(const HookReply& r) const { return Json::parse(*r.answer); }
  // The text of a "could not run" note, checked to be one that never denies;
  // "" for any other reply.
  std::string failure_note(const HookReply& r) const {
    if (!r.answer) return "";
    const Json inner = answer(r)["hookSpecificOutput"];
    EXPECT_FALSE(inner.contains("permissionDecision")) << *r.answer;
    const std::string text = inner["additionalContext"];
    constexpr std::string_view kFrame = "quorvel did not analyse this command: its review could not run: ";
    return text.starts_with(kFrame) ? text : "";
  }
};

TEST_F(ResponderTest, PayloadsAndSilence) {
  HookOutcome o;
  HookReply r = call(false, "{not json", false, o);
  EXPECT_FALSE(r.answer);
  EXPECT_EQ(r.label, "error:payload");
  HookOutcome e;
  EXPECT_EQ(call(false, "{}", false, e).label, "no-trigger");
  HookOutcome n;
  call(false, R"({"session_id":7,"tool_input":{"command":"ls"}})", false, n);
  EXPECT_EQ(n.session, std::nullopt);
  HookOutcome a;
  EXPECT_EQ(call(true, "[1,2]", false, a).label, "no-trigger");
  for (const char* quiet : {"git diff --stat", "git diff | less", "git log -3"}) {
    HookOutcome q;
    EXPECT_EQ(call(true, event(quiet), false, q).label, "no-trigger") << quiet;
  }
  EXPECT_EQ(analysis.calls, 0);
}

TEST_F(ResponderTest, StrictGateDeniesCommitsThatStageForThemselves) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    HookOutcome o;
    HookReply r = call(false, event("git commit -a -m x"), true, o);
    ASSERT_TRUE(r.answer);
    EXPECT_EQ(*r.answer, strict_denial_json());
    EXPECT_EQ(o.label, label::kDenied);
    EXPECT_EQ(marker_kinds(), (std::vector<std::string>{"before"}));
  }
  HookOutcome s;
  EXPECT_EQ(*call(false, event("git commit -S -a -m x"), true, s).answer, strict_denial_json());
  EXPECT_EQ(analysis.calls, 0);
}

TEST_F(ResponderTest, GatedCommitIsReviewedDeniedThenPassed) {
  repo.write("lib.py", "def helper():\n    return 2\n");
  repo.must({"add", "lib.py"});
  HookOutcome o;
  HookReply r = call(false, event("git commit -m x"), true, o);
  ASSERT_TRUE(r.answer);
  const Json doc = answer(r);
  const std::string context = doc["hookSpecificOutput"]["additionalContext"];
  EXPECT_TRUE(context.starts_with("quorvel reviewed the index this commit will record. What it reaches outside the diff:\n"));
  EXPECT_TRUE(context.ends_with("\nCheck these callers before going on, or tell the user why they are unaffected."));
  EXPECT_EQ(doc["hookSpecificOutput"]["permissionDecision"], "deny");
  EXPECT_EQ(o.label, label::kDenied);
  EXPECT_EQ(o.kind, "commit");
  EXPECT_EQ(o.range->substr(0, 40), repo.rev("HEAD"));
  EXPECT_EQ(marker_kinds(), (std::vector<std::string>{"before", "id", "rec"}));

  HookOutcome again;
  HookReply repeat = call(false, event("git commit -m x"), true, again);
  EXPECT_FALSE(repeat.answer);
  EXPECT_EQ(repeat.label, "seen");
  EXPECT_EQ(analysis.calls, 1);

  // Another session reviews afresh, unless the impact function marked the
  // change as reviewed: then it gets a reminder, never a denial. The hook
  // wrote its tree into a private directory that is gone by now: git's own
  // write-tree names the same tree and puts it where the range can be read.
  EXPECT_EQ(*o.range, repo.rev("HEAD") + ".." + repo.must({"write-tree"}));
  const std::optional<std::string> fingerprint = snapshot_worktree(repo.root(), *o.range);
  ASSERT_TRUE(fingerprint);
  write_review_marker("id-" + *fingerprint, "Impact of the staged change: 1 caller", false);
  HookOutcome other;
  HookReply reminder = call(false, event("git commit -m x", "s2"), true, other);
  ASSERT_TRUE(reminder.answer);
  EXPECT_EQ(other.label, label::kReminder);
  EXPECT_EQ(*reminder.answer,
            hook_answer_json(false, reminder_text(false, "Impact of the staged change: 1 caller"), false));
  EXPECT_EQ(analysis.calls, 1);
}

TEST_F(ResponderTest, UngatedCommitIsRecordedThenItsLandingReviewed) {
  repo.write("lib.py", "def helper():\n    return 2\n");
  repo.must({"add", "lib.py"});
  const std::string before = repo.rev("HEAD");
  HookOutcome pre;
  EXPECT_EQ(call(false, event("git commit -m x"), false, pre).label, "recorded");
  EXPECT_EQ(pre.root, repo.root());
  EXPECT_EQ(marker_kinds(), (std::vector<std::string>{"before"}));
  repo.must({"commit", "-q", "-m", "x"});
  HookOutcome post;
  HookReply r = call(true, event("git commit -m x"), false, post);
  ASSERT_TRUE(r.answer);
  EXPECT_TRUE(std::string(answer(r)["hookSpecificOutput"]["additionalContext"])
                  .starts_with("quorvel reviewed what this commit recorded. What it reaches outside the diff:\n"));
  EXPECT_EQ(post.range, before + ".." + repo.rev("HEAD"));
  EXPECT_EQ(post.kind, "commit");
  EXPECT_EQ(post.label, std::nullopt);  // logged as "shown"
  EXPECT_EQ(marker_kinds(), (std::vector<std::string>{"id"}));  // the before-state is consumed
}

// The git found first on PATH, or "" when there is none.
std::string real_git() {
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  for (size_t start = 0; start <= path.size();) {
    const size_t colon = std::min(path.find(':', start), path.size());
    const std::string candidate = path.substr(start, colon - start) + "/git";
    if (candidate.starts_with('/') && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = colon + 1;
  }
  return "";
}

TEST_F(ResponderTest, BeforeStateAsksOncePerDirectory) {
  // A git on PATH that notes every top-level query before running the real one.
  const std::string git = real_git();
  ASSERT_FALSE(git.empty());
  git_testing::TempDir bin;
  const std::string queries = bin.path() + "/queries";
  std::ofstream(bin.path() + "/git") << "#!/bin/sh\ncase \"$*\" in *--show-toplevel*) echo \"$*\" >> '" << queries
                                     << "';; esac\nexec '" << git << "' \"$@\"\n";
  fs::permissions(bin.path() + "/git", fs::perms::owner_all);
  ScopedEnv path{"PATH", bin.path() + ":" + std::getenv("PATH")};
  fs::create_directories(repo.path("sub"));

  // Many gate calls in one command, in two directories: one query for the
  // event's directory and one for the subdirectory, however many calls.
  std::string command;
  for (int i = 0; i < 300; ++i) command += "git commit -m x; ";
  command += "cd sub && git commit -m y && git push";
  HookOutcome o;
  EXPECT_EQ(call(false, event(command), false, o).label, "recorded");
  std::ifstream in(queries);
  const std::vector<std::string> asked = git_testing::output_fields(
      std::string(std::istreambuf_iterator<char>(in), {}), '\n');
  EXPECT_EQ(asked.size(), 2u);
  EXPECT_EQ(marker_kinds(), (std::vector<std::string>{"before"}));
}

// Once the hook's time is spent it starts no git child and no review, and
// answers at once: a pre-tool gate command with the note that it was not
// analysed, every other event, which nothing has yet found to want a
// review, with silence.
TEST_F(ResponderTest, OutOfTimeStartsNoGitAndAnswersAtOnce) {
  const std::string git = real_git();
  ASSERT_FALSE(git.empty());
  repo.write("lib.py", "def helper():\n    return 8\n");
  HookOutcome recorded;  // a before-state for the post-tool commit below
  ASSERT_EQ(call(false, event("git commit -m x"), false, recorded).label, "recorded");
  git_testing::TempDir bin;
  const std::string calls = bin.path() + "/calls";
  std::ofstream(bin.path() + "/git") << "#!/bin/sh\necho \"$*\" >> '" << calls << "'\nexec '" << git << "' \"$@\"\n";
  fs::permissions(bin.path() + "/git", fs::perms::owner_all);
  ScopedEnv path{"PATH", bin.path() + ":" + std::getenv("PATH")};

  ResourceLimits spent = ResourceLimits::from_env(30);
  spent.max_wall_secs = 0;  // past its deadline at the first poll
  CurrentRunGuard run(RunState::create(spent, 30));
  const std::string note = hook_answer_json(
      false,
      "quorvel did not analyse this command: the hook ran out of time before it could follow it. Run `quorvel "
      "<repo> --diff --mode impact` in that repository before going on.",
      false);
  const std::string grep = grep_event("def helper");
  struct Case {
    bool post;
    std::string event;
    bool gate;
    std::optional<std::string> answer;
  };
  const Case cases[] = {
      {false, event("git commit -m x"), false, note},
      {false, event("git commit -m x"), true, note},
      {false, event("cd sub && git push"), false, note},
      {false, event("ls"), false, std::nullopt},
      {true, event("git diff"), false, std::nullopt},
      {true, event("git commit -m x"), false, std::nullopt},
      {true, grep, false, std::nullopt},
  };
  for (const Case& c : cases) {
    HookOutcome o;
    const HookReply r = call(c.post, c.event, c.gate, o);
    EXPECT_EQ(r.answer, c.answer) << c.event;
    EXPECT_EQ(r.answer ? o.label.value_or("") : r.label, label::kTimeout) << c.event;
  }
  EXPECT_FALSE(fs::exists(calls));
  EXPECT_EQ(analysis.calls, 0);
  EXPECT_EQ(marker_kinds(), (std::vector<std::string>{"before"}));  // the earlier before-state stays unread
}

TEST_F(ResponderTest, NotesForCommandsTheHookCannotFollow) {
  HookOutcome o;
  HookReply sub = call(false, event("echo $(git commit -m x)"), false, o);
  ASSERT_TRUE(sub.answer);
  EXPECT_EQ(o.label, label::kUnsupportedSyntax);
  EXPECT_EQ(*sub.answer, hook_answer_json(false,
                                          "quorvel did not analyse this command: its git runs inside a subshell, eval or "
                                          "command substitution. Run `quorvel <repo> --diff --mode impact` in that "
                                          "repository before going on.",
                                          false));
  HookOutcome d;
  HookReply dir = call(false, event("cd $WHERE && git commit -m x"), false, d);
  ASSERT_TRUE(dir.answer);
  EXPECT_EQ(d.label, label::kUnresolvedDir);
  EXPECT_NE(dir.answer->find("it changes into a directory the hook cannot resolve"), std::string::npos);
  HookOutcome post;
  EXPECT_EQ(call(true, event("cd $WHERE && git log"), false, post).label, "unresolved-dir");
  EXPECT_TRUE(markers().empty());
}

TEST_F(ResponderTest, InspectionsWithAndWithoutTranscript) {
  repo.write("lib.py", "def helper():\n    return 3\n");
  HookOutcome o;
  HookReply r = call(true, event("git diff"), false, o);
  ASSERT_TRUE(r.answer);
  EXPECT_TRUE(std::string(answer(r)["hookSpecificOutput"]["additionalContext"])
                  .starts_with("quorvel reviewed every pending change in this checkout, which you just inspected; without a "
                               "readable transcript it cannot tell this session's edits from another session's. What"));
  EXPECT_EQ(o.range, "HEAD");
  // The same change in another session, now with a transcript naming the file.
  git_testing::TempDir notes;
  const std::string transcript = notes.path() + "/t.jsonl";
  std::ofstream(transcript) << Json{{"message", {{"content", Json::array({Json{{"type", "tool_use"}, {"name", "Edit"},
                                                                                 {"input", {{"file_path", repo.path("lib.py")}}}}})}}}}
                                   .dump();
  Json ev = Json::parse(event("git diff", "s3"));
  ev["transcript_path"] = transcript;
  HookOutcome t;
  HookReply session = call(true, ev.dump(), false, t);
  ASSERT_TRUE(session.answer);
  EXPECT_TRUE(std::string(answer(session)["hookSpecificOutput"]["additionalContext"])
                  .starts_with("quorvel reviewed the pending change you just inspected. What"));
  // Seen once in this session: the next inspection of the same change is silent.
  HookOutcome seen;
  EXPECT_EQ(call(true, ev.dump(), false, seen).label, "seen");
}

TEST_F(ResponderTest, NothingOutsideTheDiff) {
  analysis.body = [](const std::string&, const std::string&) {
    ImpactReport empty;
    empty.empty = true;
    return Result<ImpactReport>(empty);
  };
  repo.write("lib.py", "def helper():\n    return 4\n");
  repo.must({"add", "lib.py"});
  HookOutcome pre;
  EXPECT_EQ(call(false, event("git commit -m x"), false, pre).label, "recorded");
  repo.must({"commit", "-q", "-m", "x"});
  const std::string range = repo.rev("HEAD~1") + ".." + repo.rev("HEAD");
  HookOutcome post;
  HookReply r = call(true, event("git commit -m x"), false, post);
  ASSERT_TRUE(r.answer);
  EXPECT_EQ(*r.answer, hook_answer_json(true, "quorvel: " + range + " reaches nothing outside the diff.", false));
  EXPECT_EQ(post.label, label::kEmpty);
  // An inspection with nothing outside stays silent.
  repo.write("lib.py", "def helper():\n    return 5\n");
  HookOutcome diff;
  EXPECT_EQ(call(true, event("git diff"), false, diff).label, "empty");
}

// An analysis that fails: every review that needed it says so and names the
// error, with the failure's label in the log, and never denies.
TEST_F(ResponderTest, AReviewThatCannotRunNamesItsError) {
  const std::string error = "cannot use the temporary directory /gone: No such file or directory";
  analysis.body = [error](const std::string&, const std::string&) -> Result<ImpactReport> {
    return GitError::io(error).to_error();
  };
  repo.write("lib.py", "def helper():\n    return 9\n");
  repo.must({"add", "lib.py"});
  const std::string grep = grep_event("def helper");
  struct Case {
    bool post;
    std::string event;
    bool gate;
  };
  const Case cases[] = {{false, event("git commit -m x"), true}, {true, event("git diff", "s2"), false}, {true, grep, false}};
  for (const Case& c : cases) {
    // Two runs fail; the third runs none and names the last one's error.
    for (std::string_view expected : {label::kPipelineError, label::kPipelineError, label::kRetryExhausted}) {
      HookOutcome o;
      const HookReply r = call(c.post, c.event, c.gate, o);
      ASSERT_TRUE(r.answer) << c.event;
      const Json inner = answer(r)["hookSpecificOutput"];
      const std::string text = inner["additionalContext"];
      EXPECT_TRUE(text.starts_with("quorvel did not analyse this command: its review could not run: ")) << text;
      EXPECT_NE(text.find(error), std::string::npos) << text;
      EXPECT_FALSE(inner.contains("permissionDecision"));
      EXPECT_EQ(o.label, expected);
    }
  }
  EXPECT_EQ(analysis.calls, 6);
}

// A change whose report is empty but that the analysis did not see whole is
// reviewed by what it did not see: never "reaches nothing", never silence.
TEST_F(ResponderTest, WhatTheReviewDidNotSeeIsNeverNothingOutside) {
  analysis.body = [](const std::string&, const std::string&) {
    ImpactReport empty;
    empty.empty = true;
    return Result<ImpactReport>(empty);
  };
  analysis.gaps.withheld_by_secret_policy = 1;
  analysis.gaps.withheld_by_ignore = {"gen/a.py"};
  analysis.gaps.unread = {"logo.png"};
  const std::string gaps = change_gaps_text(analysis.gaps);
  repo.write("lib.py", "def helper():\n    return 4\n");
  repo.must({"add", "lib.py"});
  HookOutcome pre;
  EXPECT_EQ(call(false, event("git commit -m x"), false, pre).label, "recorded");
  repo.must({"commit", "-q", "-m", "x"});
  HookOutcome post;
  HookReply landed = call(true, event("git commit -m x"), false, post);
  ASSERT_TRUE(landed.answer);
  EXPECT_EQ(std::string(answer(landed)["hookSpecificOutput"]["additionalContext"]),
            "quorvel reviewed what this commit recorded. It found nothing outside the diff in what it read of the "
            "change. " + gaps + "\nCheck these before going on, or tell the user why they are unaffected.");
  repo.write("lib.py", "def helper():\n    return 5\n");
  HookOutcome diff;
  HookReply inspected = call(true, event("git diff"), false, diff);
  ASSERT_TRUE(inspected.answer);
  EXPECT_NE(std::string(answer(inspected)["hookSpecificOutput"]["additionalContext"]).find(gaps), std::string::npos);
  // A gated commit is denied once; its review marker holds the gaps, so
  // that a later reminder names them rather than nothing.
  HookOutcome gated;
  repo.must({"add", "lib.py"});
  HookReply denied = call(false, event("git commit -m y", "s3"), true, gated);
  ASSERT_TRUE(denied.answer);
  EXPECT_EQ(answer(denied)["hookSpecificOutput"]["permissionDecision"], "deny");
  std::vector<std::string> kept;
  for (const std::string& name : markers()) {
    if (name.starts_with("id-") && name.ends_with(".s3")) kept.push_back(read_review_marker(name, kMarkerAge)->text);
  }
  EXPECT_EQ(kept, std::vector<std::string>{gaps});
}

TEST_F(ResponderTest, SlowCrashedAndPartialReviews) {
  repo.write("lib.py", "def helper():\n    return 6\n");
  // A review that does not come within the hook's 20 seconds from the call's
  // start (five of them left, four for the review): the worker is held until
  // the calls below are done, so an answer that waited for it would come
  // only after its 20-second fallback, with it finished.
  auto release = std::make_shared<std::promise<void>>();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  analysis.body = [released = release->get_future().share(), finished](const std::string&, const std::string&) {
    released.wait_for(std::chrono::seconds(20));
    *finished = true;
    return Result<ImpactReport>(report_with("helper", true));
  };
  HookOutcome slow;
  const auto started = Clock::now() - std::chrono::milliseconds(15000);
  EXPECT_NE(failure_note(call(true, event("git diff"), false, slow, started)).find("did not finish within 20 s"),
            std::string::npos);
  EXPECT_EQ(slow.label, "timeout");
  EXPECT_FALSE(*finished);  // answered while the review still ran
  // A worker that crashes: the second run of the same change.
  analysis.body = [](const std::string&, const std::string&) -> Result<ImpactReport> {
    throw std::runtime_error("worker fault");
  };
  HookOutcome crashed;
  EXPECT_NE(failure_note(call(true, event("git diff"), false, crashed)).find("worker fault"), std::string::npos);
  EXPECT_EQ(crashed.label, "error:panic");
  // The runs are spent: none starts, and the last one's error is named.
  HookOutcome third;
  EXPECT_NE(failure_note(call(true, event("git diff"), false, third)).find("worker fault"), std::string::npos);
  EXPECT_EQ(third.label, "retry-exhausted");
  EXPECT_EQ(analysis.calls, 2);
  release->set_value();

  // Partial reviews are shown, never deny, and run at most twice per change.
  repo.write("lib.py", "def helper():\n    return 7\n");
  analysis.body = [](const std::string&, const std::string&) { return Result<ImpactReport>(report_with("helper", true, true)); };
  for (int run = 0; run < 2; ++run) {
    HookOutcome partial;
    HookReply r = call(true, event("git diff"), true, partial);
    ASSERT_TRUE(r.answer);
    EXPECT_FALSE(answer(r)["hookSpecificOutput"].contains("permissionDecision"));
    EXPECT_EQ(partial.label, std::nullopt);
  }
  HookOutcome exhausted;
  EXPECT_EQ(call(true, event("git diff"), false, exhausted).label, "retry-exhausted");
  EXPECT_EQ(analysis.calls, 4);
}

// A review that did not come (too slow, or its worker ended without a
// message) says so on each road that waits for one, naming the cause; it
// never denies, and the log keeps the word of the wait's end.
TEST_F(ResponderTest, AReviewThatDidNotComeSaysSo) {
  repo.write("lib.py", "def helper():\n    return 10\n");
  repo.must({"add", "lib.py"});
  auto release = std::make_shared<std::promise<void>>();
  struct Case {
    std::string name;
    std::function<Result<ImpactReport>(const std::string&, const std::string&)> body;
    Clock::duration spent;  // of the call's 20 seconds, before it starts
    std::string cause;
    std::string_view label;
  };
  const Case cases[] = {
      {"slow",
       [released = release->get_future().share()](const std::string&, const std::string&) {
         released.wait_for(std::chrono::seconds(20));
         return Result<ImpactReport>(report_with("helper", true));
       },
       std::chrono::milliseconds(15000), "it did not finish within 20 s", label::kTimeout},
      {"fault", [](const std::string&, const std::string&) -> Result<ImpactReport> { throw std::runtime_error("no memory left"); },
       Clock::duration::zero(), "its worker failed: no memory left", label::kPanic},
      {"gone", [](const std::string&, const std::string&) -> Result<ImpactReport> { throw 42; },
       Clock::duration::zero(), "its worker ended without an answer", label::kPanic},
  };
  int session = 0;
  for (const Case& c : cases) {
    analysis.body = c.body;
    struct Road {
      bool post;
      bool gate;
      std::string event;
    };
    const std::string s = "s" + std::to_string(++session);
    const Road roads[] = {{false, true, event("git commit -m x", s)},
                          {true, false, event("git diff --cached", s)},
                          {true, false, Json{{"session_id", s}, {"cwd", repo.root()}, {"tool_name", "Grep"},
                                             {"tool_input", {{"pattern", "def helper"}}}}.dump()}};
    for (const Road& road : roads) {
      HookOutcome o;
      const std::string text = failure_note(call(road.post, road.event, road.gate, o, Clock::now() - c.spent));
      EXPECT_NE(text.find(": " + c.cause + ". Run `quorvel"), std::string::npos) << c.name << " " << road.event << text;
      EXPECT_EQ(o.label, c.label) << c.name << " " << road.event;
    }
  }
  release->set_value();
}

// A call whose caller cancels its token while the review runs: the review
// sees the same token and stops, the wait ends at once, and the review that
// comes back (partial by then) is not shown, the gated commit not denied.
// The cancel comes once the review has begun, and the review is held until
// the call has answered: an answer that waited for the review could come
// only after the hook's own 20 seconds.
TEST_F(ResponderTest, ACancelledCallEndsItsReviewAndShowsNone) {
  repo.write("lib.py", "def helper():\n    return 8\n");
  repo.must({"add", "lib.py"});
  auto token = std::make_shared<CancelFlag>();
  auto began = std::make_shared<std::promise<void>>();
  auto release = std::make_shared<std::promise<void>>();
  auto finished = std::make_shared<std::promise<bool>>();  // whether the review saw the call's own token cancelled
  analysis.body = [token, began, released = release->get_future().share(), finished](const std::string&,
                                                                                      const std::string&) {
    began->set_value();
    bool saw_cancel = false;
    // Bounded only so that a cancel that never reaches the review cannot
    // hang the suite.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
      const CancelFlagPtr seen = current_cancel_token();
      if (seen && seen->is_cancelled()) {
        saw_cancel = seen == token;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    released.wait_for(std::chrono::seconds(60));
    finished->set_value(saw_cancel);
    return Result<ImpactReport>(report_with("helper", true));
  };
  CancelTokenScope scope(token);
  CurrentRunGuard run(RunState::create(ResourceLimits::from_env(30), 30));
  std::thread canceller([token, begun = began->get_future()] {
    begun.wait_for(std::chrono::seconds(60));
    token->cancel();
  });
  std::future<bool> review = finished->get_future();
  HookOutcome out;
  const auto started = Clock::now();
  HookReply r = call(false, event("git commit -m x"), true, out, started);
  const auto took = Clock::now() - started;
  canceller.join();
  EXPECT_EQ(r.label, "timeout");
  EXPECT_FALSE(r.answer);
  // Answered while the review was still held, well before the hook's own
  // budget would have ended the wait.
  EXPECT_EQ(review.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_LT(took, kHookBudget - std::chrono::seconds(5));
  release->set_value();
  ASSERT_EQ(review.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_TRUE(review.get());
  for (const std::string& kind : marker_kinds()) EXPECT_NE(kind, "id");
}

TEST_F(ResponderTest, SearchesForEditedNames) {
  // A change inside a nested function names it, not the function around it.
  const std::string nested = "def outer():\n    def inner():\n        return 1\n    return inner()\n";
  repo.write("nest.py", nested);
  repo.commit("nested");
  repo.write("nest.py", "def outer():\n    def inner():\n        return 2\n    return inner()\n");
  EXPECT_EQ(edited_definition_names(repo.root()), std::vector<std::string>{"inner"});
  repo.write("nest.py", nested);
  repo.write("lib.py", "def helper():\n    return 9\n\ndef other():\n    return 0\n");
  EXPECT_EQ(edited_definition_names(repo.root()), (std::vector<std::string>{"helper", "other"}));
  {
    // Untracked files count, except those the repository's own rules hold
    // back from every analysis: they are not even read.
    repo.write(".quorvel/ignore", "held/\n");
    repo.write("held/kept_back.py", "def held_name():\n    return 1\n");
    repo.write("fresh.py", "def fresh_name():\n    return 1\n");
    EXPECT_EQ(edited_definition_names(repo.root()), (std::vector<std::string>{"fresh_name", "helper", "other"}));
    fs::remove_all(repo.path(".quorvel"));
    fs::remove_all(repo.path("held"));
    fs::remove(repo.path("fresh.py"));
  }
  analysis.body = [](const std::string&, const std::string& range) {
    EXPECT_EQ(range, "HEAD");
    return Result<ImpactReport>(report_with("helper", true));
  };
  const Json grep{{"session_id", "s1"}, {"cwd", repo.root()}, {"tool_name", "Grep"},
                  {"tool_input", {{"pattern", "def helper\\b|other|missing_name"}}}};
  HookOutcome o;
  HookReply r = call(true, grep.dump(), false, o);
  ASSERT_TRUE(r.answer);
  const std::string text = answer(r)["hookSpecificOutput"]["additionalContext"];
  EXPECT_TRUE(text.starts_with("You searched for `helper`, which the pending change edits; quorvel already analysed what "
                               "references it:\n"));
  EXPECT_TRUE(text.ends_with("\nquorvel: `other` is edited by the pending change, and no resolved static caller outside "
                             "the diff was found in the analysed scope."));
  EXPECT_EQ(o.kind, "grep");
  EXPECT_EQ(o.range, "HEAD");
  HookOutcome again;
  EXPECT_EQ(call(true, grep.dump(), false, again).label, "seen");
  HookOutcome shell;
  EXPECT_EQ(call(true, event("grep -rn missing_name ."), false, shell).label, "no-symbol");
  HookOutcome none;
  EXPECT_EQ(call(true, event("grep -rn 'def' ."), false, none).label, "no-symbol");
  EXPECT_EQ(analysis.calls, 1);
}

TEST(SearchReview, PatternsAndArguments) {
  using V = std::vector<std::string>;
  EXPECT_EQ(searched_names("def load_config"), V{"load_config"});
  EXPECT_EQ(searched_names("Foo::bar"), V{"bar"});
  EXPECT_EQ(searched_names("self.cache"), V{"cache"});
  EXPECT_EQ(searched_names("\\bparse_args\\b"), V{"parse_args"});
  EXPECT_EQ(searched_names("foo|bar\\|baz"), (V{"foo", "bar", "baz"}));
  EXPECT_EQ(searched_names("foo bar"), V{});
  EXPECT_EQ(searched_names("test|tests|test_parse|testing"), V{"testing"});
  EXPECT_EQ(searched_names("a1|b2|c3|d4|e5|f6|g7|h8|i9|j10|a1"), (V{"a1", "b2", "c3", "d4", "e5", "f6", "g7", "h8"}));
  EXPECT_EQ(searched_names("x|9lives|\u00e9t\u00e9"), V{"\u00e9t\u00e9"});
  // Two characters at least, counted as characters, not bytes.
  EXPECT_EQ(searched_names("\u00e9|\u65e5|\u65e5\u672c"), V{"\u65e5\u672c"});
  // A long pattern: the names stop at the eighth, and escapes are replaced
  // in one pass.
  std::string many;
  for (int i = 0; i < 200000; ++i) many += "name" + std::to_string(i) + "|";
  EXPECT_EQ(searched_names(many), (V{"name0", "name1", "name2", "name3", "name4", "name5", "name6", "name7"}));
  std::string escaped = "x";
  for (int i = 0; i < 200000; ++i) escaped += i % 2 ? "\\." : "::";
  EXPECT_EQ(searched_names(escaped + "last_name"), V{"last_name"});

  auto query = [](const std::string& command) {
    std::optional<SearchQuery> q = recognize_search(Json{{"tool_input", {{"command", command}}}});
    return q ? q->pattern + " @" + q->path.value_or("-") : std::string("none");
  };
  EXPECT_EQ(query("cd /w && grep -n -e foo src/"), "foo @/w/src/");
  EXPECT_EQ(query("grep -A 3 foo"), "foo @-");
  EXPECT_EQ(query("git grep foo HEAD -- lib"), "foo @lib");
  EXPECT_EQ(query("grep -r foo $DIR/a"), "foo @-");
  EXPECT_EQ(query("rg -e foo -e bar"), "bar @-");
  EXPECT_EQ(query("rg --regexp=x"), "x @-");
  EXPECT_EQ(query("cat f | grep foo"), "none");
  EXPECT_EQ(query("ls"), "none");
  std::optional<SearchQuery> tool = recognize_search(Json{{"tool_name", "Grep"}, {"tool_input", {{"pattern", "p"}, {"path", 3}}}});
  ASSERT_TRUE(tool);
  EXPECT_EQ(tool->path, std::nullopt);
  EXPECT_EQ(recognize_search(Json{{"tool_name", "Grep"}, {"tool_input", {{"pattern", 1}}}}), std::nullopt);
}

TEST(ReviewWorkers, ReviewTextsAndIndexes) {
  EXPECT_EQ(first_line("one"), "one");
  EXPECT_EQ(first_line("one\r\ntwo"), "one");
  EXPECT_EQ(first_line(""), "");
  EXPECT_EQ(layout_only_name("src/a.rs::load (12-30)"), "load");
  EXPECT_EQ(layout_only_name("src/a.rs::Cache::load (3-9)"), "Cache::load");
  EXPECT_EQ(layout_only_name("src/a.rs:12-30"), std::nullopt);
  EXPECT_EQ(layout_only_name("src/a.rs::load"), std::nullopt);

  ImpactReport empty;
  empty.empty = true;
  EXPECT_EQ(std::get<std::string_view>(review_of_report(empty, CommitTrigger{}, false)), "empty");
  auto text_of = [](const ImpactReport& r, const HookTrigger& t, bool post) {
    return std::get<RangeReview>(review_of_report(r, t, post)).text;
  };
  const ImpactReport plain = report_with("helper", false);
  EXPECT_TRUE(text_of(plain, CommitTrigger{}, false).ends_with("\nCheck these before going on, or tell the user why they are unaffected."));
  EXPECT_TRUE(text_of(plain, LandedTrigger{"merge", 0}, true).starts_with("quorvel reviewed what this merge recorded. "));
  EXPECT_TRUE(text_of(plain, LandedTrigger{"push", 3}, true)
                  .starts_with("quorvel reviewed the first ref this push moved; 3 other pushed ref(s) are not analysed. "));
  EXPECT_TRUE(text_of(plain, PullRequestTrigger{}, false).starts_with("quorvel reviewed the commits this pull request proposes. "));
  InspectionTrigger mine;
  mine.session_edits = std::vector<std::string>{"a"};
  mine.other_pending = 2;
  EXPECT_TRUE(text_of(plain, mine, true)
                  .starts_with("quorvel reviewed the pending change this session and its subagents made, which you just "
                               "inspected; 2 other changed file(s) were not edited in this session or by its subagents and "
                               "are not analysed. "));
  const std::string every = text_of(plain, InspectionTrigger{}, true);
  EXPECT_EQ(every.find(" What it reaches"), 171u);
  const RangeReview review = std::get<RangeReview>(review_of_report(report_with("helper", true, true), CommitTrigger{}, false));
  EXPECT_TRUE(review.partial);
  EXPECT_EQ(review.headline, first_line(render_impact_markdown(report_with("helper", true, true), true)));

  // The gaps of a change: how many were withheld and why, and which it read nothing of.
  const struct {
    ChangeGaps gaps;
    std::string text;
  } gap_rows[] = {
      {{}, ""},
      {{.withheld_by_secret_policy = 2},
       "It withheld 2 changed file(s) from the review: 2 by the secret-path policy."},
      {{.withheld_by_quorvel_ignore = 1, .withheld_by_ignore = {"a.py", "b.py"}},
       "It withheld 3 changed file(s) from the review: 1 by .quorvel/ignore rules, 2 by the "
       "repository's ignore rules (a.py, b.py)."},
      {{.withheld_by_secret_policy = 1, .withheld_by_quorvel_ignore = 2, .withheld_unchecked = 4},
       "It withheld 7 changed file(s) from the review: 1 by the secret-path policy, 2 by .quorvel/ignore rules, "
       "4 because the ignore check could not clear them."},
      {{.unread = {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}},
       "10 changed file(s) gave it nothing to read (unreadable or over a limit): 1, 2, 3, 4, 5, 6, 7, 8 "
       "and 2 more."},
      // Each unread file by its own reason, in one order.
      {{.unread = {"u.py"}, .binary = {"b.png"}, .mode_only = {"run.sh"}, .submodules = {"vendor/dep"},
        .unreviewed = {"late.py"}},
       "1 changed file(s) are binary, which it does not read: b.png. 1 changed file(s) changed only their mode, "
       "with no line to read: run.sh. 1 submodule(s) moved to another commit, whose lines it does not read: "
       "vendor/dep. 1 changed file(s) were not reviewed before its deadline: late.py. 1 changed file(s) gave it "
       "nothing to read (unreadable or over a limit): u.py."},
      // Names as git quotes them: none adds a line or passes for another.
      {{.withheld_by_ignore = {"gen/z).\nquorvel: x.\nIt withheld 0 (x.gen", "gen/\xff\\\".gen"}},
       "It withheld 2 changed file(s) from the review: 2 by the repository's ignore rules "
       "(\"gen/z).\\nquorvel: x.\\nIt withheld 0 (x.gen\", \"gen/\\377\\\\\\\".gen\")."},
  };
  for (const auto& row : gap_rows) EXPECT_EQ(change_gaps_text(row.gaps), row.text);
  // A report with something to say keeps its markdown and adds the gaps before the request.
  const ChangeGaps unread{.unread = {"logo.png"}};
  const std::string with_gaps = std::get<RangeReview>(review_of_report(plain, CommitTrigger{}, false, unread)).text;
  EXPECT_NE(with_gaps.find("\n" + change_gaps_text(unread) + "\nCheck these before"), std::string::npos);
  EXPECT_NE(with_gaps.find("lib.py::helper"), std::string::npos);

  ImpactReport both = report_with("load", true);
  ChangedDefinition second = both.changed[0];
  second.path = "other.py";
  both.changed.push_back(second);
  ChangedDefinition quiet = both.changed[0];
  quiet.symbol = "quiet";
  quiet.callers.clear();
  both.changed.push_back(quiet);
  ChangedDefinition anonymous = both.changed[0];
  anonymous.symbol.reset();
  both.changed.push_back(anonymous);
  both.layout_only = {"a.py::fmt (1-2)", "a.py:3-4"};
  const PendingChangeIndex index = index_of_report(both);
  ASSERT_EQ(index.by_name.size(), 1u);
  EXPECT_NE(index.by_name.at("load").find("other.py"), std::string::npos);
  EXPECT_EQ(index.layout_only_names, (std::set<std::string>{"fmt"}));
  EXPECT_FALSE(index.partial);
}

// A worker renders the per-name reports only while someone waits for them:
// the sender tells when the waiting side has gone.
TEST(ReviewWorkers, NoRenderingForAGoneReceiver) {
  ImpactReport three = report_with("a", true);
  for (const char* name : {"b", "c"}) {
    ChangedDefinition d = three.changed[0];
    d.symbol = name;
    three.changed.push_back(d);
  }
  EXPECT_EQ(index_of_report(three).by_name.size(), 3u);
  int asked = 0;
  EXPECT_EQ(index_of_report(three, [&] { return asked++ < 1; }).by_name.size(), 1u);

  auto [sender, receiver] = OneShot<int>::make();
  EXPECT_TRUE(sender.wanted());
  { auto gone = std::move(receiver); }
  EXPECT_FALSE(sender.wanted());
  sender.send(1);  // dropped quietly
}

// The review analysis of a withdrawn call makes no report (it would walk the
// change again for no reader); a call still wanted gets its review.
TEST(ReviewWorkers, AWithdrawnCallMakesNoReport) {
  TestRepo repo;
  repo.write("lib.py", "def helper():\n    return 1\n");
  repo.commit("first");
  repo.write("lib.py", "def helper():\n    return 2\n");
  repo.commit("second");
  const Result<ScoringMode> mode = parse_scoring_mode("ego");
  ASSERT_TRUE(mode.ok());
  for (const bool withdrawn : {false, true}) {
    SCOPED_TRACE(withdrawn ? "withdrawn" : "wanted");
    auto token = std::make_shared<CancelFlag>();
    if (withdrawn) token->cancel();
    // On a thread of its own, as the hook runs its reviews: the analysis
    // gives the thread it runs on the review's child-process timeout, which
    // on the test's own thread would reach every test after this one.
    std::optional<Result<ReviewedChange>> change;
    std::thread review([&] {
      CancelTokenScope scope(token);
      change.emplace(default_impact_analysis()(repo.root(), "HEAD~1..HEAD", *mode, kReviewTimeoutSecs));
    });
    review.join();
    ASSERT_TRUE(change.has_value());
    EXPECT_EQ(change->ok(), !withdrawn);
    if (change->ok()) {
      EXPECT_EQ((*change)->report.changed_files, std::vector<std::string>{"lib.py"});
    }
  }
}

}  // namespace
}  // namespace quorvel::hook
