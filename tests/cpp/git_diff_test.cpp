// Diff arguments and their checks, hunk, rename and listing parsers, diff
// header paths and quoted git paths, and odd file names end to end.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>

#include "git/diff.h"
#include "git/diff_internal.h"
#include "git/diff_paths.h"
#include "git/git_error.h"
#include "git/runner.h"
#include "git_test_repo.h"

using namespace quorvel;
using namespace quorvel::git_testing;

namespace {

// Checks the git diff layer at two levels. Tests fed with fixed strings pin down which ranges and
// paths are accepted, how the argument list is ordered, and how patch text, NUL-separated listings
// and quoted names are parsed. The tests built on a temporary repository then run whole
// operations, where a range is checked, git runs, and its output becomes paths below the root.
// Results there are compared with literal values, with git's own listing, or with the absence of a
// file that an unwanted option would have written. Run limits and output caps are installed by
// scoped guards, so where a guard is declared decides which calls it affects.
template <class T>
std::string fail_text(const Result<T>& r) {
  return r.ok() ? std::string("<ok>") : r.error().message();
}

}  // namespace

TEST(GitDiffArgs, FixedOptionsRangeAfterEndOfOptionsPathsAfterDashes) {
  // The blanks around the range must come through untouched, while the check further down refuses
  // a blank inside one ("a b"). The expected list is compared whole, so adding or moving a fixed
  // option means editing it here.
  auto args = diff_command_args({"--unified=0"}, std::string_view(" main..feature "), {"src", "a b.py"});
  ASSERT_TRUE(args.ok());
  EXPECT_EQ(*args, (std::vector<std::string>{"diff", "--no-textconv", "--no-ext-diff", "--no-color", "--src-prefix=a/",
                                             "--dst-prefix=b/", "--inter-hunk-context=0",
                                             "--ignore-submodules=dirty", "--submodule=short", "--unified=0",
                                             "--end-of-options", " main..feature ", "--", "src", "a b.py"}));
  auto bare = diff_command_args({}, std::nullopt, {});
  ASSERT_TRUE(bare.ok());
  // Nine is "diff" plus the eight fixed options. Without a range there is no "--end-of-options",
  // and without paths no closing "--".
  EXPECT_EQ(bare->size(), 9u);
  EXPECT_EQ(bare->back(), "--submodule=short");
}

TEST(GitDiffArgs, RangeChecks) {
  // A range may leave its right end open ("main..", "main..."), but the list of refused ranges
  // shows that the left end may not be missing.
  for (const char* ok : {"main..feature", "main..", "main...", "HEAD~2^", "v1.2.3", "HEAD@{1}", "a-b..c_d",
                         "origin/main...HEAD", "4b825dc642cb6eb9a060e54bf8d69288fbee4904..HEAD"})
    EXPECT_TRUE(diff_command_args({}, std::string_view(ok), {}).ok()) << ok;
  // Both ends are checked, not just the first character: "main..-x" starts harmlessly and is
  // refused for what follows the dots. Blank strings, a path after a colon, shell characters and
  // non-ASCII bytes are refused too.
  for (const char* bad : {"", "   ", "..HEAD", "...HEAD", "/etc", "HEAD:README", "--output=/tmp/x", "-O/bin/sh",
                          "-p", "a b", "main..-x", "main...--output=x", "a;rm -rf", "$(id)", "a*b",
                          "caf\xC3\xA9"}) {
    auto r = diff_command_args({}, std::string_view(bad), {});
    ASSERT_FALSE(r.ok()) << bad;
    // The message repeats the range exactly as given, so for the blank inputs it ends in those
    // same blanks.
    EXPECT_EQ(r.error().message(), std::string("invalid diff range: ") + bad);
  }
  // One bad path fails the whole call even though "ok" before it is acceptable, and the message
  // names the bad one.
  auto path = diff_command_args({}, std::nullopt, {"ok", ":(glob)**"});
  ASSERT_FALSE(path.ok());
  EXPECT_EQ(path.error().message(),
            "invalid path ':(glob)**': paths must stay inside the repository and carry no pathspec magic");
}

TEST(GitDiffParse, HunkHeadersAndPaths) {
  const std::string root = "/repo";
  // The bodies are shorter than their headers announce: the first promises 12 added lines and
  // holds one. A following "@@" or "diff --git" line must therefore still be recognised while
  // lines are outstanding. The two evil.py lines, in contrast, fall within the counts of "-5,2
  // +4,1" and must be taken as content, or the next hunk would be filed under the wrong path. The
  // "\r" ending the mod.py headers must not become part of the path.
  const std::string text =
      "diff --git a/new.py b/new.py\n"
      "new file mode 100644\n"
      "--- /dev/null\n"
      "+++ b/new.py\n"
      "@@ -0,0 +1,12 @@\n"
      "+x\n"
      "diff --git a/mod.py b/mod.py\n"
      "--- a/mod.py\r\n"
      "+++ b/mod.py\r\n"
      "@@ -7 +7 @@ def f():\n"
      "-a\n"
      "+b\n"
      "@@ -5,2 +4,1 @@\n"
      "--- a/evil.py\n"  // a removed line that reads "-- a/evil.py"
      "+++ b/evil.py\n"  // an added line that reads "++ b/evil.py"
      "@@ -20 +20,2 @@\n"
      "diff --git a/gone.py b/gone.py\n"
      "deleted file mode 100644\n"
      "--- a/gone.py\n"
      "+++ /dev/null\n"
      "@@ -1,3 +0,0 @@\n"
      "diff --git a/bin.dat b/bin.dat\n"
      "Binary files a/bin.dat and b/bin.dat differ\n"
      "@@ -1 +1 @@\n"  // no header for this file: never inherits the previous path
      "diff --git a/big.py b/big.py\n"
      "--- a/big.py\n"
      "+++ b/big.py\n"
      "@@ -99999999999 +1 @@\n";  // does not fit 32 bits: skipped
  auto hunks = parse_changed_line_hunks(text, root);
  struct Want {
    std::string path;
    uint32_t new_start, new_count, old_start, old_count;
  };
  // The numbers are listed new side first, the reverse of the header: "@@ -5,2 +4,1 @@" becomes 4,
  // 1, 5, 2. An omitted count means 1, so "-7 +7" becomes 7, 1, 7, 1. The deleted file is reported
  // under its old path, since its new side is /dev/null. Of the seven hunk headers in the text
  // five remain; those of bin.dat and big.py are dropped.
  const std::vector<Want> want = {
      {"/repo/new.py", 1, 12, 0, 0}, {"/repo/mod.py", 7, 1, 7, 1},  {"/repo/mod.py", 4, 1, 5, 2},
      {"/repo/mod.py", 20, 2, 20, 1}, {"/repo/gone.py", 0, 0, 1, 3},
  };
  // The loop below indexes both lists by the same counter, so a difference in length has to end
  // the test here.
  ASSERT_EQ(hunks.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(*hunks[i].path, want[i].path) << i;
    EXPECT_EQ(hunks[i].new_start, want[i].new_start) << i;
    EXPECT_EQ(hunks[i].new_count, want[i].new_count) << i;
    EXPECT_EQ(hunks[i].old_start, want[i].old_start) << i;
    EXPECT_EQ(hunks[i].old_count, want[i].old_count) << i;
  }
}

// git keeps 80 bytes of the line it shows as a hunk's function context: a
// context of that length may be cut, a shorter or a longer one is not.
TEST(GitDiffParse, FunctionContextsGitMayHaveCut) {
  const std::string cut(80, 'c');
  EXPECT_EQ(cut_hunk_context("@@ -8,7 +8,7 @@ " + cut), std::optional<std::string_view>(cut));
  EXPECT_EQ(cut_hunk_context("@@ -8 +8 @@ " + cut), std::optional<std::string_view>(cut));
  // In order: 79 bytes, 81 bytes, no context at all, no space between "@@" and the context, a
  // content line that starts with "+", and a start that is not a number.
  const std::string others[] = {"@@ -8,7 +8,7 @@ " + cut.substr(1), "@@ -8,7 +8,7 @@ " + cut + "c",
                                "@@ -8,7 +8,7 @@",                   "@@ -8,7 +8,7 @@" + cut,
                                "+@@ -8,7 +8,7 @@ " + cut,          "@@ -x +8 @@ " + cut};
  for (const std::string& line : others) EXPECT_EQ(cut_hunk_context(line), std::nullopt) << line;
}

// Resolving every path of a diff of 100,000 files takes the better part of a
// second: a stopped run keeps the hunks of the files read before it looked.
TEST(GitDiffParse, AStoppedRunKeepsTheFilesReadSoFar) {
  std::string text;
  for (int i = 0; i < 600; ++i) {
    const std::string name = "m" + std::to_string(i) + ".py";
    text += "diff --git a/" + name + " b/" + name + "\n--- a/" + name + "\n+++ b/" + name + "\n@@ -1 +1 @@\n-a\n+b\n";
  }
  // This complete parse has to come before the guard below is installed, because it is the
  // reference for the shortened one.
  const std::vector<DiffHunk> all = parse_changed_line_hunks(text, "/repo");
  ASSERT_EQ(all.size(), 600u);
  ResourceLimits limits = ResourceLimits::unlimited();
  limits.max_wall_secs = 0;  // the deadline has passed
  const CurrentRunGuard stopped(RunState::create(limits, RunState::kNoBudget));
  const std::vector<DiffHunk> kept = parse_changed_line_hunks(text, "/repo");
  // Each file has exactly one hunk, so 255 hunks are the first 255 files. The number follows from
  // how often the parser looks at the run, and changes if that interval does.
  ASSERT_EQ(kept.size(), 255u);
  for (size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(*kept[i].path, *all[i].path) << i;
}

TEST(GitDiffParse, RenameRecordsAndNulFields) {
  using namespace std::string_literals;
  // The status decides how many fields follow: R100 and R087 take two paths, M takes one, which
  // must be skipped for the next record to line up. The s suffix keeps the embedded NULs, where a
  // plain literal would end at the first. Names in this literal must not begin with an octal
  // digit, which would be read as part of the "\0" before it.
  auto pairs = parse_rename_records("R100\0a.py\0b.py\0M\0c.py\0R087\0d d.py\0e\ne.py\0"s);
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0].old_path, "a.py");
  EXPECT_EQ(pairs[0].new_path, "b.py");
  EXPECT_EQ(pairs[1].old_path, "d d.py");
  EXPECT_EQ(pairs[1].new_path, "e\ne.py");
  // A record cut off before its second path gives no pair, and neither does one whose old path is
  // empty.
  EXPECT_TRUE(parse_rename_records("R100\0a.py"s).empty());
  EXPECT_TRUE(parse_rename_records("R100\0\0b.py\0"s).empty());
  // Empty fields are dropped rather than returned, so positions in the result need not match
  // positions in the input.
  EXPECT_EQ(split_nul_fields("a\0\0b\0"s), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(split_nul_fields("").empty());
}

TEST(GitQuotedPaths, Unquote) {
  struct Case {
    std::string in, out;
  };
  // Inputs are what git prints, with the backslashes doubled for C++. Octal escapes stand for
  // bytes, not characters: \303\251 gives 0xC3 0xA9, and \401 is 257, which wraps to 1. A name
  // without quotes comes back unchanged, as does a single quote mark, while an empty pair of
  // quotes gives an empty name.
  const Case cases[] = {
      {"plain.txt", "plain.txt"},
      {"\"a\\tb\"", "a\tb"},
      {"\"caf\\303\\251.txt\"", "caf\xC3\xA9.txt"},
      {"\"q\\\"uote\\\\d\"", "q\"uote\\d"},
      {"\"\\a\\b\\f\\n\\r\\v\"", "\a\b\f\n\r\v"},
      {"\"ab\\\"", "ab\\"},        // a lone backslash at the end stays
      {"\"a\\qb\"", "a\\qb"},      // an unknown escape keeps both characters
      {"\"\\12\"", "\\12"},        // two octal digits are no escape
      {"\"\\401x\"", std::string("\x01x")},  // octal modulo 256
      {"\"\\377\"", "\xFF"},                 // bytes that are not UTF-8 stay as they are
      {"\"", "\""},
      {"\"\"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(unquote_git_path(c.in), c.out) << c.in;
}

TEST(GitQuotedPaths, HeaderLinesAndRootContainment) {
  TempDir outside("git-outside");
  TempDir root_dir("git-root");
  const std::string& root = root_dir.path();
  std::filesystem::create_directories(outside.path() + "/d");
  std::ofstream(outside.path() + "/d/secret") << "x";
  // By its spelling "link/secret" lies below the root, and only following the link shows that it
  // does not. Containment must be judged on the resolved path.
  std::filesystem::create_directory_symlink(outside.path() + "/d", root + "/link");
  std::filesystem::create_directories(root + "/src");
  std::ofstream(root + "/src/a.py") << "x";
  // A sibling whose name merely starts with the root's name is outside.
  const std::string sibling = root + "-sibling";
  std::filesystem::create_directories(sibling + "/d");
  std::ofstream(sibling + "/d/secret") << "x";
  std::filesystem::create_directory_symlink(sibling, root + "/sib");
  // The sibling lies beside the root, not in it, so removing the root directory would leave it
  // behind.
  struct RemoveSibling {
    std::string path;
    ~RemoveSibling() { std::filesystem::remove_all(path); }
  } remove_sibling{sibling};

  // An empty side means the line was not accepted as a file header. A side without a path means a
  // valid header that names /dev/null, so callers can tell the two apart.
  struct Case {
    std::string line;
    std::string side;
    std::optional<std::string> path;
  };
  // The file need not exist, since deleted files have headers too. The tab after "new file.txt" is
  // a terminator and not part of the name. Unquoting has to come before the containment check:
  // \057 is "/", so "b/..\057x" turns into "../x" only once decoded. In "b//etc/passwd", removing
  // the prefix leaves an absolute path. "+++ a/x" carries the old side's prefix on the new side.
  const Case cases[] = {
      {"--- /dev/null", "old", std::nullopt},
      {"+++ /dev/null", "new", std::nullopt},
      {"--- a/src/a.py", "old", root + "/src/a.py"},
      {"+++ b/new file.txt\t", "new", root + "/new file.txt"},
      {"+++ \"b/caf\\303\\251 \\\"q\\\".txt\"", "new", root + "/caf\xC3\xA9 \"q\".txt"},
      {"--- \"a/tab\\there\"", "old", root + "/tab\there"},
      {"--- a/deleted/gone.py", "old", root + "/deleted/gone.py"},
      {"--- a/../etc/passwd", "", std::nullopt},
      {"+++ b/src/../../x", "", std::nullopt},
      {"+++ \"b/..\\057x\"", "", std::nullopt},
      {"+++ b/link/secret", "", std::nullopt},
      {"+++ b/sib/d/secret", "", std::nullopt},
      {"+++ b//etc/passwd", "", std::nullopt},
      {"+++ a/x", "", std::nullopt},
      {"diff --git a/x b/x", "", std::nullopt},
      {"--- ", "", std::nullopt},
  };
  for (const Case& c : cases) {
    DiffHeaderPath h = parse_diff_file_header(c.line, root);
    EXPECT_EQ(h.side, c.side) << c.line;
    EXPECT_EQ(h.path, c.path) << c.line;
  }
  // The link itself is refused, not just what lies below it.
  EXPECT_EQ(resolve_inside_root(root, "link"), std::nullopt);
  EXPECT_EQ(resolve_inside_root(root, "src"), root + "/src");
  EXPECT_EQ(resolve_inside_root(root, "/abs"), std::nullopt);
}

// Names git quotes or that read as options survive diffs, renames and
// deletions; git's own -z listings are the oracle.
TEST(GitOddNames, SurviveDiffRenameAndDelete) {
  TestRepo repo;
  const std::vector<std::string> names = {
      "sp ace.txt", "quo\"te.txt", "caf\xC3\xA9.txt", "new\nline.txt", "-dash.txt", "tab\there.txt",
      "back\\slash.txt", "plain.txt"};
  // Ending each file with its own name makes all contents different, so rename detection can pair
  // a moved file with one source only.
  for (const auto& n : names) repo.write(n, "one\ntwo\nthree\n" + n + "\n");
  std::string base = repo.commit("base");
  // Modify the first four, rename two (with content kept), delete two.
  for (size_t i = 0; i < 4; ++i) repo.write(names[i], "one\nTWO\nthree\n" + names[i] + "\n");
  // Without "--", git would read "-dash.txt" as options.
  repo.must({"mv", "--", "-dash.txt", "-dash renamed.txt"});
  repo.must({"mv", "--", "tab\there.txt", "caf\xC3\xA9 moved\t.txt"});
  repo.must({"rm", "-q", "--", "back\\slash.txt", "plain.txt"});
  repo.commit("change");
  std::string range = base + "..HEAD";
  const std::string& root = repo.root();

  // With -z git prints names unquoted and ends each with NUL, so the expected set does not depend
  // on the unquoting code. Git's names are relative, hence the root put in front.
  auto oracle = [&](const std::vector<std::string>& extra) {
    std::vector<std::string> args{"diff", "-M", "-z"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(range);
    std::set<std::string> out;
    for (auto& f : split_nul_fields(repo.must(args))) out.insert(root + "/" + f);
    return out;
  };

  auto changed = changed_paths(root, std::string_view(range), {});
  ASSERT_TRUE(changed.ok()) << fail_text(changed);
  EXPECT_EQ(std::set<std::string>(changed->begin(), changed->end()), oracle({"--name-only"}));
  // Four modified files, two rename targets and two deletions. A rename counts once, under its new
  // name.
  EXPECT_EQ(changed->size(), 8u);
  auto listed = list_changed_names(root, std::string_view(range), {});
  ASSERT_TRUE(listed.ok());
  // These names stay relative to the root and keep git's order, unlike the paths of changed_paths,
  // which carry the root and are compared as a set.
  EXPECT_EQ(*listed, split_nul_fields(repo.must({"diff", "--name-only", "-M", "-z", range})));

  auto deleted = deleted_path_set(root, std::string_view(range), {});
  ASSERT_TRUE(deleted.ok());
  EXPECT_EQ(*deleted, (std::set<std::string>{root + "/back\\slash.txt", root + "/plain.txt"}));
  EXPECT_EQ(*deleted, oracle({"--name-only", "--diff-filter=D"}));

  auto renames = git_renames(root, std::string_view(range), {});
  ASSERT_TRUE(renames.ok());
  // Rename pairs are relative to the root as well, while the source paths checked next carry it.
  std::set<std::pair<std::string, std::string>> got;
  for (auto& p : *renames) got.insert({p.old_path, p.new_path});
  EXPECT_EQ(got, (std::set<std::pair<std::string, std::string>>{{"-dash.txt", "-dash renamed.txt"},
                                                                 {"tab\there.txt", "caf\xC3\xA9 moved\t.txt"}}));
  auto sources = rename_source_paths(root, std::string_view(range), {});
  ASSERT_TRUE(sources.ok());
  EXPECT_EQ(*sources, (std::set<std::string>{root + "/-dash.txt", root + "/tab\there.txt"}));

  auto hunks = changed_line_hunks(root, std::string_view(range), {});
  ASSERT_TRUE(hunks.ok()) << fail_text(hunks);
  std::set<std::string> hunk_paths;
  for (auto& h : *hunks) hunk_paths.insert(*h.path);
  // Deleted files do have hunks, filed under their old path, so they belong in this set beside the
  // modified ones.
  std::set<std::string> expected_hunk_paths;
  for (size_t i = 0; i < 4; ++i) expected_hunk_paths.insert(root + "/" + names[i]);
  expected_hunk_paths.insert(root + "/back\\slash.txt");
  expected_hunk_paths.insert(root + "/plain.txt");
  EXPECT_EQ(hunk_paths, expected_hunk_paths);  // pure renames have no hunks

  // Pathspecs with odd names reach git after "--".
  auto only = changed_paths(root, std::string_view(range), {"sp ace.txt"});
  ASSERT_TRUE(only.ok()) << fail_text(only);
  EXPECT_EQ(*only, (std::vector<std::string>{root + "/sp ace.txt"}));

  // The path goes in as raw bytes, but the patch text shows git's quoted form with octal escapes.
  // Code that searches a patch for a name has to expect that form.
  auto one = unified_diff_text(root, std::string_view(range), {"caf\xC3\xA9.txt"});
  ASSERT_TRUE(one.ok()) << fail_text(one);
  EXPECT_NE(one->find("+++ \"b/caf\\303\\251.txt\""), std::string::npos) << *one;
  EXPECT_EQ(one->find("sp ace"), std::string::npos);
  auto text = unified_diff_text(root, std::string_view(range), {});
  ASSERT_TRUE(text.ok());
  // Quoting keeps a name that contains a newline on a single header line.
  EXPECT_NE(text->find("+++ \"b/new\\nline.txt\""), std::string::npos) << *text;
  // A control character can never be a pathspec.
  EXPECT_FALSE(unified_diff_text(root, std::string_view(range), {"new\nline.txt"}).ok());
}

TEST(GitDiffSafety, OptionShapedRangesNeverReachGit) {
  TestRepo repo;
  repo.write("a.txt", "1\n");
  repo.commit("one");
  // Left uncommitted, so that there is a difference git could write out if an option got through.
  repo.write("a.txt", "2\n");
  const std::string out_file = repo.root() + "/out.patch";
  for (std::string bad : {"--output=" + out_file, "-O" + out_file, "--output=" + out_file + "..HEAD",
                          "HEAD..--output=" + out_file}) {
    auto r = unified_diff_text(repo.root(), std::string_view(bad), {});
    ASSERT_FALSE(r.ok()) << bad;
    // The exact message shows that the argument check refused the range, and not that git ran and
    // failed.
    EXPECT_EQ(r.error().message(), "invalid diff range: " + bad);
    EXPECT_FALSE(changed_line_hunks(repo.root(), std::string_view(bad), {}).ok());
    EXPECT_FALSE(changed_paths(repo.root(), std::string_view(bad), {}).ok());
    EXPECT_FALSE(std::filesystem::exists(out_file)) << bad;
  }
  // This call returns a plain string, so an empty result is its only sign of failure. The same
  // holds for an unknown or empty revision.
  EXPECT_EQ(commit_message(repo.root(), "--output=" + out_file), "");
  EXPECT_FALSE(std::filesystem::exists(out_file));
}

TEST(GitCommitMessage, SubjectAndBody) {
  TestRepo repo;
  repo.commit("Only a subject");
  EXPECT_EQ(commit_message(repo.root(), "HEAD"), "Only a subject");
  repo.must({"commit", "-q", "--allow-empty", "-m", "Subject line", "-m", "Body one.\nBody two."});
  // Git stores a blank line between subject and body; the result joins them with a single newline
  // and has none at the end.
  EXPECT_EQ(commit_message(repo.root(), "HEAD"), "Subject line\nBody one.\nBody two.");
  EXPECT_EQ(commit_message(repo.root(), "HEAD~1"), "Only a subject");
  EXPECT_EQ(commit_message(repo.root(), "no-such"), "");
  EXPECT_EQ(commit_message(repo.root(), ""), "");
}

// A text file the attributes call binary is shown by a second run with
// --text, from which each file binary by content is left out: a large binary
// file beside it never runs through --text. Under an output cap that git's
// --text output of the binary file would pass, the patch is still made, with
// the text file's lines and the binary file as git prints it.
TEST(GitDiffBinaryByContent, TheTextRunLeavesOutFilesBinaryByContent) {
  TestRepo repo;
  // The leading NUL is what makes git treat the content as binary. It is built by count because
  // the literal "\0" would convert to an empty string.
  const std::string binary_old = std::string(1, '\0') + std::string(3u << 20, 'o');
  const std::string binary_new = std::string(1, '\0') + std::string(3u << 20, 'n');
  // This makes git treat lib.py as binary although its content is text. blob.bin matches no
  // attribute and is binary by content alone.
  repo.write(".gitattributes", "*.py -diff\n");
  repo.write("lib.py", "def run():\n    return 1\n");
  repo.write("blob.bin", binary_old);
  repo.commit("base");
  repo.write("lib.py", "def run():\n    return 2\n");
  repo.write("blob.bin", binary_new);
  // The order matters: the first pass compares the uncommitted changes with HEAD, and the second
  // commits those same changes and compares the two commits. Once committed, a diff against HEAD
  // would be empty.
  for (bool committed : {false, true}) {
    SCOPED_TRACE(committed ? "committed" : "work tree");
    if (committed) repo.commit("change");
    const std::optional<std::string_view> range =
        committed ? std::optional<std::string_view>("HEAD~1..HEAD") : std::optional<std::string_view>("HEAD");
    // Far more than the patch needs, a third of the binary file's bytes.
    ScopedGitOutputCap cap(size_t{1} << 20);
    auto text = unified_diff_text(repo.root(), range, {});
    ASSERT_TRUE(text.ok()) << fail_text(text);
    EXPECT_NE(text->find("-    return 1\n+    return 2\n"), std::string::npos) << *text;
    EXPECT_NE(text->find("Binary files a/blob.bin and b/blob.bin differ\n"), std::string::npos) << *text;
    // Both versions of blob.bin start with NUL, so a single NUL here would mean that its content
    // had been printed as text.
    EXPECT_EQ(text->find('\0'), std::string::npos);
  }
}
