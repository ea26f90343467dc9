// Candidate file admission over a small directory tree made by the test.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "candidate_files/candidate_files.h"
#include "fragmentation/path_key.h"
#include "resource/limits.h"
#include "resource/run_state.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

// Builds a fresh tree per test: the repository root and, beside it, a directory outside the root,
// so that links can lead out of the repository.
class AdmissionCandidate : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/quorvel-admission-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    root_ = base_ / "repo";
    fs::create_directories(root_ / "src");
    fs::create_directories(base_ / "outside");
    run_ = RunState::create(ResourceLimits::unlimited(), RunState::kNoBudget);
  }
  void TearDown() override {
    std::error_code ec;
    // The overload with an error code does not throw on a filesystem error, so a failed cleanup
    // does not fail the test.
    fs::remove_all(base_, ec);
  }

  std::string write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    // The temporary stream closes at the end of the statement, so the file is complete before its
    // path is handed to admit().
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }
  bool admit(const fs::path& p, const PathExclusions& ex = {}) {
    return admit_candidate_file(p.string(), root_.string(), ex, *run_);
  }

  fs::path base_, root_;
  RunPtr run_;
};

TEST_F(AdmissionCandidate, KnownLanguagesAndScripts) {
  // Three ways in: a known extension, a known file name without extension, and a script's first
  // line naming a known interpreter.
  EXPECT_TRUE(admit(write(root_ / "src/a.py", "x = 1\n")));
  EXPECT_TRUE(admit(write(root_ / "Makefile", "all:\n")));
  EXPECT_TRUE(admit(write(root_ / "bin/deploy", "#!/usr/bin/env python3\nprint(1)\n")));
  EXPECT_TRUE(admit(write(root_ / ".localrc", "#!/bin/sh\necho\n")));  // a dotfile is sniffed
  // The same script with an unknown extension is rejected without being opened.
  EXPECT_FALSE(admit(write(root_ / "bin/deploy.xyz", "#!/usr/bin/env python3\n")));
  EXPECT_FALSE(admit(write(root_ / "bin/plain", "just text\n")));
  EXPECT_FALSE(admit(write(root_ / "bin/awk", "#!/usr/bin/awk -f\n")));
  EXPECT_FALSE(admit(root_ / "src/missing.py"));
  // A rejection for language or absence leaves no entry among the limited files, unlike the size
  // cap tested in SizeCapIsRecorded.
  EXPECT_TRUE(run_->limited_files().empty());
}

TEST_F(AdmissionCandidate, LinksDirectoriesAndSpecialFiles) {
  const std::string inside = write(root_ / "src/real.py", "x = 1\n");
  const std::string outside = write(base_ / "outside/secret.py", "x = 1\n");
  // Admission depends on where a link leads: the target inside the root passes, the one outside
  // fails although its content is the same.
  fs::create_symlink(inside, root_ / "src/link_in.py");
  fs::create_symlink(outside, root_ / "src/link_out.py");
  fs::create_symlink(root_ / "src/nowhere.py", root_ / "src/dangling.py");
  // A directory and a FIFO with a .py name show that a known extension is not enough; the path
  // must lead to a regular file.
  fs::create_directories(root_ / "src/dir.py");
  ASSERT_EQ(::mkfifo((root_ / "src/fifo.py").c_str(), 0600), 0);
  EXPECT_TRUE(admit(root_ / "src/link_in.py"));
  EXPECT_FALSE(admit(root_ / "src/link_out.py"));
  EXPECT_FALSE(admit(root_ / "src/dangling.py"));
  EXPECT_FALSE(admit(root_ / "src/dir.py"));
  EXPECT_FALSE(admit(root_ / "src/fifo.py"));
  EXPECT_FALSE(admit(base_ / "outside/secret.py"));
  // An extension-less FIFO would block a read: it is rejected as not regular.
  ASSERT_EQ(::mkfifo((root_ / "bin-fifo").c_str(), 0600), 0);
  EXPECT_FALSE(admit(root_ / "bin-fifo"));
  EXPECT_TRUE(run_->limited_files().empty());
}

TEST_F(AdmissionCandidate, SizeCapIsRecorded) {
  // The cap is inclusive: 100000 bytes pass and 100001 do not, even though the run was created
  // with unlimited resource limits.
  EXPECT_TRUE(admit(write(root_ / "src/exact.py", std::string(100000, 'x'))));
  EXPECT_FALSE(admit(write(root_ / "src/big.py", std::string(100001, 'x'))));
  const auto limited = run_->limited_files();
  ASSERT_EQ(limited.size(), 1u);
  // The file is recorded by its path relative to the root, although admit() was given the absolute
  // one.
  EXPECT_EQ(limited[0].first, "src/big.py");
  EXPECT_EQ(limited[0].second, LimitReason::FileTooLarge);
}

TEST_F(AdmissionCandidate, ExclusionsMatchInAnyForm) {
  const std::string path = write(root_ / "src/changed.py", "x = 1\n");
  // The pipeline may name changed files relative to the root while the
  // listing joins them onto it: both forms must exclude the file.
  for (const std::vector<std::string>& excluded :
       {std::vector<std::string>{"src/changed.py"}, std::vector<std::string>{path},
        std::vector<std::string>{"src//changed.py/"}, std::vector<std::string>{"./src/changed.py"}}) {
    const PathExclusions ex(root_.string(), excluded);
    EXPECT_FALSE(admit(path, ex)) << excluded[0];
    // The candidate's own path is normalised as well, so doubled slashes and "." parts cannot slip
    // past an exclusion.
    EXPECT_FALSE(admit(root_.string() + "//src/./changed.py", ex)) << excluded[0];
  }
  // Exclusions compare whole relative paths: a bare "changed.py" means a file at the root and
  // leaves src/changed.py admitted.
  const PathExclusions other(root_.string(), std::vector<std::string>{"src/other.py", "changed.py"});
  EXPECT_TRUE(admit(path, other));
}

// Helm's .tpl files are admitted under a chart's templates/ directory only,
// within the four directories the Helm builder looks up for a chart.
TEST(AdmissionChartTemplates, TplUnderAChartsTemplatesDirectory) {
  // This set answers the existence checks in place of a disk, and both spellings of the chart
  // file, Chart.yaml and chart.yaml, occur in it.
  const std::set<std::string> files = {"web/Chart.yaml", "chart.yaml", "nested/web/Chart.yaml"};
  auto exists = [&](const std::string& f) { return files.count(f) > 0; };
  // The extension is matched in either case (.TPL passes), but the directory name is not
  // (Templates fails), and a file called just ".tpl" has no stem and fails.
  const std::pair<const char*, bool> rows[] = {
      {"web/templates/_helpers.tpl", true},
      {"web/templates/_helpers.TPL", true},
      {"templates/_helpers.tpl", true},  // a chart at the top (chart.yaml)
      {"nested/web/templates/sub/_more.tpl", true},
      {"web/templates/a/b/c/d.tpl", true},     // the chart five directories up
      {"web/templates/a/b/c/d/e.tpl", false},  // six
      {"web/_top.tpl", false},
      {"web/Templates/_helpers.tpl", false},
      {"loose/templates/_helpers.tpl", false},  // no chart beside the directory
      {"web/templates/_helpers.yaml.txt", false},
      {"web/templates/.tpl", false},
      {"web/templates/notes.txt", false},
  };
  for (const auto& [rel, want] : rows) EXPECT_EQ(is_chart_template_text(rel, exists), want) << rel;
}

TEST(AdmissionPathKey, OneFormForRootJoinedAndRelativePaths) {
  EXPECT_EQ(repo_path_key("/repo", "/repo/src/a.py"), "src/a.py");
  EXPECT_EQ(repo_path_key("/repo/", "/repo//src/./a.py"), "src/a.py");
  EXPECT_EQ(repo_path_key("/repo", "src/a.py"), "src/a.py");
  EXPECT_EQ(repo_path_key("/repo", "./src//a.py/"), "src/a.py");
  // /repo is a prefix of this text but not a parent directory, so the path stays absolute.
  EXPECT_EQ(repo_path_key("/repo", "/repository/a.py"), "/repository/a.py");
  EXPECT_EQ(repo_path_key("", "a//b"), "a/b");
  // Leading slashes shrink to one rather than none, which keeps an absolute path distinct from a
  // relative one.
  EXPECT_EQ(repo_path_key("", "//a/./b"), "/a/b");
  EXPECT_EQ(repo_path_key("/repo", "/"), "/");
  EXPECT_EQ(repo_path_key("/repo", ""), "");
  // A byte that is not valid UTF-8 passes through unchanged, so such files can still be matched.
  EXPECT_EQ(repo_path_key("", "a/\xFF"), "a/\xFF");
}

}  // namespace
}  // namespace quorvel
