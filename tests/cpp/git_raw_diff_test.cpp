// The section filter of the raw diff text: how each file section's path is
// established (file headers, rename lines, the "diff --git" line), and which
// sections are withheld.
#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "git_test_repo.h"
#include "pipeline/raw_diff.h"
#include "pipeline/raw_diff_internal.h"
#include "resource/cancel.h"
#include "resource/run_state.h"
#include "util/stop_poll.h"

using namespace quorvel;
using namespace quorvel::git_testing;

namespace {

class GitRawDiffTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { repo_ = new TestRepo(); }
  static void TearDownTestSuite() {
    delete repo_;
    repo_ = nullptr;
  }
  static std::string patch(const std::string& text) { return disclosable_patch(text, repo_->root(), false)->text; }
  static TestRepo* repo_;
};
TestRepo* GitRawDiffTest::repo_ = nullptr;

}  // namespace

TEST_F(GitRawDiffTest, SectionPathsFromHeadersRenamesAndTheDiffLine) {
  // What the patch says of a withheld section, before its first section.
  const std::string not_placed =
      "# 1 section(s) withheld because a path they name is not a file of the work tree\n";
  const std::string secret = "# 1 file(s) withheld by the secret-path policy\n";
  const std::string kept = "kept";
  // A lock file's section is left out, and named.
  auto lock = [](const char* path) { return std::string("# withheld as a lock file: ") + path + "\n"; };
  struct Case {
    const char* name;
    std::string section;
    std::string said;  // `kept`, or what the patch says instead
  };
  const Case cases[] = {
      {"modified", "diff --git a/m.py b/m.py\n--- a/m.py\n+++ b/m.py\n@@ -1 +1 @@\n-a\n+b\n", kept},
      {"added", "diff --git a/n.py b/n.py\nnew file mode 100644\n--- /dev/null\n+++ b/n.py\n@@ -0,0 +1 @@\n+x\n",
       kept},
      {"deleted", "diff --git a/d.py b/d.py\ndeleted file mode 100644\n--- a/d.py\n+++ /dev/null\n@@ -1 +0,0 @@\n-x\n",
       kept},
      {"binary, same path", "diff --git a/b.bin b/b.bin\nBinary files a/b.bin and b/b.bin differ\n", kept},
      {"mode only, spaces", "diff --git a/s p.sh b/s p.sh\nold mode 100644\nnew mode 100755\n", kept},
      {"binary, quoted same path",
       "diff --git \"a/caf\\303\\251.bin\" \"b/caf\\303\\251.bin\"\nBinary files differ\n", kept},
      {"pure rename", "diff --git a/x.py b/y.py\nsimilarity index 100%\nrename from x.py\nrename to y.py\n", kept},
      {"quoted rename", "diff --git a/x \"b/t\\tb\"\nrename from x\nrename to \"t\\tb\"\n", kept},
      {"rename out of the root", "diff --git a/x b/y\nrename from x\nrename to ../../etc/passwd\n", not_placed},
      {"two paths, no headers", "diff --git a/one.bin b/two.bin\nBinary files differ\n", not_placed},
      {"quoted, two paths", "diff --git \"a/\\303\\251\" \"b/\\303\\250\"\nBinary files differ\n", not_placed},
      // A side that cannot be placed inside the root withholds the section,
      // even when the "diff --git" line alone would name a path.
      {"escaping headers", "diff --git a/x b/x\n--- a/../x\n+++ b/../x\n@@ -1 +1 @@\n-a\n+b\n", not_placed},
      {"escaping everywhere", "diff --git a/../x b/../x\n--- a/../x\n+++ b/../x\n@@ -1 +1 @@\n-a\n+b\n", not_placed},
      {"lock file", "diff --git a/web/yarn.lock b/web/yarn.lock\n--- a/web/yarn.lock\n+++ b/web/yarn.lock\n",
       lock("web/yarn.lock")},
      {"lock file, quoted name",
       "diff --git \"a/t\\tb/Cargo.lock\" \"b/t\\tb/Cargo.lock\"\n--- \"a/t\\tb/Cargo.lock\"\n"
       "+++ \"b/t\\tb/Cargo.lock\"\n",
       lock("\"t\\tb/Cargo.lock\"")},
      {"secret file", "diff --git a/k/id_rsa b/k/id_rsa\n--- a/k/id_rsa\n+++ b/k/id_rsa\n@@ -1 +1 @@\n-a\n+b\n",
       secret},
      // Either side of a rename or copy withholds the section: the removed
      // lines of a rename from a secret file are the secret's content.
      {"rename from a secret file",
       "diff --git a/.netrc b/notes.txt\nsimilarity index 88%\nrename from .netrc\nrename to notes.txt\n"
       "--- a/.netrc\n+++ b/notes.txt\n@@ -1,2 +1 @@\n machine x\n-password hunter2\n", secret},
      {"copy from a secret file",
       "diff --git a/k/id_rsa b/notes.txt\nsimilarity index 90%\ncopy from k/id_rsa\ncopy to notes.txt\n", secret},
      {"rename from a lock file",
       "diff --git a/yarn.lock b/y.txt\nsimilarity index 100%\nrename from yarn.lock\nrename to y.txt\n",
       lock("yarn.lock")},
      {"rename into a secret name", "diff --git a/a.txt b/id_rsa\nsimilarity index 100%\nrename from a.txt\n"
       "rename to id_rsa\n", secret},
      {"rename from inside .git",
       "diff --git a/sub/.git/config b/c.txt\nsimilarity index 90%\nrename from sub/.git/config\nrename to c.txt\n",
       not_placed},
      {"old side out of the root", "diff --git a/x b/y\nrename from ../x\nrename to y\n", not_placed},
      {"body that reads like headers",
       "diff --git a/m.py b/m.py\n--- a/m.py\n+++ b/m.py\n@@ -1 +1 @@\n--- a/id_rsa\n+++ b/id_rsa\n", kept},
  };
  for (const Case& c : cases) EXPECT_EQ(patch(c.section), c.said == kept ? c.section : c.said) << c.name;
  // Sections are judged one by one and kept in order.
  EXPECT_EQ(patch(std::string(cases[0].section) + cases[9].section + cases[2].section),
            not_placed + cases[0].section + cases[2].section);
}

TEST_F(GitRawDiffTest, LinesOutsideSectionsAndTheLastLineFeed) {
  EXPECT_EQ(patch("warning: preamble\n"), "");
  EXPECT_EQ(patch(""), "");
  EXPECT_EQ(patch("noise\ndiff --git a/m.py b/m.py\n--- a/m.py\r\n+++ b/m.py\r\n@@ -1 +1 @@\n-a\n+b"),
            "diff --git a/m.py b/m.py\n--- a/m.py\r\n+++ b/m.py\r\n@@ -1 +1 @@\n-a\n+b\n");
  RawDiffText redacted = *disclosable_patch(
      "diff --git a/m.py b/m.py\n--- a/m.py\n+++ b/m.py\n@@ -1,2 +1 @@\n-k = 'AKIAIOSFODNN7EXAMPLE'\n"
      "-j = 'AKIAIOSFODNN7EXAMPLF'\n+k = None\n",
      repo_->root(), false);
  EXPECT_EQ(redacted.report.count, 2u);
  EXPECT_EQ(redacted.report.categories, (std::vector<std::string>{"aws_access_key"}));
  EXPECT_EQ(redacted.text.find("AKIA"), std::string::npos);
}

namespace {

// Where each section of `text` begins: every line that starts with
// "diff --git " (found here without the reader under test).
std::vector<size_t> header_offsets(const std::string& text) {
  std::vector<size_t> at;
  for (size_t pos = 0; pos < text.size();) {
    if (text.compare(pos, 11, "diff --git ") == 0) at.push_back(pos);
    const size_t nl = text.find('\n', pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
  }
  return at;
}

std::string many_sections(size_t n) {
  std::string text = "warning: a line before the first section\n";
  for (size_t i = 0; i < n; ++i) {
    const std::string p = "pkg/m" + std::to_string(i) + ".py";
    text += "diff --git a/" + p + " b/" + p + "\nnew file mode 100644\n--- /dev/null\n+++ b/" + p +
            "\n@@ -0,0 +1 @@\n+x = " + std::to_string(i) + "\n";
  }
  return text;
}

}  // namespace

// The sections given one at a time are the sections of the list, in order,
// with the same bounds and paths: a caller that decides section by section
// (a diff of a million files) needs no list of them.
TEST_F(GitRawDiffTest, SectionsOneAtATimeAreTheListsSections) {
  const std::string texts[] = {
      "",
      "warning: no section\n",
      "diff --git a/m.py b/m.py\n--- a/m.py\n+++ b/m.py\n@@ -1 +1 @@\n-a\n+b",
      "noise\ndiff --git a/m.py b/m.py\r\n--- a/m.py\r\n+++ b/m.py\r\n@@ -1 +1 @@\n-a\n+b\n"
      "diff --git a/x.py b/y.py\nsimilarity index 100%\nrename from x.py\nrename to y.py\n"
      "diff --git a/k/id_rsa b/k/id_rsa\nBinary files differ\n",
      many_sections(700),
  };
  for (const std::string& text : texts) {
    const std::vector<DiffSection> listed = diff_sections(text, repo_->root());
    const std::vector<size_t> begins = header_offsets(text);
    std::vector<DiffSection> visited;
    ASSERT_TRUE(for_each_diff_section(text, repo_->root(), nullptr,
                                      [&](const DiffSection& s) { visited.push_back(s); }));
    ASSERT_EQ(visited.size(), begins.size()) << text.substr(0, 80);
    ASSERT_EQ(listed.size(), begins.size()) << text.substr(0, 80);
    for (size_t i = 0; i < visited.size(); ++i) {
      const size_t end = i + 1 < begins.size() ? begins[i + 1] : text.size();
      EXPECT_EQ(visited[i].begin, begins[i]) << i;
      EXPECT_EQ(visited[i].end, end) << i;
      EXPECT_EQ(listed[i].begin, begins[i]) << i;
      EXPECT_EQ(listed[i].end, end) << i;
      EXPECT_EQ(visited[i].paths.path, listed[i].paths.path) << i;
      EXPECT_EQ(visited[i].paths.sides, listed[i].paths.sides) << i;
      EXPECT_EQ(visited[i].paths.unplaced_side, listed[i].paths.unplaced_side) << i;
      EXPECT_EQ(visited[i].paths.has_hunks, listed[i].paths.has_hunks) << i;
    }
  }
}

// A run stopped at any of its asks ends the visit there: false, and no
// section visited after the ask that stopped it; the list form then holds
// none. The asks come every so many sections.
TEST_F(GitRawDiffTest, SectionsOneAtATimeEndWithTheRun) {
  const size_t n = 3 * kStopPeriods.fragments + 5;
  const std::string text = many_sections(n);
  auto counting = std::make_shared<CancelFlag>();
  counting->test_asks_left = UINT64_MAX;
  {
    CancelTokenScope scope(counting);
    RunPtr run = RunState::create(ResourceLimits::unlimited(), RunState::kNoBudget);
    size_t seen = 0;
    ASSERT_TRUE(for_each_diff_section(text, repo_->root(), run.get(), [&](const DiffSection&) { ++seen; }));
    EXPECT_EQ(seen, n);
  }
  const uint64_t asks = UINT64_MAX - counting->test_asks_left.load();
  ASSERT_GE(asks, n / kStopPeriods.fragments);
  for (uint64_t at = 1; at <= asks; ++at) {
    auto token = std::make_shared<CancelFlag>();
    token->test_asks_left = at;
    CancelTokenScope scope(token);
    RunPtr run = RunState::create(ResourceLimits::unlimited(), RunState::kNoBudget);
    size_t seen = 0;
    size_t after_stop = 0;
    const bool whole = for_each_diff_section(text, repo_->root(), run.get(), [&](const DiffSection&) {
      ++seen;
      if (token->is_cancelled()) ++after_stop;
    });
    ASSERT_TRUE(token->is_cancelled()) << at;
    EXPECT_FALSE(whole) << at;
    EXPECT_LT(seen, n) << at;
    EXPECT_EQ(after_stop, 0u) << at;
    EXPECT_TRUE(diff_sections(text, repo_->root(), run.get()).empty()) << at;
  }
}
