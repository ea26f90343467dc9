// Co-change edges on a real repository, with git itself telling which files
// changed together.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "edges/base.h"
#include "edges/history/cochange.h"
#include "edges/history/cochange_internal.h"
#include "edges/weights.h"
#include "git_test_repo.h"
#include "resource/run_state.h"
#include "types/fragment.h"

namespace quorvel {
namespace {

using git_testing::TempDir;
using git_testing::TestRepo;

// Every fragment gets the same range and the same one-letter content, so they differ only by path
// and an edge between two of them can come from the history alone, not from their text.
std::vector<Fragment> fragments_for(const std::vector<std::string>& paths) {
  std::vector<Fragment> out;
  for (const std::string& p : paths) {
    Fragment f;
    f.id = FragmentId::make(p, 1, 5);
    f.content = make_shared_text("x");
    out.push_back(std::move(f));
  }
  return out;
}

using EdgeList = std::map<std::pair<std::string, std::string>, double>;

// Flattens the edges to path pairs. The range in each fragment's id is dropped, so two fragments
// of one path would fall on the same key and the later weight would win; the tests here pass one
// fragment per path. The keys are copied into strings, so the result does not depend on the
// temporary map the builder returns.
EdgeList dump(const EdgeMap& edges) {
  EdgeList out;
  for (const auto& [pair, w] : edges)
    out[{std::string(pair.source.path_str()), std::string(pair.target.path_str())}] = w;
  return out;
}

// The pairs of files that git reports in one commit, counted over the last
// `limit` commits reachable from `rev`: one `git show` per commit.
std::map<std::pair<std::string, std::string>, int> git_pair_counts(const TestRepo& repo, const std::string& rev) {
  std::map<std::pair<std::string, std::string>, int> counts;
  std::istringstream commits(repo.must({"rev-list", "-n", "500", rev}));
  std::string sha;
  while (std::getline(commits, sha)) {
    // The empty format removes the commit header, leaving one name per line. Reading by whole
    // lines keeps a name with a space, such as "src/d e.py", in one piece.
    std::istringstream names(repo.must({"show", "--name-only", "--format=", sha}));
    std::vector<std::string> files;
    for (std::string name; std::getline(names, name);) {
      if (!name.empty()) files.push_back(name);
    }
    // A single file makes no pair, and a commit of more than 30 files is left out as a whole: 30
    // files still count, 31 do not.
    if (files.size() < 2 || files.size() > 30) continue;
    for (size_t i = 0; i < files.size(); ++i) {
      for (size_t j = i + 1; j < files.size(); ++j) {
        auto a = files[i], b = files[j];
        // The smaller path goes first, so that both orders of a pair add to one counter.
        // expected_edges later writes the two directions from it.
        if (b < a) std::swap(a, b);
        ++counts[{a, b}];
      }
    }
  }
  return counts;
}

// The edges that the pair counts call for.
EdgeList expected_edges(const std::map<std::pair<std::string, std::string>, int>& counts,
                        const std::set<std::string>& loaded) {
  EdgeList out;
  for (const auto& [pair, n] : counts) {
    // A pair seen once gives no edge, and both ends must be among the loaded paths, since history
    // also names files that have no fragment.
    if (n < 2 || !loaded.count(pair.first) || !loaded.count(pair.second)) continue;
    // The weight is a tenth of ln(1 + n), capped at 0.4: n = 2 gives 0.1 * ln 3 = 0.10986 and n =
    // 3 gives 0.1 * ln 4 = 0.13863.
    const double w = std::min(0.1 * std::log1p(static_cast<double>(n)), 0.4);
    out[{pair.first, pair.second}] = w;
    out[{pair.second, pair.first}] = w;
  }
  return out;
}

// Equal sizes plus every wanted key being found mean that the two key sets are the same, so stray
// edges fail as well as lost ones. A failed ASSERT returns from this helper only; the calling test
// goes on.
void expect_same(const EdgeList& got, const EdgeList& want) {
  ASSERT_EQ(got.size(), want.size());
  for (const auto& [k, w] : want) {
    auto it = got.find(k);
    ASSERT_NE(it, got.end()) << k.first << " -> " << k.second;
    EXPECT_NEAR(it->second, w, 1e-12) << k.first << " -> " << k.second;
  }
}

// One repository for the suite, read only by its tests.
class CochangeRepo : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // a+b together three times, a+c twice, b+c once; d alone; one commit of
    // 31 files that also holds a and d.
    repo_ = new TestRepo();
    TestRepo& r = *repo_;
    r.write("a.py", "1");
    r.write("b.py", "1");
    r.write("c.py", "1");
    r.commit("one");
    r.write("a.py", "2");
    r.write("b.py", "2");
    r.commit("two");
    r.write("a.py", "3");
    r.write("c.py", "3");
    r.write("src/d e.py", "1");
    // The revision is kept so that a test can read the history as it stood after three commits,
    // when the later ones do not count yet.
    middle_ = new std::string(r.commit("three"));
    r.write("src/d e.py", "2");
    r.commit("four");
    // These 29 files plus a and d make 31, one above the limit. Changing the number here moves the
    // commit to the other side of that limit and alters the a+d count.
    for (int i = 0; i < 29; ++i) r.write("bulk/f" + std::to_string(i) + ".txt", "1");
    r.write("a.py", "5");
    r.write("src/d e.py", "5");
    r.commit("bulk");
    r.write("a.py", "6");
    r.write("src/d e.py", "6");
    r.write("b.py", "6");
    r.commit("six");
  }
  static void TearDownTestSuite() {
    delete repo_;
    delete middle_;
    repo_ = nullptr;
    middle_ = nullptr;
  }

  // Static because SetUpTestSuite runs once, before any fixture object exists.
  static TestRepo* repo_;
  static std::string* middle_;
  // Bound when each test's fixture object is built, which is after SetUpTestSuite has filled the
  // pointers; the tests then use plain references to const.
  const TestRepo& repo = *repo_;
  const std::string& middle = *middle_;
  const std::vector<std::string> paths = {"a.py", "b.py", "c.py", "src/d e.py", "bulk/f0.txt", "bulk/f1.txt"};
};
TestRepo* CochangeRepo::repo_ = nullptr;
std::string* CochangeRepo::middle_ = nullptr;

TEST_F(CochangeRepo, EdgesFollowTheHistory) {
  const auto fragments = fragments_for(paths);
  const std::set<std::string> loaded(paths.begin(), paths.end());
  auto run = RunState::create(ResourceLimits::unlimited(), RunState::kNoBudget);
  // build() takes no run argument, so the guard is what connects this run to the builder. It has
  // to be alive while build() is called.
  CurrentRunGuard guard(run);
  const EdgeList got = dump(CochangeEdgeBuilder().build(fragments, std::string_view(repo.root())));

  expect_same(got, expected_edges(git_pair_counts(repo, "HEAD"), loaded));
  // The same facts spelled out: a+b three times, a+c twice, a+d twice (the
  // 31-file commit does not count); b+c once gives nothing.
  EXPECT_NEAR(got.at({"a.py", "b.py"}), 0.1 * std::log(4.0), 1e-12);
  EXPECT_NEAR(got.at({"c.py", "a.py"}), 0.1 * std::log(3.0), 1e-12);
  // Here 0.1 * ln 3 is written out as a number, independent of the log call. Had the 31-file
  // commit been counted, a+d would stand at three and weigh about 0.1386.
  EXPECT_NEAR(got.at({"src/d e.py", "a.py"}), 0.10986122886681098, 1e-12);
  EXPECT_FALSE(got.count({"b.py", "c.py"}));
  EXPECT_FALSE(got.count({"bulk/f0.txt", "bulk/f1.txt"}));
  EXPECT_TRUE(run->limit_reasons().empty());
}

TEST_F(CochangeRepo, ReadsFromTheRunsRevision) {
  const auto fragments = fragments_for(paths);
  auto run = RunState::create(ResourceLimits::unlimited(), RunState::kNoBudget);
  // Set before build(), which takes the starting revision from the run.
  run->set_history_rev(middle);
  CurrentRunGuard guard(run);
  const EdgeList got = dump(CochangeEdgeBuilder().build(fragments, std::string_view(repo.root())));
  expect_same(got, expected_edges(git_pair_counts(repo, middle), {paths.begin(), paths.end()}));
  // Two pairs in two directions make four edges. By the third commit b+c, a+d and c+d have each
  // occurred once, which is too few.
  EXPECT_EQ(got.size(), 4u);  // up to there a+b and a+c twice each
}

TEST_F(CochangeRepo, WithoutARunReadsHead) {
  const auto fragments = fragments_for(paths);
  // Checks the premise: a run left current by another test could bring its own revision, and the
  // comparison with HEAD would no longer show the default.
  ASSERT_EQ(current_run(), nullptr);
  const EdgeList got = dump(CochangeEdgeBuilder().build(fragments, std::string_view(repo.root())));
  expect_same(got, expected_edges(git_pair_counts(repo, "HEAD"), {paths.begin(), paths.end()}));
}

TEST_F(CochangeRepo, AbsolutePathsAreTakenRelativeToTheRoot) {
  // The first path lies under the root and matches a.py in the history, while its edge keeps the
  // absolute spelling as key. The third lies outside the root, so it gets no edge although the
  // repository's own c.py changed twice together with a.py. That leaves a+b, in two directions.
  const auto fragments = fragments_for({repo.root() + "/a.py", "b.py", "/elsewhere/c.py"});
  const EdgeList got = dump(CochangeEdgeBuilder().build(fragments, std::string_view(repo.root())));
  EXPECT_EQ(got.size(), 2u);
  EXPECT_NEAR(got.at({repo.root() + "/a.py", "b.py"}), 0.1 * std::log(4.0), 1e-12);
}

TEST_F(CochangeRepo, NoRootNoEdges) {
  const auto fragments = fragments_for(paths);
  EXPECT_TRUE(CochangeEdgeBuilder().build(fragments, std::nullopt).empty());
}

// A history that cannot be read yields no edges and leaves a limit on the run.
TEST_F(CochangeRepo, FailedReadsAreRecorded) {
  const auto fragments = fragments_for(paths);
  struct Case {
    const char* name;
    std::string revision;
    LimitReason reason;
  };
  const std::vector<Case> cases = {
      {"unknown revision", "0123456789abcdef0123456789abcdef01234567", LimitReason::ReadFailed},
      {"option-like revision never reaches git", "--output=/tmp/quorvel-cochange-must-not-exist",
       LimitReason::ReadFailed},
      {"revision with white space", "HEAD ~1", LimitReason::ReadFailed},
  };
  for (const Case& c : cases) {
    // A fresh run for each case, because the reasons collect on the run and the check below
    // compares the whole list.
    auto run = RunState::create(ResourceLimits::unlimited(), RunState::kNoBudget);
    run->set_history_rev(c.revision);
    CurrentRunGuard guard(run);
    EXPECT_TRUE(CochangeEdgeBuilder().build(fragments, std::string_view(repo.root())).empty()) << c.name;
    EXPECT_EQ(run->limit_reasons(), std::vector<LimitReason>{c.reason}) << c.name;
    // The recorded reason must also reach the coverage report, so that an empty result is not
    // presented as a complete one.
    auto coverage = build_coverage(*run, {}, {});
    ASSERT_TRUE(coverage.has_value()) << c.name;
    EXPECT_NE(coverage->status, "complete") << c.name;
  }
  // Git's --output option would create this file, so its absence shows that the revision was not
  // taken as an option.
  EXPECT_FALSE(std::filesystem::exists("/tmp/quorvel-cochange-must-not-exist"));
}

TEST_F(CochangeRepo, CancelledRunRecordsTheDeadline) {
  const auto fragments = fragments_for(paths);
  auto run = RunState::create(ResourceLimits::unlimited(), RunState::kNoBudget);
  // Cancelled before the build starts, so the builder meets the flag already set.
  run->cancel_flag()->cancel();
  CurrentRunGuard guard(run);
  EXPECT_TRUE(CochangeEdgeBuilder().build(fragments, std::string_view(repo.root())).empty());
  EXPECT_TRUE(run->has_reason(LimitReason::Deadline));
}

TEST_F(CochangeRepo, ChildTimeoutRecordsTheDeadline) {
  const auto fragments = fragments_for(paths);
  auto run = RunState::create(ResourceLimits::unlimited(), RunState::kNoBudget);
  CurrentRunGuard guard(run);
  const uint64_t saved = thread_child_timeout_secs();
  // With zero seconds allowed the git child runs out of time at once. The outcome must be Deadline
  // alone, not a failed read.
  set_thread_child_timeout_secs(0);
  const bool empty = CochangeEdgeBuilder().build(fragments, std::string_view(repo.root())).empty();
  // The timeout outlives this test unless it is put back, so the result is held in a bool and the
  // old value restored before the checks.
  set_thread_child_timeout_secs(saved);
  EXPECT_TRUE(empty);
  EXPECT_EQ(run->limit_reasons(), std::vector<LimitReason>{LimitReason::Deadline});
}

TEST(EdgesCochange, DirectoryWithoutRepositoryIsAFailedRead) {
  // A plain directory, never made a repository: this is a failed read, unlike the repository
  // without commits in the next test, whose empty history is a valid answer and leaves no reason.
  TempDir dir("cochange-plain");
  auto run = RunState::create(ResourceLimits::unlimited(), RunState::kNoBudget);
  CurrentRunGuard guard(run);
  EXPECT_TRUE(CochangeEdgeBuilder().build(fragments_for({"a.py", "b.py"}), std::string_view(dir.path())).empty());
  EXPECT_EQ(run->limit_reasons(), std::vector<LimitReason>{LimitReason::ReadFailed});
}

TEST(EdgesCochange, RepositoryWithoutCommitsHasNoHistory) {
  TestRepo repo;
  repo.write("a.py", "1");
  auto run = RunState::create(ResourceLimits::unlimited(), RunState::kNoBudget);
  CurrentRunGuard guard(run);
  EXPECT_TRUE(CochangeEdgeBuilder().build(fragments_for({"a.py", "b.py"}), std::string_view(repo.root())).empty());
  EXPECT_TRUE(run->limit_reasons().empty());
}

// The repository's log output settings change nothing: the history reads
// the same file lists as without them (the first commit's included).
TEST(EdgesCochange, TheRepositorysLogSettingsLeaveTheHistoryAlone) {
  TestRepo repo;
  for (const char* round : {"1", "2"}) {
    repo.write("a.py", round);
    repo.write("b.py", round);
    repo.commit(std::string("r\xc3\xa9vision ") + round);
  }
  const std::vector<std::string> paths = {"a.py", "b.py"};
  // Taken before any setting is changed, because the reference itself comes from git. There are
  // just two commits, so losing the first one's file list would drop the count from 2 to 1 and
  // remove both edges.
  const EdgeList want = expected_edges(git_pair_counts(repo, "HEAD"), {paths.begin(), paths.end()});
  // Guards against an empty reference, with which the comparisons below would pass on no edges at
  // all.
  ASSERT_EQ(want.size(), 2u);
  const std::pair<const char*, const char*> settings[] = {
      {"i18n.logOutputEncoding", "UTF-16"}, {"log.showRoot", "false"}};
  for (const auto& [key, value] : settings) {
    SCOPED_TRACE(std::string(key) + "=" + value);
    repo.must({"config", key, value});
    auto run = RunState::create(ResourceLimits::unlimited(), RunState::kNoBudget);
    CurrentRunGuard guard(run);
    expect_same(dump(CochangeEdgeBuilder().build(fragments_for(paths), std::string_view(repo.root()))), want);
    EXPECT_TRUE(run->limit_reasons().empty());
    // Each setting is tried alone, so the first is removed before the second is set.
    repo.must({"config", "--unset", key});
  }
}

TEST(EdgesCochange, WeightsAndLogParsing) {
  const double cap = edge_type_weight("cochange").weight;
  EXPECT_NEAR(cochange_weight(2, cap), 0.10986, 1e-5);
  EXPECT_NEAR(cochange_weight(53, cap), 0.39890, 1e-5);
  // The cap takes over between 53 and 54: 0.1 * ln 54 is 0.39890, while 0.1 * ln 55 would be
  // 0.40073. From there on the result is the cap itself, hence the exact comparison.
  EXPECT_EQ(cochange_weight(54, cap), 0.4);
  EXPECT_EQ(cochange_weight(1000, cap), 0.4);

  using V = std::vector<std::vector<std::string>>;
  // Each record opens with the byte 1e, a NUL and a newline, followed by names that each end in a
  // NUL. The second record has no names and yields no entry; the third has one and is kept, so the
  // parser itself does not drop commits too small to form a pair.
  static const char raw[] = "\x1e\0\na.py\0b.py\0\x1e\0\n\x1e\0\nc.py\0";
  // The length is given because the text is full of NULs and would otherwise end at the first. The
  // minus one leaves out the terminator that the compiler adds to the literal.
  const std::string log(raw, sizeof raw - 1);
  EXPECT_EQ(parse_cochange_log(log), (V{{"a.py", "b.py"}, {"c.py"}}));
  EXPECT_TRUE(parse_cochange_log("").empty());
}

TEST(EdgesCochange, NameAndKind) {
  CochangeEdgeBuilder b;
  EXPECT_EQ(b.name(), "cochange");
  EXPECT_EQ(b.category(), std::nullopt);
  EXPECT_FALSE(b.is_fallback());
  EXPECT_EQ(b.emitted_kinds(), std::vector<std::string_view>{"cochange"});
  EXPECT_EQ(make_cochange_edge_builder()->name(), "cochange");
}

}  // namespace
}  // namespace quorvel
