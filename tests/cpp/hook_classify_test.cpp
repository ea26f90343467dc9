// Tool-call classification, before records and landed ranges, and session
// edits from the transcript, on small repositories made by the tests; git
// answers what a range holds.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "core_test_env.h"
#include "git_test_repo.h"
#include "hook/classify.h"
#include "hook/landed.h"
#include "hook/transcript.h"
#include "resource/run_state.h"

namespace quorvel::hook {
namespace {

namespace fs = std::filesystem;
using git_testing::TestRepo;
using testing_env::ScopedEnv;

Json shell_event(const std::string& command, const std::string& cwd) {
  return Json{{"tool_name", "Bash"}, {"tool_input", {{"command", command}}}, {"cwd", cwd}};
}

std::string label_of(const JobOrLabel& r) {
  if (auto* l = std::get_if<std::string_view>(&r)) return std::string(*l);
  return "job";
}

// The paths that differ between the two sides of a job's range, as git lists
// them (reading the objects of a tree the classification wrote).
std::vector<std::string> range_paths(const TestRepo& repo, const ReviewJob& job) {
  const std::string& range = job.range;
  const size_t dots = range.find("..");
  std::vector<std::string> env;
  if (job.staged_objects) env.push_back("GIT_ALTERNATE_OBJECT_DIRECTORIES=" + job.staged_objects->objects());
  return git_testing::output_fields(
      repo.must({"diff", "--name-only", range.substr(0, dots), range.substr(dots + 2)}, env) + "\n", '\n');
}

struct HookRepoTest : ::testing::Test {
  git_testing::TempDir cache{"hook-cache"};
  ScopedEnv cache_env{"QUORVEL_CACHE_DIR", cache.path()};
};

TEST(HiddenGate, SubstitutionsEvalAndScripts) {
  const std::pair<const char*, bool> cases[] = {
      {"echo $(git commit -m x)", true},
      {"echo `git push`", true},
      {"eval git merge topic", true},
      {"eval \"echo\"; git commit -m x", false},
      {"eval echo hi | git commit -m x", false},
      {"bash -c 'git commit -m x'", true},
      {"sh -lc \"cd a && git revert HEAD\"", true},
      {"bash -c git commit", false},
      {"git commit -m x", false},
      {"echo $(git status) && git commit", false},
      // Parentheses are counted without regard to quotes: this span runs to the end.
      {"x=$(git log --format=%H -1 | tr -d '(') && echo commit", true},
      {"echo $((1+2)) $(git cherry-pick abc)", true},
      {"", false},
  };
  for (const auto& [command, hidden] : cases) EXPECT_EQ(hidden_gate_command(command), hidden) << command;
  // Deeply nested or repeated openings: each span is looked at once.
  std::string nested;
  for (int i = 0; i < 100000; ++i) nested += "$(";
  EXPECT_FALSE(hidden_gate_command(nested + "ls"));
  EXPECT_TRUE(hidden_gate_command(nested + "git commit"));
  std::string evals;
  for (int i = 0; i < 100000; ++i) evals += "eval ";
  EXPECT_TRUE(hidden_gate_command(evals + "git push"));
  EXPECT_TRUE(mentions_gate_command("git-commit? no: git, commit"));
  EXPECT_FALSE(mentions_gate_command("git committed"));
  EXPECT_FALSE(mentions_gate_command("Git commit"));
  EXPECT_TRUE(mentions_gate_command("commit then git"));
  EXPECT_EQ(command_words("a,,b\u00e9-c"), (std::vector<std::string_view>{"a", "", "b\u00e9-c"}));
}

TEST_F(HookRepoTest, ClassificationLabels) {
  TestRepo repo;
  repo.write("a.py", "def f():\n    return 1\n");
  repo.commit("first");
  git_testing::TempDir plain;
  struct Case {
    bool post;
    Json payload;
    const char* label;
  };
  const Case cases[] = {
      {false, Json{{"tool_input", {{"file_path", "x"}}}}, "no-trigger"},
      {false, shell_event("echo $(git commit -m x)", repo.root()), "unsupported-syntax"},
      {false, shell_event("echo 'git' and commit", repo.root()), "no-trigger"},
      {false, shell_event("cd $NOPE && git log", repo.root()), "unresolved-dir"},
      {false, shell_event("git commit --amend -m x", repo.root()), "no-range"},
      {false, shell_event("gh pr create", repo.root()), "unresolved-ref"},
      {false, shell_event("gh pr create --base main --head nope", repo.root()), "unresolved-ref"},
      {true, shell_event("git diff", repo.root()), "clean"},
  };
  for (const Case& c : cases) {
    HookOutcome o;
    EXPECT_EQ(label_of(classify_tool_command(c.post, c.payload, o)), c.label) << c.payload.dump();
  }
  HookOutcome o;
  EXPECT_EQ(label_of(classify_tool_command(false, shell_event("git commit -m x", plain.path()), o)), "not-git");
  EXPECT_EQ(o.kind, "commit");
  EXPECT_EQ(o.root, std::nullopt);
}

TEST_F(HookRepoTest, CommitAndPullRequestRanges) {
  TestRepo origin;
  origin.write("a.py", "x = 1\n");
  const std::string first = origin.commit("first");
  git_testing::TempDir clones;
  const std::string root = clones.path() + "/work";
  git_testing::run_argv({"git", "clone", "-q", origin.root(), root}, clones.path());
  TestRepo::must_in(root, {"config", "user.email", "t@example.com"});
  TestRepo::must_in(root, {"config", "user.name", "T"});
  std::ofstream(root + "/a.py") << "x = 2\n";
  TestRepo::must_in(root, {"add", "a.py"});

  HookOutcome o;
  JobOrLabel r = classify_tool_command(false, shell_event("git commit -m x", root), o);
  ASSERT_EQ(label_of(r), "job");
  const ReviewJob& job = std::get<ReviewJob>(r);
  const std::string tree = TestRepo::must_in(root, {"write-tree"});
  EXPECT_EQ(job.range, first + ".." + tree);
  EXPECT_EQ(o.range, job.range);
  EXPECT_EQ(o.kind, "commit");
  EXPECT_EQ(o.root, fs::canonical(root).string());
  EXPECT_TRUE(std::get<CommitTrigger>(job.subject).index_only);
  EXPECT_EQ(job.review_marker.substr(0, 3), "id-");

  TestRepo::must_in(root, {"commit", "-q", "-m", "second"});
  const std::string second = TestRepo::must_in(root, {"rev-parse", "HEAD"});
  HookOutcome p;
  JobOrLabel pr = classify_tool_command(false, shell_event("gh pr create --base main", root), p);
  ASSERT_EQ(label_of(pr), "job");
  EXPECT_EQ(std::get<ReviewJob>(pr).range, first + "..HEAD");
  EXPECT_EQ(p.kind, "pr");
  HookOutcome q;
  JobOrLabel dflt = classify_tool_command(false, shell_event("gh pr create --head main", root), q);
  ASSERT_EQ(label_of(dflt), "job");
  EXPECT_EQ(std::get<ReviewJob>(dflt).range, first + "..refs/remotes/origin/main");
  HookOutcome a;
  JobOrLabel amend = classify_tool_command(false, shell_event("git commit --amend --no-edit", root), a);
  ASSERT_EQ(label_of(amend), "job");
  EXPECT_EQ(std::get<ReviewJob>(amend).range, first + ".." + TestRepo::must_in(root, {"write-tree"}));
  EXPECT_NE(second, first);
}

// A transcript holding edit blocks for `paths` (and noise that must not count).
std::string write_transcript(const std::string& dir, const std::vector<std::string>& paths) {
  const std::string path = dir + "/session.jsonl";
  std::ofstream out(path);
  out << R"({"message":{"content":[{"type":"text","text":"\"tool_use\" \"Edit\" a.py"}]}})" << "\n";
  out << R"({"message":{"content":[{"type":"tool_use","name":"Read","input":{"file_path":"/x/noise.py"}}]}})" << "\n";
  for (const std::string& p : paths) {
    out << Json{{"message", {{"content", Json::array({Json{{"type", "tool_use"}, {"name", "Edit"}, {"input", {{"file_path", p}}}}})}}}}.dump()
        << "\n";
  }
  return path;
}

TEST_F(HookRepoTest, InspectionsNarrowToTheSessionsEdits) {
  TestRepo repo;
  repo.write("a.py", "a = 1\n");
  repo.write("b.py", "b = 1\n");
  repo.write("gone.py", "g = 1\n");
  repo.commit("first");
  repo.write("a.py", "a = 2\n");
  repo.write("b.py", "b = 2\n");
  git_testing::TempDir notes;

  // No transcript: the whole pending change, against HEAD.
  {
    HookOutcome o;
    JobOrLabel r = classify_tool_command(true, shell_event("git diff", repo.root()), o);
    ASSERT_EQ(label_of(r), "job");
    EXPECT_EQ(std::get<ReviewJob>(r).range, "HEAD");
    EXPECT_FALSE(std::get<InspectionTrigger>(std::get<ReviewJob>(r).subject).session_edits);
    EXPECT_EQ(o.kind, "inspect");
  }
  // The session edited a.py only (through a link to the repository): a tree
  // with only that file's change.
  const std::string link = notes.path() + "/link";
  fs::create_directory_symlink(repo.root(), link);
  Json event = shell_event("git status", repo.root());
  event["transcript_path"] = write_transcript(notes.path(), {link + "/a.py"});
  {
    HookOutcome o;
    JobOrLabel r = classify_tool_command(true, event, o);
    ASSERT_EQ(label_of(r), "job");
    const ReviewJob& job = std::get<ReviewJob>(r);
    const auto& inspection = std::get<InspectionTrigger>(job.subject);
    EXPECT_EQ(inspection.session_edits, (std::vector<std::string>{"a.py"}));
    EXPECT_EQ(inspection.other_pending, 1u);
    EXPECT_EQ(range_paths(repo, job), (std::vector<std::string>{"a.py"}));
    EXPECT_EQ(repo.must({"status", "--porcelain"}), " M a.py\n M b.py");  // the real index is untouched
  }
  // Edits of another session only.
  event["transcript_path"] = write_transcript(notes.path(), {repo.path("elsewhere.py")});
  {
    HookOutcome o;
    EXPECT_EQ(label_of(classify_tool_command(true, event, o)), "not-this-session");
  }
  // Staged changes that are all the session's, and a deleted file.
  repo.must({"checkout", "--", "b.py"});
  fs::remove(repo.path("gone.py"));
  repo.must({"add", "-A"});
  event["transcript_path"] = write_transcript(notes.path(), {repo.path("a.py"), repo.path("gone.py")});
  event["tool_input"]["command"] = "git diff --cached";
  {
    HookOutcome o;
    JobOrLabel r = classify_tool_command(true, event, o);
    ASSERT_EQ(label_of(r), "job");
    const ReviewJob& job = std::get<ReviewJob>(r);
    EXPECT_EQ(std::get<InspectionTrigger>(job.subject).session_edits, (std::vector<std::string>{"a.py", "gone.py"}));
    EXPECT_EQ(job.range, repo.rev("HEAD") + ".." + repo.must({"write-tree"}));
  }
}

// A same-size edit whose stat data still matches the index entry, in a file
// no older than the index: git looks at the content only because the entry is
// racily clean, so the temporary copy must keep the index's time stamp.
TEST(StagedTree, CopiedIndexKeepsRacyEntriesRacy) {
  TestRepo repo;
  repo.must({"config", "core.trustctime", "false"});
  // The file is old when it is committed, so its entry is not smudged.
  const timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
  repo.write("a.py", "a = 1\n");
  ASSERT_EQ(::utimensat(AT_FDCWD, repo.path("a.py").c_str(), times, 0), 0);
  repo.commit("first");
  repo.write("a.py", "a = 2\n");
  ASSERT_EQ(::utimensat(AT_FDCWD, repo.path("a.py").c_str(), times, 0), 0);
  ASSERT_EQ(::utimensat(AT_FDCWD, repo.path(".git/index").c_str(), times, 0), 0);
  Result<TreeRange> tree = staged_tree(repo.root(), {PreparationCommand{repo.root(), {"add", "-A", "--", "a.py"}}});
  ASSERT_TRUE(tree);
  EXPECT_EQ(repo.must({"show", tree->tree + ":a.py"}, {"GIT_ALTERNATE_OBJECT_DIRECTORIES=" + tree->objects->objects()}),
            "a = 2");
}

TEST(Transcript, EditSetsAndFailures) {
  git_testing::TempDir dir;
  fs::create_directories(dir.path() + "/real");
  std::ofstream(dir.path() + "/real/kept.py") << "x";
  fs::create_directory_symlink(dir.path() + "/real", dir.path() + "/via");
  EXPECT_EQ(session_edit_set(Json::object()), std::nullopt);
  EXPECT_EQ(session_edit_set(Json{{"transcript_path", 3}}), std::nullopt);
  EXPECT_EQ(session_edit_set(Json{{"transcript_path", dir.path() + "/missing.jsonl"}}), std::nullopt);
  std::ofstream(dir.path() + "/empty.jsonl");
  auto empty = session_edit_set(Json{{"transcript_path", dir.path() + "/empty.jsonl"}});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 0u);

  const std::string main = dir.path() + "/s.jsonl";
  std::ofstream(main) << R"({"message":{"content":[{"type":"tool_use","name":"Write","input":{"file_path":")" << dir.path()
                      << R"(/via/kept.py"}}]}})" << "\n"
                      << R"({"message":{"content":[{"type":"tool_use","name":"NotebookEdit","input":{"notebook_path":")"
                      << dir.path() << R"(/real/nb.ipynb"}}]}})" << "\n"
                      << R"({"message":{"content":[{"type":"other","name":"Edit","input":{"file_path":"/no/1"}}]}})"
                      << "\n"
                      << R"(not json "tool_use" "Edit")";
  fs::create_directories(dir.path() + "/s/subagents");
  std::ofstream(dir.path() + "/s/subagents/a.jsonl")
      << R"({"message":{"content":[{"type":"tool_use","name":"MultiEdit","input":{"file_path":")" << dir.path()
      << R"(/real/sub.py"}}]}})";
  std::ofstream(dir.path() + "/s/subagents/b.txt")
      << R"({"message":{"content":[{"type":"tool_use","name":"Edit","input":{"file_path":"/no/2"}}]}})";
  auto set = session_edit_set(Json{{"transcript_path", main}});
  ASSERT_TRUE(set);
  EXPECT_EQ(set->size(), 3u);
  EXPECT_TRUE(set->contains(dir.path() + "/real/kept.py"));
  EXPECT_TRUE(set->contains(dir.path() + "/real//nb.ipynb"));
  EXPECT_TRUE(set->contains(dir.path() + "/real/sub.py"));
  EXPECT_FALSE(set->contains("/no/1"));

  // A subagent transcript that cannot be opened spoils the whole scan.
  fs::create_symlink(dir.path() + "/nowhere", dir.path() + "/s/subagents/c.jsonl");
  EXPECT_EQ(session_edit_set(Json{{"transcript_path", main}}), std::nullopt);

  // A FIFO in a transcript's place is never waited on: nothing may ever
  // write to it, and the hook must not hang.
  const std::string fifo = dir.path() + "/fifo.jsonl";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(session_edit_set(Json{{"transcript_path", fifo}}), std::nullopt);
}

// A line longer than the bound is never held: passed over when it cannot
// hold an edit, and otherwise the scan gives no answer (an edit in it could
// not be read), also when the tool's name is cut across two reads.
TEST(Transcript, LinesPastTheBound) {
  git_testing::TempDir dir;
  const std::string edit = R"({"message":{"content":[{"type":"tool_use","name":"Edit","input":{"file_path":"/kept/a.py"}}]}})";
  const std::string passed = dir.path() + "/passed.jsonl";
  std::ofstream(passed) << R"({"message":{"content":[{"type":"tool_result","content":")"
                        << std::string(kTranscriptLineBound, 'x') << "\"}]}}\n"
                        << edit << "\n";
  const auto set = session_edit_set(Json{{"transcript_path", passed}});
  ASSERT_TRUE(set);
  EXPECT_EQ(set->size(), 1u);
  EXPECT_TRUE(set->contains("/kept/a.py"));

  const std::string head = R"({"type":"tool_use","input":")";
  const std::string name = R"("NotebookEdit")";
  // Reads are 8192 bytes long: the second place cuts the name in two.
  const size_t cut_read = (kTranscriptLineBound / 8192 + 2) * 8192 - 5;
  for (const size_t at : {size_t{100}, cut_read}) {
    std::string line = head + std::string(kTranscriptLineBound + 20000, 'x');
    line.replace(at, name.size(), name);
    const std::string path = dir.path() + "/held-" + std::to_string(at) + ".jsonl";
    std::ofstream(path) << line << "\n" << edit << "\n";
    EXPECT_EQ(session_edit_set(Json{{"transcript_path", path}}), std::nullopt) << at;
  }
}

// The scan polls the thread's run: once the hook's time is spent it stops
// and gives no answer.
TEST(Transcript, ScanStopsWhenTheTimeIsSpent) {
  git_testing::TempDir dir;
  const std::string main = dir.path() + "/s.jsonl";
  {
    std::ofstream out(main);
    for (int i = 0; i < 2000; ++i) {
      out << R"({"message":{"content":[{"type":"tool_use","name":"Edit","input":{"file_path":"/e/)" << i
          << R"(.py"}}]}})" << "\n";
    }
  }
  const Json payload{{"transcript_path", main}};
  ASSERT_TRUE(session_edit_set(payload));
  ResourceLimits spent = ResourceLimits::from_env(30);
  spent.max_wall_secs = 0;  // past its deadline at the first poll
  CurrentRunGuard run(RunState::create(spent, 30));
  EXPECT_EQ(session_edit_set(payload), std::nullopt);
}

TEST(Transcript, CanonicalEditPaths) {
  git_testing::TempDir dir;
  fs::create_directories(dir.path() + "/d");
  fs::create_directory_symlink(dir.path() + "/d", dir.path() + "/l");
  EXPECT_EQ(canonical_edit_path(dir.path() + "/l/deleted.py"), dir.path() + "/d/deleted.py");
  EXPECT_EQ(canonical_edit_path(dir.path() + "/l/x/y.py"), dir.path() + "/l/x/y.py");
  EXPECT_EQ(canonical_edit_path(dir.path() + "/l/missing/.."), dir.path() + "/l/missing/..");
  EXPECT_EQ(canonical_edit_path(""), "");
  // A missing bare name has the empty path as its parent, which is no
  // directory: the name is kept as given.
  EXPECT_EQ(canonical_edit_path("no-such-file.py"), "no-such-file.py");
}

TEST_F(HookRepoTest, BeforeRecordsStoredForm) {
  const std::vector<Before> records{{"/r", "abc", {{"refs/remotes/o/main", "1"}}}, {"/s", "", {}}};
  const std::string text = *write_before_records(records);
  EXPECT_EQ(text, R"([{"root":"/r","head":"abc","remotes":[["refs/remotes/o/main","1"]]},{"root":"/s","head":"","remotes":[]}])");
  auto back = parse_before_records(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[0].remotes, records[0].remotes);
  auto arrays = parse_before_records(R"( [ ["/r", "h", [["a","b"]]], {"remotes":[],"x":{"root":1},"head":"","root":"/t"} ] )");
  ASSERT_TRUE(arrays);
  EXPECT_EQ((*arrays)[1].root, "/t");
  // Members of other names are skipped, repeated or not.
  EXPECT_TRUE(parse_before_records(R"([{"x":1,"root":"/r","x":2,"head":"","remotes":[]}])"));
  for (const char* bad : {R"([{"root":"/r","head":""}])", R"([{"root":"/r","root":"/s","head":"","remotes":[]}])",
                          R"([["/r","h"]])", R"({"root":"/r"})", R"([] x)", R"([{"root":1,"head":"","remotes":[]}])"}) {
    EXPECT_EQ(parse_before_records(bad), std::nullopt) << bad;
  }
  // Nesting past the reader's limit before the members.
  const std::string nested = std::string(200000, '[') + std::string(200000, ']');
  EXPECT_EQ(parse_before_records(R"([{"x":)" + nested + R"(,"root":"/r","head":"","remotes":[]}])"), std::nullopt);
  EXPECT_EQ(write_before_records({{"/r\xff", "", {}}}), std::nullopt);
}

// Records the state before `command` runs in `root`, as the pre-tool event
// does, runs the git commands, and asks what landed.
JobOrLabel land(const std::string& root, const std::vector<std::vector<std::string>>& git_commands) {
  const std::string command = "git gate";
  write_marker(before_marker_name(command, std::nullopt), *write_before_records({*capture_before(root)}));
  for (const auto& args : git_commands) TestRepo::must_in(root, args);
  HookOutcome o;
  return landed_review_job(command, o);
}

std::string landed_range(const JobOrLabel& r, std::string* operation = nullptr, uint64_t* other = nullptr) {
  if (auto* l = std::get_if<std::string_view>(&r)) return std::string(*l);
  const auto& landed = std::get<LandedTrigger>(std::get<ReviewJob>(r).subject);
  if (operation) *operation = landed.operation;
  if (other) *other = landed.other_refs;
  return std::get<ReviewJob>(r).range;
}

TEST_F(HookRepoTest, LandedCommits) {
  TestRepo repo;
  const std::string empty_tree = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";
  repo.write("a.txt", "1\n");
  repo.must({"add", "a.txt"});
  std::string op;
  const std::string initial = landed_range(land(repo.root(), {{"commit", "-q", "-m", "initial"}}), &op);
  EXPECT_EQ(initial, empty_tree + ".." + repo.rev("HEAD"));
  EXPECT_EQ(op, "commit");
  const std::string first = repo.rev("HEAD");
  repo.write("a.txt", "2\n");
  const std::string second = landed_range(land(repo.root(), {{"commit", "-q", "-am", "second"}}));
  EXPECT_EQ(second, first + ".." + repo.rev("HEAD"));
  const std::string amended = landed_range(land(repo.root(), {{"commit", "-q", "--amend", "-m", "again"}}));
  EXPECT_EQ(amended, first + ".." + repo.rev("HEAD"));
  EXPECT_EQ(landed_range(land(repo.root(), {})), "nothing-landed");
  EXPECT_EQ(landed_range(land(repo.root(), {{"commit", "-q", "--allow-empty", "-m", "x"}, {"reset", "-q", "--hard", "HEAD~1"},
                                            {"commit", "-q", "--allow-empty", "-m", "y"}, {"reset", "-q", "--soft", "HEAD~1"},
                                            {"reset", "-q", "HEAD@{1}"}})),
            "nothing-landed");  // the last operation is a reset

  // A merge: fast-forward to another branch is reviewed by ancestry.
  const std::string base = repo.rev("HEAD");
  repo.must({"checkout", "-q", "-b", "topic"});
  repo.write("b.txt", "b\n");
  const std::string topic = repo.commit("topic");
  repo.must({"checkout", "-q", "main"});
  EXPECT_EQ(landed_range(land(repo.root(), {{"merge", "-q", "topic"}}), &op), base + ".." + topic);
  EXPECT_EQ(op, "merge");

  // A stale or missing marker gives no record; a consumed one too.
  HookOutcome o;
  EXPECT_EQ(landed_range(landed_review_job("git gate", o)), "no-record");
  write_marker(before_marker_name("old", std::nullopt), "[]");
  const std::string old = *marker_path(before_marker_name("old", std::nullopt));
  const timespec times[2] = {{1000, 0}, {1000, 0}};
  ::utimensat(AT_FDCWD, old.c_str(), times, 0);
  EXPECT_EQ(landed_range(landed_review_job("old", o)), "no-record");
  EXPECT_TRUE(fs::exists(old));
}

TEST_F(HookRepoTest, LandedPushesPullsAndFetches) {
  TestRepo origin;
  origin.write("a.txt", "1\n");
  const std::string first = origin.commit("first");
  git_testing::TempDir dir;
  const std::string bare = dir.path() + "/bare.git";
  git_testing::run_argv({"git", "clone", "-q", "--bare", origin.root(), bare}, dir.path());
  const std::string work = dir.path() + "/work";
  git_testing::run_argv({"git", "clone", "-q", bare, work}, dir.path());
  TestRepo::must_in(work, {"config", "user.email", "t@example.com"});
  TestRepo::must_in(work, {"config", "user.name", "T"});
  TestRepo::must_in(work, {"commit", "-q", "--allow-empty", "-m", "main 2"});
  const std::string main2 = TestRepo::must_in(work, {"rev-parse", "HEAD"});
  TestRepo::must_in(work, {"checkout", "-q", "-b", "feature"});
  TestRepo::must_in(work, {"commit", "-q", "--allow-empty", "-m", "feature"});
  const std::string feature = TestRepo::must_in(work, {"rev-parse", "HEAD"});

  std::string op;
  uint64_t other = 9;
  // Two refs move: the first by name (a new branch: its base is the merge base
  // with the remote's HEAD, which this push moved to main2), one other reported.
  EXPECT_EQ(landed_range(land(work, {{"push", "-q", "origin", "main", "feature"}}), &op, &other),
            main2 + ".." + feature);
  EXPECT_EQ(op, "push");
  EXPECT_EQ(other, 1u);
  TestRepo::must_in(work, {"commit", "-q", "--allow-empty", "-m", "feature 2"});
  const std::string feature2 = TestRepo::must_in(work, {"rev-parse", "HEAD"});
  EXPECT_EQ(landed_range(land(work, {{"push", "-q", "origin", "feature"}}), &op, &other), feature + ".." + feature2);
  EXPECT_EQ(other, 0u);

  // Another clone moves main; fetching it lands nothing, and a pull neither.
  const std::string other_clone = dir.path() + "/other";
  git_testing::run_argv({"git", "clone", "-q", bare, other_clone}, dir.path());
  TestRepo::must_in(other_clone, {"-c", "user.email=o@example.com", "-c", "user.name=O", "commit", "-q", "--allow-empty", "-m", "o"});
  TestRepo::must_in(other_clone, {"push", "-q", "origin", "main"});
  TestRepo::must_in(work, {"checkout", "-q", "main"});
  EXPECT_EQ(landed_range(land(work, {{"fetch", "-q", "origin"}})), "nothing-landed");
  EXPECT_EQ(landed_range(land(work, {{"pull", "-q", "--ff-only", "origin", "main"}})), "nothing-landed");
  // A fast-forward merge to the upstream branch lands nothing either.
  TestRepo::must_in(work, {"reset", "-q", "--hard", main2});
  EXPECT_EQ(landed_range(land(work, {{"merge", "-q", "--ff-only", "@{upstream}"}})), "nothing-landed");
}

}  // namespace
}  // namespace quorvel::hook
