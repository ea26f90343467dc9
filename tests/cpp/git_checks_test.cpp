// Revision and pathspec checks and the small repository questions.
#include <gtest/gtest.h>

#include <filesystem>

#include "git/checks.h"
#include "git/git_error.h"
#include "git/git_text.h"
#include "git_test_repo.h"

using namespace quorvel;
using namespace quorvel::git_testing;

TEST(GitValidateRevision, RejectsOptionsWhiteSpaceAndControls) {
  // The literals are split before "b" because b is a hex digit, so "\xA0b" would be read as one
  // oversized escape. The byte pairs and triples are UTF-8 for U+00A0, U+0085 and U+3000, so the
  // check must see beyond ASCII white space and controls.
  const char* rejected[] = {"",          "-",           "-O/bin/sh", "--output=/tmp/x", "HEAD ",        " HEAD",
                            "a\tb",      "a\xC2\xA0" "b", "a\xC2\x85" "b", "a\x7f" "b",   "a\nb",         "a\x1b" "b",
                            "a\xE3\x80\x80" "b"};
  for (const char* text : rejected) {
    auto r = validate_revision(text);
    ASSERT_FALSE(r.ok()) << text;
    // The error must carry a GitError payload; the assertion below stops the test before a null
    // pointer is dereferenced.
    const GitError* g = r.error().payload_as<GitError>();
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->kind(), GitError::Kind::InvalidRange);
    EXPECT_EQ(g->text(), text);
  }
  // A hyphen is refused only at the front: "a-b" passes while "-" fails.
  for (const char* text : {"HEAD~2^", "origin/main", "v1.2.3", "HEAD:README", "HEAD@{1}", "caf\xC3\xA9", "a-b"})
    EXPECT_TRUE(validate_revision(text).ok()) << text;
}

TEST(GitValidatePathspecs, RejectsMagicOptionsAndEscapes) {
  // "a/../../up" goes down one level and up two, ending above the root although it does not start
  // with "..".
  const char* rejected[] = {":(glob)*.py", ":x", "-rf", "/etc/passwd", "../up", "a/../../up", "", "a\x01", "a\xC2\x85"};
  for (const char* text : rejected) {
    // The good path comes first, so the check has to go past the first entry, and text() must name
    // the entry that failed.
    auto r = validate_pathspecs({"ok.py", text});
    ASSERT_FALSE(r.ok()) << text;
    const GitError* g = r.error().payload_as<GitError>();
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->kind(), GitError::Kind::InvalidPath);
    EXPECT_EQ(g->text(), text);
  }
  // "a/../b" returns to the root but never rises above it; in "a..b" and "..a" the dots are part
  // of a name, not a parent step.
  EXPECT_TRUE(validate_pathspecs({"src/./a.py", "a/../b", "with space/x.py", "caf\xC3\xA9", "a..b", "..a"}).ok());
  // An empty list is valid, unlike an empty string inside a list.
  EXPECT_TRUE(validate_pathspecs({}).ok());
}

TEST(GitRepositoryQuestions, CommitsTopLevelAndObjectFormat) {
  TestRepo repo;
  EXPECT_EQ(verify_commit(repo.root(), "HEAD"), std::nullopt);  // no commits yet
  repo.write("sub/a.txt", "a\n");
  std::string head = repo.commit("one");
  EXPECT_EQ(verify_commit(repo.root(), "HEAD"), head);
  EXPECT_EQ(verify_commit(repo.root(), "main"), head);
  std::string tree = repo.rev("HEAD^{tree}");
  std::string blob = repo.rev("HEAD:sub/a.txt");
  // The tree and the blob both exist, so finding an object is not enough: it must resolve to a
  // commit.
  EXPECT_EQ(verify_commit(repo.root(), tree), std::nullopt);
  EXPECT_EQ(verify_commit(repo.root(), blob), std::nullopt);
  EXPECT_EQ(verify_commit(repo.root(), "-h"), std::nullopt);
  EXPECT_EQ(verify_commit(repo.root(), "nope"), std::nullopt);

  EXPECT_EQ(is_git_repository(repo.root()).value(), true);
  EXPECT_EQ(is_git_repository(repo.root() + "/sub").value(), true);
  // Git searches parent directories too, so the temporary directory must not itself lie inside a
  // repository.
  TempDir plain("git-plain");
  auto plain_answer = is_git_repository(plain.path());
  ASSERT_TRUE(plain_answer.ok());
  EXPECT_FALSE(*plain_answer);
  EXPECT_FALSE(is_git_repository(plain.path() + "/missing").ok());  // not "no": git could not even start there

  EXPECT_EQ(show_toplevel(repo.root() + "/sub"), repo.root());
  std::filesystem::create_directory_symlink(repo.root(), plain.path() + "/link");
  // The answer is the resolved path, not the one through the link.
  EXPECT_EQ(show_toplevel(plain.path() + "/link/sub"), repo.root());
  EXPECT_EQ(show_toplevel(plain.path()), std::nullopt);

  EXPECT_EQ(empty_tree_id(repo.root()), kEmptyTreeSha1);
  EXPECT_EQ(empty_tree_id(plain.path()), kEmptyTreeSha1);  // git cannot answer
  TestRepo sha256({"--object-format=sha256"});
  EXPECT_EQ(empty_tree_id(sha256.root()), kEmptyTreeSha256);
  // Git hashes empty input as a tree here, which checks both constants against git itself.
  EXPECT_EQ(sha256.must({"hash-object", "-t", "tree", "/dev/null"}), kEmptyTreeSha256);
  EXPECT_EQ(repo.must({"hash-object", "-t", "tree", "/dev/null"}), kEmptyTreeSha1);
}

TEST(GitText, TrimAndSplitLines) {
  EXPECT_EQ(trim_whitespace(" \t main..feature \n"), "main..feature");
  EXPECT_EQ(trim_whitespace("\xE3\x80\x80" "HEAD" "\xC2\xA0\xE2\x80\xA8"), "HEAD");
  EXPECT_EQ(trim_whitespace("caf\xC3\xA9"), "caf\xC3\xA9");  // a letter is not trimmed
  EXPECT_EQ(trim_whitespace("\xFF "), "\xFF");               // invalid bytes are kept
  EXPECT_EQ(trim_whitespace("   "), "");
  EXPECT_EQ(split_lines("a\r\nb\n\nc"), (std::vector<std::string_view>{"a", "b", "", "c"}));
  // A final newline ends the last line and does not start an empty one.
  EXPECT_EQ(split_lines("a\n"), (std::vector<std::string_view>{"a"}));
  EXPECT_TRUE(split_lines("").empty());
  EXPECT_EQ(split_lines("a\r"), (std::vector<std::string_view>{"a\r"}));  // no '\n': the '\r' stays
}

TEST(GitText, NumbersAsGitPrintsThem) {
  EXPECT_EQ(parse_line_number("0"), 0u);
  EXPECT_EQ(parse_line_number("+12"), 12u);
  EXPECT_EQ(parse_line_number("4294967295"), 4294967295u);
  // 4294967296 is one past the 32-bit maximum accepted above, the twenty nines overflow 64 bits as
  // well, and the last entry is a non-ASCII digit (U+0663).
  for (std::string_view bad :
       {"", "+", "++1", "-1", " 1", "1 ", "1a", "4294967296", "99999999999999999999", "\xD9\xA3"})
    EXPECT_FALSE(parse_line_number(bad).has_value()) << bad;
}
