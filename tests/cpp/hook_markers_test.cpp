// The hook's cache directory, its markers, the hook log and the fixed answer
// texts.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "core_test_env.h"
#include "git_test_repo.h"
#include "hook/answers.h"
#include "hook/cache_dir.h"
#include "hook/hook_log.h"
#include "hook/hook_log_internal.h"
#include "hook/markers.h"
#include "hook/markers_internal.h"

namespace quorvel::hook {
namespace {

namespace fs = std::filesystem;
using testing_env::ScopedEnv;

// A file that cannot be opened reads as an empty string, so comparing with "" does not prove that
// the file exists.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// Truncates what is there and follows links. The temporary stream is closed at the end of the
// statement, so the bytes can be read back on the next line.
void spew(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }
// lstat reports on a link itself and not on its target. If it fails, the zeroed struct makes the
// result 0, which matches none of the modes expected here.
unsigned mode_of(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// A temporary home for the cache: QUORVEL_CACHE_DIR points into it.
struct CacheFixture : ::testing::Test {
  // Declared first because the members below build their values from its path; members are
  // destroyed in reverse order, so the directory also outlives them.
  git_testing::TempDir tmp{"hook-cache"};
  ScopedEnv cache{"QUORVEL_CACHE_DIR", tmp.path() + "/base"};
  ScopedEnv xdg{"XDG_CACHE_HOME", std::nullopt};
  ScopedEnv tmpdir{"TMPDIR", tmp.path() + "/tmp"};
  ScopedEnv user{"USER", "tester"};
  std::string dir() const { return tmp.path() + "/base/quorvel"; }
  std::string marker(const std::string& name) const { return dir() + "/seen/" + name; }
  // Moves a marker's modification time, so that ages can be tested without waiting. A negative
  // value puts it in the future. The marker must already exist.
  void set_age(const std::string& name, double seconds_ago) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto then = std::chrono::duration_cast<std::chrono::nanoseconds>(now) -
                      std::chrono::nanoseconds(static_cast<int64_t>(seconds_ago * 1e9));
    // Splits the nanosecond count into whole seconds and a remainder: 1700000000500000000 becomes
    // 1700000000 s and 500000000 ns. The remainder stays below one second, as utimensat requires.
    timespec ts{static_cast<time_t>(then.count() / 1000000000), static_cast<long>(then.count() % 1000000000)};
    const timespec times[2] = {ts, ts};
    // A failed ASSERT leaves only this helper; the calling test carries on.
    ASSERT_EQ(::utimensat(AT_FDCWD, marker(name).c_str(), times, 0), 0);
  }
};

TEST_F(CacheFixture, DirectoryIsCreatedPrivateAndProbed) {
  EXPECT_EQ(cache_dir(), dir());
  EXPECT_EQ(mode_of(dir()), 0700u);
  EXPECT_TRUE(fs::is_empty(dir()));  // the probe file is gone again
}

TEST_F(CacheFixture, CandidatesAndFallbacks) {
  // A regular file used as a parent makes "/file/sub" impossible to create, even for root, which
  // permission bits alone would not achieve.
  spew(tmp.path() + "/file", "x");
  fs::create_directories(tmp.path() + "/xdg");
  {
    // An unusable QUORVEL_CACHE_DIR falls back to the temporary directory,
    // never to XDG_CACHE_HOME.
    ScopedEnv a{"QUORVEL_CACHE_DIR", tmp.path() + "/file/sub"};
    ScopedEnv b{"XDG_CACHE_HOME", tmp.path() + "/xdg"};
    EXPECT_EQ(cache_dir(), tmp.path() + "/tmp/quorvel-tester");
  }
  for (const char* unset : {"", "relative"}) {
    // An empty or relative QUORVEL_CACHE_DIR counts as unset: never a
    // directory inside the repository the hook runs in.
    ScopedEnv a{"QUORVEL_CACHE_DIR", unset};
    ScopedEnv b{"XDG_CACHE_HOME", tmp.path() + "/xdg"};
    EXPECT_EQ(cache_dir(), tmp.path() + "/xdg/quorvel");
  }
  {
    ScopedEnv a{"QUORVEL_CACHE_DIR", std::nullopt};
    ScopedEnv b{"HOME", tmp.path() + "/home"};
    EXPECT_EQ(cache_dir(), tmp.path() + "/home/.cache/quorvel");
    // The overrides in this block add up: c is still in force when d is set, so in the last check
    // both XDG_CACHE_HOME and HOME are unusable and the temporary directory is what remains.
    ScopedEnv c{"XDG_CACHE_HOME", "relative/xdg"};  // relative: counts as unset
    EXPECT_EQ(cache_dir(), tmp.path() + "/home/.cache/quorvel");
    ScopedEnv d{"HOME", "relative-home"};
    EXPECT_EQ(cache_dir(), tmp.path() + "/tmp/quorvel-tester");
  }
  {
    ScopedEnv a{"QUORVEL_CACHE_DIR", std::nullopt};
    ScopedEnv b{"HOME", std::nullopt};
    // Without USER the suffix is empty and the name simply ends in the dash.
    ScopedEnv c{"USER", std::nullopt};
    EXPECT_EQ(cache_dir(), tmp.path() + "/tmp/quorvel-");
  }
  {
    // A relative TMPDIR counts as unset too: the fallback is under /tmp,
    // never in the directory the hook happens to run in.
    const std::string user = "tester-" + std::to_string(::getpid());
    // The process id in the user name keeps this run's directory apart from others, since this
    // case works in the real /tmp.
    ScopedEnv a{"QUORVEL_CACHE_DIR", std::nullopt};
    ScopedEnv b{"HOME", std::nullopt};
    ScopedEnv c{"USER", user};
    ScopedEnv d{"TMPDIR", "relative-tmp"};
    // The result is kept so that both possible directories can be removed before it is compared; a
    // failing run then leaves nothing behind either.
    const std::optional<std::string> dir = cache_dir();
    EXPECT_FALSE(fs::exists("relative-tmp"));
    fs::remove_all("relative-tmp");
    if (dir) fs::remove_all(*dir);
    EXPECT_EQ(dir, "/tmp/quorvel-" + user);
  }
}

TEST_F(CacheFixture, SharedOrForeignDirectoriesAreRefused) {
  ScopedEnv a{"QUORVEL_CACHE_DIR", tmp.path() + "/file/sub"};
  spew(tmp.path() + "/file", "x");
  const std::string fallback = tmp.path() + "/tmp/quorvel-tester";
  // The mode given at creation depends on the umask, so chmod sets the wanted bits explicitly.
  fs::create_directories(fallback);
  ::chmod(fallback.c_str(), 0777);  // made group- and world-writable
  EXPECT_EQ(cache_dir(), std::nullopt);
  ::chmod(fallback.c_str(), 0700);
  // The same directory is accepted once its mode is private, which shows that the mode alone
  // caused the refusal.
  EXPECT_EQ(cache_dir(), fallback);
  // A link in the shared directory leads elsewhere: never followed, even to
  // a private directory of the user's own.
  fs::remove(fallback);
  fs::create_directories(tmp.path() + "/elsewhere");
  ::chmod((tmp.path() + "/elsewhere").c_str(), 0700);
  fs::create_directory_symlink(tmp.path() + "/elsewhere", fallback);
  EXPECT_EQ(cache_dir(), std::nullopt);
  // Not even the probe file may have been written through the link.
  EXPECT_TRUE(fs::is_empty(tmp.path() + "/elsewhere"));
  // Giving a directory away with chown needs root, so for other users this part is skipped. The
  // mode is 0700, which leaves the owner as the only reason to refuse.
  if (::geteuid() == 0) {
    // Another user's directory (root can make one to show it).
    fs::remove(fallback);
    fs::create_directories(fallback);
    ::chmod(fallback.c_str(), 0700);
    ASSERT_EQ(::chown(fallback.c_str(), 65534, 65534), 0);
    EXPECT_EQ(cache_dir(), std::nullopt);
    // With no usable cache directory, writing a marker has to do nothing and must not create
    // "seen".
    write_marker("rec-x", "");
    EXPECT_FALSE(fs::exists(fallback + "/seen"));
  }
}

TEST_F(CacheFixture, MarkerFreshness) {
  write_marker("rec-a", "");
  EXPECT_TRUE(marker_is_fresh("rec-a", kMarkerAge));
  EXPECT_EQ(mode_of(marker("rec-a")), 0600u);
  EXPECT_EQ(mode_of(dir() + "/seen"), 0700u);
  // Judged by age alone, a time 60 seconds ahead would count as fresh for longer than the limit;
  // it has to count as stale instead.
  set_age("rec-a", -60);  // in the future
  EXPECT_FALSE(marker_is_fresh("rec-a", kMarkerAge));
  set_age("rec-a", 86400);
  EXPECT_FALSE(marker_is_fresh("rec-a", kMarkerAge));
  EXPECT_EQ(read_fresh_marker("rec-a", kMarkerAge), std::nullopt);
  // The pair brackets the one-day limit: 86400 seconds plus the moment until the check is too old,
  // while 86399.9 leaves a tenth of a second for the check to run.
  set_age("rec-a", 86399.9);
  EXPECT_TRUE(marker_is_fresh("rec-a", kMarkerAge));
  write_marker("rec-a", "");  // rewriting makes it fresh again
  // A limit of one second proves that the rewrite renewed the time, as the age set above would
  // fail it.
  EXPECT_TRUE(marker_is_fresh("rec-a", 1));
  EXPECT_FALSE(marker_is_fresh("rec-missing", kMarkerAge));
  remove_marker("rec-a");
  // Removing a marker that is already gone must pass silently.
  remove_marker("rec-a");
  EXPECT_FALSE(fs::exists(marker("rec-a")));
}

TEST_F(CacheFixture, MarkerContents) {
  // These bytes are not valid UTF-8. The marker still counts as present, with empty text, so a
  // caller can tell it from a missing one, which gives nullopt.
  write_marker("id-bad", "\xff\xfe");
  EXPECT_EQ(read_fresh_marker("id-bad", kMarkerAge), "");
  auto bad = read_review_marker("id-bad", kMarkerAge);
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->text, "");
  EXPECT_FALSE(bad->partial);
  // The prefix alone is a valid partial marker: the flag is set and no text follows.
  write_marker("id-p", "partial:");
  auto p = read_review_marker("id-p", kMarkerAge);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->text, "");
  EXPECT_TRUE(p->partial);
  write_review_marker("id-q", "headline", true);
  EXPECT_EQ(slurp(marker("id-q")), "partial:headline");
  write_review_marker("id-q", "done", false);
  EXPECT_EQ(slurp(marker("id-q")), "done");
  // Surrounding whitespace and a plus sign are accepted. Empty, non-numeric and negative text
  // reads as 0, and so does 4294967296, one more than a uint32_t can hold.
  const std::pair<const char*, uint32_t> counts[] = {{"1", 1}, {" +2\n", 2}, {"", 0}, {"x", 0}, {"-1", 0},
                                                     {"4294967295", 4294967295u}, {"4294967296", 0}};
  for (const auto& [text, n] : counts) {
    write_marker("try-c", text);
    EXPECT_EQ(read_retry_count("try-c"), n) << text;
  }
  EXPECT_EQ(read_retry_count("try-none"), 0u);
  // The error of a failed run rides after the count.
  write_retry_count("try-e", 2, "cannot use the temporary directory /x\nsecond line");
  // The count is still found with text behind it, and the failure comes back with its line break
  // intact.
  EXPECT_EQ(read_retry_count("try-e"), 2u);
  EXPECT_EQ(read_retry_failure("try-e"), "cannot use the temporary directory /x\nsecond line");
  // Writing a count without an error replaces the whole content, so the earlier failure does not
  // linger.
  write_retry_count("try-e", 1);
  EXPECT_EQ(slurp(marker("try-e")), "1");
  EXPECT_EQ(read_retry_failure("try-e"), std::nullopt);
  EXPECT_EQ(read_retry_failure("try-none"), std::nullopt);
  // Names that could lead out of the "seen" directory get no path at all.
  EXPECT_EQ(marker_path("../escape"), std::nullopt);
  EXPECT_EQ(marker_path(".."), std::nullopt);
}

TEST_F(CacheFixture, MarkerWritesNeverFollowLinks) {
  // A link planted at the temporary name of a session-scoped marker ("rec-f.s"
  // is written through "rec-f.tmp<pid>") and at the log's place.
  write_marker("rec-f.s", "old");
  const std::string victim = tmp.path() + "/victim";
  spew(victim, "keep");
  const std::string tmp_name = marker("rec-f.tmp" + std::to_string(::getpid()));
  fs::create_symlink(victim, tmp_name);
  write_marker("rec-f.s", "new");
  EXPECT_EQ(slurp(victim), "keep");
  EXPECT_EQ(slurp(marker("rec-f.s")), "new");
  // fs::exists follows links and the victim exists, so a planted link left in place would be
  // noticed here.
  EXPECT_FALSE(fs::exists(tmp_name));
  // A link at the marker's own name is replaced, never written through.
  fs::create_symlink(victim, marker("id-link"));
  write_marker("id-link", "new");
  EXPECT_EQ(slurp(victim), "keep");
  // symlink_status looks at the name itself; a plain is_regular_file on the path would also be
  // true for a link to the victim.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(marker("id-link"))));
  fs::create_symlink(victim, dir() + "/hook.log");
  write_hook_log(HookOutcome{}, false, "no-trigger", 1);
  EXPECT_EQ(slurp(victim), "keep");
}

// Only a regular file of the user's own, no larger than the bound, is a
// marker: whatever else stands in a marker's place is neither fresh nor
// read (the gate would otherwise let an unreviewed commit through).
TEST_F(CacheFixture, OnlyASmallRegularFileOfTheUsersOwnIsAMarker) {
  // Creates the "seen" directory, which the rows below need before they can place anything in it.
  write_marker("rec-setup", "");
  const std::string target = tmp.path() + "/target";
  // The content is a valid count, so following the link would yield 7 where 0 is expected.
  spew(target, "7");
  struct Row {
    const char* what;
    std::function<void(const std::string&)> make;
    bool as_root;  // another user's file needs root to make
  };
  // Each row puts one kind of unsuitable object at a marker's path. The FIFO has no writer, so a
  // plain blocking open for reading would hang the test instead of failing it.
  const Row rows[] = {
      {"a link to a fresh file", [&](const std::string& p) { fs::create_symlink(target, p); }, false},
      {"a dangling link", [&](const std::string& p) { fs::create_symlink(tmp.path() + "/none", p); }, false},
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, false},
      {"a directory", [](const std::string& p) { fs::create_directory(p); }, false},
      {"another user's file",
       [](const std::string& p) {
         // The content is a valid count here too, so the owner is what has to rule the file out.
         spew(p, "7");
         ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
       },
       true},
      {"a file one byte over the bound (sparse)",
       [](const std::string& p) {
         spew(p, "7");
         // Growing the file this way fills it with zero bytes without writing them out.
         fs::resize_file(p, kMarkerMaxBytes + 1);
       },
       false},
  };
  for (const Row& row : rows) {
    if (row.as_root && ::geteuid() != 0) continue;
    // The row's index gives each object a name of its own, "try-0" to "try-5". The loop variable
    // must stay a reference: the address of a copy would not lie inside rows.
    const std::string name = std::string("try-") + std::to_string(&row - rows);
    row.make(marker(name));
    EXPECT_FALSE(marker_is_fresh(name, kMarkerAge)) << row.what;
    EXPECT_EQ(read_fresh_marker(name, kMarkerAge), std::nullopt) << row.what;
    EXPECT_EQ(read_retry_count(name), 0u) << row.what;
    EXPECT_EQ(slurp(target), "7") << row.what;
  }
  // A marker of exactly the bound is still one.
  spew(marker("id-full"), "7");
  fs::resize_file(marker("id-full"), kMarkerMaxBytes);
  EXPECT_TRUE(marker_is_fresh("id-full", kMarkerAge));
  // value_or turns a refused read into size 0, so the check fails with a message instead of
  // throwing.
  EXPECT_EQ(read_fresh_marker("id-full", kMarkerAge).value_or("").size(), kMarkerMaxBytes);
  // Content too large to be read back leaves no marker at all.
  write_marker("id-full", std::string(kMarkerMaxBytes + 1, 'x'));
  // The marker that stood here before must go as well, or its old content would pass for the
  // result of the failed write.
  EXPECT_FALSE(fs::exists(marker("id-full")));
  // The log is appended only to a regular file of the user's own.
  const std::string log = dir() + "/hook.log";
  // Opening a FIFO for writing blocks while nobody reads it, so the log writer has to return
  // without waiting.
  ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
  write_hook_log(HookOutcome{}, false, "no-trigger", 1);
  EXPECT_TRUE(fs::is_fifo(log));
  if (::geteuid() == 0) {
    fs::remove(log);
    spew(log, "theirs\n");
    ASSERT_EQ(::chown(log.c_str(), 65534, 65534), 0);
    write_hook_log(HookOutcome{}, false, "no-trigger", 1);
    EXPECT_EQ(slurp(log), "theirs\n");
  }
}

TEST(MarkerNames, SessionScopingAndBeforeNames) {
  // ASCII letters, digits and the dash stay; the underscore, dot, slash and the bytes of the
  // accented letter are dropped.
  EXPECT_EQ(safe_file_component("ab_c.d/\u00e9-9"), "abcd-9");
  // Longer ids are cut to 64 characters, which bounds the length of the file name.
  EXPECT_EQ(safe_file_component(std::string(100, 'a')), std::string(64, 'a'));
  EXPECT_EQ(session_scoped_name("rec-f", std::string("ab_c.d/\u00e9-9")), "rec-f.abcd-9");
  // An id with no usable character left gives the unscoped name, without a trailing dot.
  EXPECT_EQ(session_scoped_name("rec-f", std::string("._/")), "rec-f");
  EXPECT_EQ(session_scoped_name("rec-f", std::nullopt), "rec-f");
  // FNV-1a of the empty command and its zero byte: one step from the basis.
  EXPECT_EQ(before_marker_name("", std::nullopt), "before-af63bd4c8601b7df");
  // The command is hashed as written, so one space more makes it a different command.
  EXPECT_NE(before_marker_name("git commit", std::nullopt), before_marker_name("git  commit", std::nullopt));
  EXPECT_EQ(before_marker_name("x", std::string("s1")), before_marker_name("x", std::nullopt) + ".s1");
}

TEST_F(CacheFixture, HookLogLinesAndRotation) {
  HookOutcome o;
  o.session = "a/b c";
  o.kind = "commit";
  o.range = "HEAD x\ny";
  o.root = "/r\noot\rdir with space";
  // Spaces separate the fields, so a space or line break inside the range becomes "?". The root
  // comes last and may keep its spaces; only its line breaks are replaced, so that an entry stays
  // on one line.
  EXPECT_EQ(hook_log_line(1700000000, o, true, "denied", 12),
            "1700000000 abc PostToolUse commit HEAD?x?y denied 12ms /r?oot?dir with space\n");
  // Empty fields are written as "-", so that the number of columns before the root does not
  // change.
  EXPECT_EQ(hook_log_line(5, HookOutcome{}, false, "no-trigger", 0), "5 - PreToolUse - - no-trigger 0ms -\n");
  o.session = std::string(100, 's');
  EXPECT_NE(hook_log_line(1, o, true, "x", 1).find(" " + std::string(64, 's') + " PostToolUse"), std::string::npos);

  const std::string log = dir() + "/hook.log";
  write_hook_log(HookOutcome{}, false, "no-trigger", 3);
  EXPECT_EQ(mode_of(log), 0600u);
  // The size is checked before the line is appended: a log of exactly the limit still takes one
  // more line, which pushes it over, and the next write rotates it.
  spew(log, std::string(kHookLogRotateBytes, 'x'));  // exactly 4 MiB stays
  // An earlier rotated log is in the way on purpose; rotation has to replace it.
  spew(dir() + "/hook.log.1", "older");
  write_hook_log(HookOutcome{}, false, "no-trigger", 3);
  const uint64_t line_size = hook_log_line(1700000000, HookOutcome{}, false, "no-trigger", 3).size();
  EXPECT_EQ(fs::file_size(log), kHookLogRotateBytes + line_size);
  write_hook_log(HookOutcome{}, true, "clean", 4);  // larger than 4 MiB now: rotated
  EXPECT_EQ(fs::file_size(dir() + "/hook.log.1"), kHookLogRotateBytes + line_size);
  const std::string fresh = slurp(log);
  EXPECT_NE(fresh.find(" - PostToolUse - - clean 4ms -\n"), std::string::npos);
  // The rotating write starts a new log that holds its own line and nothing else.
  EXPECT_EQ(std::count(fresh.begin(), fresh.end(), '\n'), 1);
}

TEST(HookAnswers, DocumentsAndTexts) {
  EXPECT_EQ(hook_answer_json(false, "x", false),
            R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","additionalContext":"x"}})");
  // With a text of one character, the frame itself takes 76 bytes.
  EXPECT_EQ(hook_answer_json(false, "x", false).size(), 77u);
  EXPECT_EQ(hook_answer_json(false, "x", true),
            R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","additionalContext":"x","permissionDecision":"deny",)"
            R"("permissionDecisionReason":"quorvel impact gate: this change was not reviewed yet. x\nRun the same command again to proceed."}})");
  // After the command has run there is nothing left to deny, so the deny flag has no effect on a
  // PostToolUse document.
  EXPECT_EQ(hook_answer_json(true, "x", true),
            R"({"hookSpecificOutput":{"hookEventName":"PostToolUse","additionalContext":"x"}})");
  // Quotes, backslashes and control characters are escaped, while the accented letter stays as
  // plain UTF-8.
  EXPECT_EQ(hook_answer_json(true, "a\tb\x01\"\\\u00e9", false),
            "{\"hookSpecificOutput\":{\"hookEventName\":\"PostToolUse\",\"additionalContext\":\"a\\tb\\u0001\\\"\\\\\u00e9\"}}");
  EXPECT_EQ(kStrictGateText.size(), 243u);
  EXPECT_EQ(strict_denial_json(), std::string(R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny",)") +
                                      R"("permissionDecisionReason":"quorvel's strict gate reviews the index a commit records, so it does not run )"
                                      R"(a commit that stages for itself. Run the staging (`git add`, `git rm`, ...) as its own command, then )"
                                      R"(`git commit` without paths, `-a`, `-i` or `--pathspec-from-file`."}})");

  HookOutcome o;
  o.range = "a1..b2";
  // Besides returning the document, the call records its label in the outcome. Without a range, as
  // with none below, the sentence says "this change".
  EXPECT_EQ(nothing_outside_note(true, o),
            R"({"hookSpecificOutput":{"hookEventName":"PostToolUse","additionalContext":"quorvel: a1..b2 reaches nothing outside the diff."}})");
  EXPECT_EQ(o.label, label::kEmpty);
  HookOutcome none;
  EXPECT_NE(nothing_outside_note(false, none).find("quorvel: this change reaches nothing outside the diff."), std::string::npos);
  // A headline of nothing but whitespace counts as none and leaves out the colon part; otherwise
  // it is trimmed before it goes into the sentence.
  EXPECT_EQ(reminder_text(false, "  \n"),
            "quorvel: this command records a change whose impact was reviewed earlier. Those callers still apply; confirm "
            "they were checked before going on.");
  EXPECT_EQ(reminder_text(true, " head line \n"),
            "quorvel: this command recorded a change whose impact was shown earlier in this session: head line. Those "
            "callers still apply; confirm they were checked before going on.");
  // Two labels share one sentence, so the label kept in the outcome is what still tells the cases
  // apart.
  for (auto [which, reason] : {std::pair{label::kUnresolvedDir, "it changes into a directory the hook cannot resolve"},
                               std::pair{label::kUnsupportedSyntax, "its git runs inside a subshell, eval or command substitution"},
                               std::pair{label::kRecordError, "its git runs inside a subshell, eval or command substitution"}}) {
    HookOutcome n;
    EXPECT_EQ(not_analysed_note(false, which, n),
              std::string(R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","additionalContext":"quorvel did not analyse this command: )") +
                  reason + R"(. Run `quorvel <repo> --diff --mode impact` in that repository before going on."}})");
    EXPECT_EQ(n.label, which);
  }
  // A review an error stopped: the same frame, naming the error (its final period once), with the label kept.
  for (std::string_view which : {label::kNoRange, label::kPipelineError, label::kScoringError, label::kRetryExhausted}) {
    HookOutcome f;
    // The error already ends in a period and the frame adds its own, so one of them has to be
    // dropped to get "(os error 2). Run".
    f.failure = "io error: cannot use the temporary directory /gone: No such file or directory (os error 2).";
    EXPECT_EQ(review_failed_note(true, which, f),
              hook_answer_json(true,
                               "quorvel did not analyse this command: its review could not run: io error: cannot use "
                               "the temporary directory /gone: No such file or directory (os error 2). Run `quorvel "
                               "<repo> --diff --mode impact` in that repository before going on.",
                               false));
    EXPECT_EQ(f.label, which);
  }
  HookOutcome g;
  // With the last argument true, the answer carries no denial and the label stays unset, although
  // the first argument is true.
  EXPECT_EQ(gated_review_answer(true, g, false, "r", true), hook_answer_json(false, "r", false));
  EXPECT_EQ(g.label, std::nullopt);
  // With the last argument false, the label becomes kDenied. The document still equals one without
  // a denial, because a PostToolUse answer has no decision field.
  EXPECT_EQ(gated_review_answer(true, g, true, "r", false), hook_answer_json(true, "r", false));
  EXPECT_EQ(g.label, label::kDenied);
}

}  // namespace
}  // namespace quorvel::hook
