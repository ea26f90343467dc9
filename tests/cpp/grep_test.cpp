/*
 * Runs the git grep wrappers against small repositories built on disk and compares the results
 * with exact lists of files, matching lines and withheld paths. git_grep_files_with_word answers
 * with absolute paths, git_grep_lines with paths relative to the searched directory, and
 * collect_grep_matches takes the caller's own git options; parse_grep_output is fed raw bytes with
 * no repository. Other tests cover input refused before git starts, the temporary pattern file,
 * and the line between an empty answer and a failed search. The order of setup steps matters:
 * content written after a commit is in the work tree but not in HEAD.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core_test_env.h"
#include "git/git_error.h"
#include "git/grep.h"
#include "git/grep_internal.h"
#include "git_test_repo.h"

using namespace quorvel;
using quorvel::git_testing::TempDir;
using quorvel::git_testing::TestRepo;
using quorvel::testing_env::ScopedEnv;

namespace fs = std::filesystem;

namespace {

const GitError* git_error_of(const Error& e) { return e.payload_as<GitError>(); }

// Keeps the order and the duplicates: a file with two matching lines appears twice, so a
// comparison with a list of paths also checks the order and the number of matches per file.
std::vector<std::string> paths_of(const GrepMatches& m) {
  std::vector<std::string> out;
  for (const auto& x : m.matches) out.push_back(x.path);
  return out;
}

// A repository where "needle" occurs in plain files, in a secret file, in a
// file the ".quorvel/ignore" rules exclude and in a tracked file that
// ".gitignore" covers.
struct SearchRepo {
  TestRepo repo;
  SearchRepo() {
    repo.write("src/a.py", "x = needle\n");
    repo.write("src/b.py", "y = 1\nneedle()\n");
    repo.write("keys/server.pem", "needle\n");
    repo.write("private/notes.txt", "needle\n");
    repo.write("gen/out.js", "needle\n");
    // The commit comes before the ignore rules on purpose: gen/out.js is tracked by the time
    // .gitignore covers it, and untracked.py, written later still, stays outside the index. Moving
    // the commit down would change what each kind of search can see.
    repo.commit("base");
    repo.write(".quorvel/ignore", "private/\n");
    repo.write(".gitignore", "gen/\n");
    repo.write("untracked.py", "needle\n");
  }
  const std::string& root() const { return repo.root(); }
};

}  // namespace

TEST(GrepFilesSearch, WholeWordSearchWithheldPathsAreReportedNotListed) {
  SearchRepo r;
  auto found = git_grep_files_with_word(r.root(), "needle", {});
  ASSERT_TRUE(found.ok()) << found.error().message();
  // Sorted in a copy, so the test does not depend on the order in which the files are reported.
  std::vector<std::string> files = found->files;
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{r.root() + "/src/a.py", r.root() + "/src/b.py",
                                             r.root() + "/untracked.py"}));
  // (--untracked leaves out what .gitignore covers, tracked or not.)
  EXPECT_EQ(found->withheld, (std::vector<std::string>{"keys/server.pem", "private/notes.txt"}));

  // Without a revision the line search looks at tracked files in the work tree. So untracked.py is
  // missing here, while gen/out.js is reached and then reported as withheld.
  auto lines = git_grep_lines(r.root(), {"needle"}, std::nullopt);
  ASSERT_TRUE(lines.ok());
  EXPECT_EQ(paths_of(*lines), (std::vector<std::string>{"src/a.py", "src/b.py"}));
  EXPECT_EQ(lines->withheld, (std::vector<std::string>{"gen/out.js", "keys/server.pem", "private/notes.txt"}));

  // No match is a successful result with both lists empty, not an error.
  auto none = git_grep_files_with_word(r.root(), "absent_word_xyz", {});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->files.empty());
  EXPECT_TRUE(none->withheld.empty());

  // The pathspec leaves src/a.py and src/b.py, hence 2; untracked.py at the top is no longer in
  // scope.
  auto scoped = git_grep_files_with_word(r.root(), "needle", {"src"});
  ASSERT_TRUE(scoped.ok());
  EXPECT_EQ(scoped->files.size(), 2u);
}

// Words, revisions and pathspecs that look like options never become
// options: "-O<cmd>" / "--open-files-in-pager" would run a command and
// "--output" would write a file.
TEST(GrepInjection, OptionLookingInputStaysData) {
  TestRepo repo;
  TempDir scratch("grep-inject");
  const std::string marker = scratch.path() + "/marker";
  const std::string out_file = scratch.path() + "/out";
  repo.write("a.txt", "literal -Otouch " + marker + " here\nand --output=" + out_file + " too\n");
  repo.commit("base");

  const std::vector<std::string> words = {"-Otouch " + marker, "--open-files-in-pager=touch " + marker,
                                          "--output=" + out_file, "-O"};
  for (const std::string& word : words) {
    auto files = git_grep_files_with_word(repo.root(), word, {});
    ASSERT_TRUE(files.ok()) << word << ": " << files.error().message();
    auto lines = git_grep_lines(repo.root(), {word}, std::nullopt);
    ASSERT_TRUE(lines.ok()) << word << ": " << lines.error().message();
  }
  auto lines = git_grep_lines(repo.root(), {"-Otouch " + marker, "--output=" + out_file}, std::nullopt);
  ASSERT_TRUE(lines.ok());
  ASSERT_EQ(lines->matches.size(), 2u);
  EXPECT_EQ(lines->matches[0].line, 1u);
  EXPECT_EQ(lines->matches[1].line, 2u);

  // Besides option look-alikes, this list has pathspec magic, an absolute path and a path that
  // climbs out of the directory; each must be refused with the same error kind.
  const std::vector<std::string> bad_pathspecs = {"-Otouch", "--output=" + out_file, "--open-files-in-pager=touch",
                                                  ":(top)a.txt", "/abs", "../up"};
  for (const std::string& pathspec : bad_pathspecs) {
    // The pattern by itself is valid and occurs in a.txt, so a failure here can come only from the
    // pathspec.
    auto f = git_grep_files(repo.root(), {"-F", "-e", "literal"}, {pathspec});
    ASSERT_FALSE(f.ok()) << pathspec;
    ASSERT_NE(git_error_of(f.error()), nullptr);
    EXPECT_EQ(git_error_of(f.error())->kind(), GitError::Kind::InvalidPath) << pathspec;
    auto m = collect_grep_matches(repo.root(), {"-F", "-e", "literal"}, std::nullopt, {pathspec});
    ASSERT_FALSE(m.ok()) << pathspec;
    EXPECT_EQ(git_error_of(m.error())->kind(), GitError::Kind::InvalidPath) << pathspec;
  }
  // The empty string and the names holding a space or a tab are refused along with those that
  // start with a dash.
  const std::vector<std::string> bad_revisions = {"-Otouch", "--open-files-in-pager=touch", "--output=" + out_file,
                                                  "", "HEAD -O", "HEAD\t"};
  for (const std::string& rev : bad_revisions) {
    auto m = git_grep_lines(repo.root(), {"literal"}, rev);
    ASSERT_FALSE(m.ok()) << rev;
    ASSERT_NE(git_error_of(m.error()), nullptr);
    EXPECT_EQ(git_error_of(m.error())->kind(), GitError::Kind::InvalidRange) << rev;
  }
  // The last argument takes pathspecs with magic, which the ordinary list refuses, yet an option
  // look-alike is refused there too.
  auto magic = collect_grep_matches(repo.root(), {"-F", "-e", "literal"}, std::nullopt, {}, {"-Otouch"});
  ASSERT_FALSE(magic.ok());
  EXPECT_EQ(git_error_of(magic.error())->kind(), GitError::Kind::InvalidPath);

  // Checked last, so that one pair of checks covers the searches above: neither the command nor
  // the output file may have left a trace.
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_FALSE(fs::exists(out_file));
}

TEST(GrepInjection, RejectedInputStartsNoChild) {
  TestRepo repo;
  ScopedEnv path("PATH", "/nonexistent");  // a child would fail with an Io error
  // The error kind is the proof: InvalidPath instead of Io means the pathspec was turned down
  // before a child was launched.
  auto f = git_grep_files(repo.root(), {}, {"-x"});
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(git_error_of(f.error())->kind(), GitError::Kind::InvalidPath);
  auto m = git_grep_lines(repo.root(), {"x"}, std::string("-x"));
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(git_error_of(m.error())->kind(), GitError::Kind::InvalidRange);
  // An empty list of patterns succeeds even with no git to be found on PATH, so this answer is
  // given without running git.
  auto empty = git_grep_lines(repo.root(), {}, std::nullopt);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->matches.empty());
}

TEST(GrepLinesSearch, RevisionPrefixIsStrippedAndResultsFiltered) {
  TestRepo repo;
  // The colon in the name tests the prefix removal: git prints HEAD:a:b.txt for a revision search,
  // and only the leading HEAD: may be cut off.
  repo.write("a:b.txt", "alpha\n");
  repo.write("c.txt", "one\nbeta alpha\n");
  repo.write("id_rsa", "alpha\n");
  repo.write("private/x.txt", "alpha\n");
  repo.write(".quorvel/ignore", "private/\n");
  repo.commit("base");
  repo.write("c.txt", "changed\n");

  // A line needs to match just one of the patterns; the second, which occurs nowhere, must not
  // suppress the hits of the first.
  auto at_head = git_grep_lines(repo.root(), {"alpha", "nothing-here"}, std::string("HEAD"));
  ASSERT_TRUE(at_head.ok()) << at_head.error().message();
  EXPECT_EQ(at_head->matches, (std::vector<GrepMatch>{{"a:b.txt", 1, "alpha"}, {"c.txt", 2, "beta alpha"}}));
  EXPECT_EQ(at_head->withheld, (std::vector<std::string>{"id_rsa", "private/x.txt"}));

  auto work_tree = git_grep_lines(repo.root(), {"alpha"}, std::nullopt);
  ASSERT_TRUE(work_tree.ok());
  EXPECT_EQ(paths_of(*work_tree), (std::vector<std::string>{"a:b.txt"}));
}

TEST(GrepLinesSearch, UserConfigurationDoesNotChangeTheOutput) {
  TestRepo repo;
  repo.write("sub/s.txt", "hello sub\n");
  repo.write("top.txt", "hello top\n");
  repo.commit("base");
  // Each setting would alter what git prints or how it reads a pattern: color adds escape
  // sequences, column adds a field to each record, fullName makes paths relative to the top of the
  // repository, and patternType changes the pattern syntax.
  repo.must({"config", "color.grep", "always"});
  repo.must({"config", "grep.column", "true"});
  repo.must({"config", "grep.fullName", "true"});
  repo.must({"config", "grep.patternType", "perl"});
  std::string sub = repo.root() + "/sub";
  // Started in the subdirectory, the search covers only what lies below it. The path must be
  // s.txt, not sub/s.txt, in spite of grep.fullName, and top.txt must not show up.
  auto lines = git_grep_lines(sub, {"hello"}, std::nullopt);
  ASSERT_TRUE(lines.ok()) << lines.error().message();
  EXPECT_EQ(lines->matches, (std::vector<GrepMatch>{{"s.txt", 1, "hello sub"}}));
  auto files = git_grep_files_with_word(sub, "hello", {});
  ASSERT_TRUE(files.ok());
  EXPECT_EQ(files->files, (std::vector<std::string>{sub + "/s.txt"}));
}

TEST(GrepLinesSearch, PatternFileIsRemovedAndFallbackUsesDashE) {
  TestRepo repo;
  repo.write("a.txt", "one\ntwo\nthree\n");
  repo.commit("base");
  TempDir tmp("grep-tmp");
  {
    ScopedEnv env("TMPDIR", tmp.path());
    // args.file owns the temporary file that the -f argument names, so the object has to stay
    // alive for as long as git may read that path.
    GrepPatternArgs args = grep_pattern_args({"one", "", "three"});
    ASSERT_TRUE(args.file.has_value());
    EXPECT_EQ(args.args, (std::vector<std::string>{"-f", args.file->path()}));
    auto lines = git_grep_lines(repo.root(), {"one", "three"}, std::nullopt);
    ASSERT_TRUE(lines.ok());
    EXPECT_EQ(lines->matches.size(), 2u);
  }
  // Both the file held by args and the one made inside git_grep_lines must be gone once the block
  // has ended.
  EXPECT_TRUE(fs::is_empty(tmp.path()));
  {
    // The directory does not exist, so no pattern file can be created and the patterns move to the
    // command line. The empty one is dropped there: three patterns become two -e pairs.
    ScopedEnv env("TMPDIR", tmp.path() + "/missing");
    GrepPatternArgs args = grep_pattern_args({"one", "", "three"});
    EXPECT_FALSE(args.file.has_value());
    EXPECT_EQ(args.args, (std::vector<std::string>{"-e", "one", "-e", "three"}));
    auto lines = git_grep_lines(repo.root(), {"two"}, std::nullopt);
    ASSERT_TRUE(lines.ok());
    EXPECT_EQ(lines->matches, (std::vector<GrepMatch>{{"a.txt", 2, "two"}}));
  }
  // Patterns that are all empty still run git, with an empty pattern file.
  auto empty = git_grep_lines(repo.root(), {"", ""}, std::nullopt);
  // Unlike an empty list, which succeeds without git, a list of empty strings reaches git, and its
  // refusal comes back as an error.
  ASSERT_FALSE(empty.ok());
  EXPECT_NE(empty.error().message().find("git grep failed"), std::string::npos) << empty.error().message();
}

TEST(GrepLinesSearch, CallerOptionsAndMagicPathspecs) {
  TestRepo repo;
  repo.write("A.PY", "word\n");
  repo.write("b.txt", "word\n");
  repo.commit("base");
  // Kept in a variable until the search is done, because the copied arguments may refer to its
  // temporary file.
  GrepPatternArgs patterns = grep_pattern_args({"word"});
  std::vector<std::string> options = {"-F", "-w", "-m", "1"};
  options.insert(options.end(), patterns.args.begin(), patterns.args.end());
  auto m = collect_grep_matches(repo.root(), options, std::nullopt, {}, {":(glob,icase)**/*.py"});
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->matches, (std::vector<GrepMatch>{{"A.PY", 1, "word"}}));
}

TEST(GrepParse, RecordsFieldsAndOddPaths) {
  using namespace std::string_literals;
  // Each record is path, NUL, line number, NUL, text, line feed. The s suffix keeps the bytes
  // after a NUL, and the literals are split because "\0" followed by a digit would be read as one
  // octal escape. Left out are the "--" separator, the number x1, the absolute path and
  // 4294967296, which is 2^32 and one more than 32 bits hold; "+7" counts as 7 and the carriage
  // return before the line feed is dropped.
  std::string out = "a.txt\0" "3\0" "text with \0 nul\n"s
                    "HEAD:x:y.txt\0" "+7\0" "z\r\n"s
                    "--\n"s
                    "new\nline.txt\0" "1\0" "t\n"s
                    "bad.txt\0" "x1\0" "t\n"s
                    "/abs\0" "1\0" "t\n"s
                    "big.txt\0" "4294967296\0" "t\n"s
                    "caf\xe9.txt\0" "2\0" "caf\xe9 = 1\n"s;
  auto matches = parse_grep_output(out, std::string("HEAD"));
  // A path is the file's bytes; the line is text, its invalid bytes replaced.
  EXPECT_EQ(matches, (std::vector<GrepMatch>{{"a.txt", 3, "text with \0 nul"s}, {"x:y.txt", 7, "z"},
                                              {"new\nline.txt", 1, "t"}, {"caf\xe9.txt", 2, "caf\xEF\xBF\xBD = 1"}}));
}

// A file whose name is not UTF-8 is found under its own name, which reads it.
TEST(GrepLinesSearch, APathThatIsNotUtf8IsFoundByItsBytes) {
  TestRepo repo;
  repo.write("caf\xe9.py", "needle = 1\n");
  repo.write("caf\xe8.py", "needle = 2\n");
  repo.commit("base");
  for (std::optional<std::string> revision : {std::optional<std::string>(), std::optional<std::string>("HEAD")}) {
    auto m = git_grep_lines(repo.root(), {"needle"}, revision);
    ASSERT_TRUE(m.ok()) << m.error().message();
    // The e8 name comes before the e9 name although it was written second: results follow byte
    // order of the paths.
    EXPECT_EQ(m->matches, (std::vector<GrepMatch>{{"caf\xe8.py", 1, "needle = 2"}, {"caf\xe9.py", 1, "needle = 1"}}));
  }
}

// A path holding a line feed is filtered by its real name.
TEST(GrepLinesSearch, PathWithLineFeedIsFilteredByItsRealName) {
  TestRepo repo;
  repo.write("private/a\nb.txt", "secret word\n");
  // Cutting the other path at its line feed would leave "b.txt", an allowed name; this file makes
  // that a real path, so such a mix-up could not go unnoticed as a missing file.
  repo.write("b.txt", "nothing\n");
  repo.write(".quorvel/ignore", "private/\n");
  repo.commit("base");
  auto m = git_grep_lines(repo.root(), {"secret word"}, std::nullopt);
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_TRUE(m->matches.empty());
  EXPECT_EQ(m->withheld, std::vector<std::string>{"private/a\nb.txt"});
}

// A file the repository's attributes call binary is searched like any text
// file, in git's order; a file binary by its content stays out, as git's -I
// leaves it out.
TEST(GrepBinary, FilesAreSkippedByTheirContentNotByAttributes) {
  using namespace std::string_literals;
  TestRepo repo;
  repo.write(".gitattributes", "b_hidden.py -diff\nd_marked.py binary\n");
  repo.write("a.py", "needle = 1\n");
  repo.write("b_hidden.py", "x = 0\nneedle()\n");
  repo.write("c.py", "needle\n");
  repo.write("d_marked.py", "needle again\n");
  // The NUL is the very first byte, so git takes the content for binary and the needle after it
  // must not be found.
  repo.write("e_blob.dat", "\0needle\n"s);
  repo.write("f_late.dat", std::string(8000, 'a') + "\0\nneedle\n"s);  // NUL past git's look: text
  repo.commit("base");
  // The files marked by attributes stand between ordinary ones, so results for them that were
  // merely appended at the end would fail the comparison.
  const std::vector<GrepMatch> want = {
      {"a.py", 1, "needle = 1"}, {"b_hidden.py", 2, "needle()"}, {"c.py", 1, "needle"},
      {"d_marked.py", 1, "needle again"}, {"f_late.dat", 2, "needle"}};
  for (const std::optional<std::string>& revision : {std::optional<std::string>("HEAD"), std::optional<std::string>()}) {
    SCOPED_TRACE(revision.value_or("work tree"));
    auto lines = git_grep_lines(repo.root(), {"needle"}, revision);
    ASSERT_TRUE(lines.ok()) << lines.error().message();
    EXPECT_EQ(lines->matches, want);
  }
  auto files = git_grep_files_with_word(repo.root(), "needle", {});
  ASSERT_TRUE(files.ok()) << files.error().message();
  std::vector<std::string> got = files->files;
  std::sort(got.begin(), got.end());
  std::vector<std::string> expected;
  // The wanted matches are already in path order with one per file, so adding the same root to
  // each gives a sorted list without duplicates.
  for (const GrepMatch& m : want) expected.push_back(repo.root() + "/" + m.path);
  EXPECT_EQ(got, expected);
}

// A search that finds nothing is an empty answer, whatever git writes on
// standard error beside it: here git warns on every search about an
// attributes line too long for it, and a search of a revision also reads a
// commit (and the empty graft file every child gets).
TEST(GrepNoMatch, FindingNothingIsAnEmptyAnswerWhateverGitWarns) {
  TestRepo repo;
  repo.write(".gitattributes", std::string(3000, 'x') + " diff\n");
  // Falls under the Kotlin pathspecs but declares no class or interface, so the type search below
  // has a file to read and still finds nothing.
  repo.write("a.kt", "fun f() = 1\n");
  repo.write("b.py", "x = 1\n");
  repo.commit("base");
  for (const std::optional<std::string>& revision : {std::optional<std::string>("HEAD"), std::optional<std::string>()}) {
    SCOPED_TRACE(revision.value_or("work tree"));
    auto lines = git_grep_lines(repo.root(), {"nothing-here"}, revision);
    ASSERT_TRUE(lines.ok()) << lines.error().message();
    EXPECT_TRUE(lines->matches.empty());
    // The form of the Kotlin type search: -I, an extended pattern, pathspecs.
    auto types = collect_grep_matches(repo.root(), {"-I", "-E", "-e", "(class|interface)[[:space:]]+[A-Za-z_]"},
                                      revision, {"*.kt", "*.kts"});
    ASSERT_TRUE(types.ok()) << types.error().message();
    EXPECT_TRUE(types->matches.empty());
  }
  auto files = git_grep_files_with_word(repo.root(), "nothing", {});
  ASSERT_TRUE(files.ok()) << files.error().message();
  EXPECT_TRUE(files->files.empty());
}

// A search of a revision that could not read what it searched fails, while
// one that read everything and found nothing is an empty answer. git exits 1
// both when nothing matched and when the only blob that would have matched
// could not be read ("error: ... unable to read ..." on standard error), and
// 0 when other files matched beside it.
TEST(GrepUnreadable, ASearchThatCouldNotReadFailsAndOneThatFoundNothingIsEmpty) {
  enum class Break { Nothing, UnreadableBlob, UnreadableBlobBesideAMatch, CorruptBlob, MissingTree };
  struct Row {
    const char* name;
    Break broken;
    const char* word;
  };
  const Row rows[] = {
      {"finds nothing", Break::Nothing, "no_such_name"},
      {"unreadable blob", Break::UnreadableBlob, "old_fn"},
      {"unreadable blob beside a match", Break::UnreadableBlobBesideAMatch, "old_fn"},
      {"corrupt blob", Break::CorruptBlob, "old_fn"},
      {"missing tree", Break::MissingTree, "old_fn"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new repository for each row, since the damage done to the object store is not undone.
    TestRepo repo;
    repo.write("pkg/a.py", "def keep():\n    return 2\n");
    // The one file common to all rows that holds old_fn; losing its blob takes away the only match
    // unless a row adds another file.
    repo.write("pkg/c.py", "from pkg.a import old_fn\n\n\ndef use():\n    return old_fn()\n");
    if (row.broken == Break::UnreadableBlobBesideAMatch) repo.write("ext/d.py", "old_fn()\n");
    if (row.broken == Break::MissingTree) repo.write("pkg/sub/e.py", "old_fn()\n");
    repo.commit("base");
    const std::string object = git_testing::trim(repo.must(
        {"rev-parse", row.broken == Break::MissingTree ? "HEAD:pkg/sub" : "HEAD:pkg/c.py"}));
    // A loose object is stored under the first two hex digits of its id as a directory, with the
    // remaining digits as the file name.
    const fs::path file = fs::path(repo.root()) / ".git" / "objects" / object.substr(0, 2) / object.substr(2);
    if (row.broken == Break::CorruptBlob) {
      // Git writes loose objects read-only, so the write bit has to be added before the file can
      // be truncated.
      fs::permissions(file, fs::perms::owner_write, fs::perm_options::add);
      std::ofstream(file, std::ios::binary | std::ios::trunc) << "not a zlib stream";
    } else if (row.broken != Break::Nothing) {
      // remove returns false when there was no such file; the assertion makes sure the repository
      // really is damaged before the search is judged.
      ASSERT_TRUE(fs::remove(file));
    }
    // git's own exit code does not tell the unreadable blob from no match.
    const git_testing::Run plain = repo.git({"grep", "-w", "-e", row.word, "HEAD"});
    // The rows with a corrupt blob or a missing tree make no claim about git's own exit code.
    if (row.broken == Break::Nothing || row.broken == Break::UnreadableBlob) {
      EXPECT_EQ(plain.status, 1);
    } else if (row.broken == Break::UnreadableBlobBesideAMatch) {
      EXPECT_EQ(plain.status, 0);
    }

    auto lines = git_grep_lines(repo.root(), {row.word}, "HEAD");
    auto words = collect_grep_matches(repo.root(), {"-I", "-F", "-w", "-e", row.word}, "HEAD");
    // Both entry points must agree. With an intact match beside the unreadable blob the result is
    // still an error, since a partial list would look complete to the caller.
    for (const Result<GrepMatches>* found : {&lines, &words}) {
      if (row.broken == Break::Nothing) {
        ASSERT_TRUE(found->ok()) << found->error().message();
        EXPECT_TRUE((*found)->matches.empty());
      } else {
        EXPECT_FALSE(found->ok());
      }
    }
  }
}
