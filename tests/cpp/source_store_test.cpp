// The source store and the byte and text readers: what they read, what they
// record on the run when they cannot, and which store a thread sees.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "resource/run_state.h"
#include "source/file_text.h"
#include "source/source_store.h"
#include "git_test_repo.h"

using namespace quorvel;
using quorvel::git_testing::TestRepo;

namespace {

// One repository with two commits, shared by the suite and only read by its tests. Stores and runs
// are made per test, because limit reasons and sessions stay with them.
class SourceStoreRepo : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    repo_ = new TestRepo();
    for (int i = 0; i < 40; ++i) repo_->write("f/" + std::to_string(i) + ".txt", "file " + std::to_string(i) + "\n");
    // 0xFF cannot occur in UTF-8, so this file is readable as bytes but not as text. The literal
    // is split because b is a hex digit and would otherwise join the escape.
    repo_->write("latin.txt", "a\xFF" "b");
    // Large enough for a read through the store to be refused as too large.
    repo_->write("big.bin", std::string(16000001, 'b'));
    repo_->write("dir/x.txt", "x\n");
    first_ = repo_->commit("first");
    // f/0.txt differs between the commits, so a read at the wrong revision shows up in its text.
    repo_->write("f/0.txt", "changed\n");
    second_ = repo_->commit("second");
  }
  static void TearDownTestSuite() {
    delete repo_;
    repo_ = nullptr;
  }
  // The timeout belongs to the thread and outlives a test, so it is set again before each one.
  void SetUp() override { set_thread_child_timeout_secs(60); }

  // By default children have no time budget. Passing 0 leaves no time at all, which the deadline
  // case uses.
  static RunPtr new_run(uint64_t child_budget = RunState::kNoBudget) {
    return RunState::create(ResourceLimits::unlimited(), child_budget);
  }

  static TestRepo* repo_;
  static std::string first_;
  static std::string second_;
};
TestRepo* SourceStoreRepo::repo_ = nullptr;
std::string SourceStoreRepo::first_;
std::string SourceStoreRepo::second_;

}  // namespace

TEST(SourceRevisionReader, StoreOnlyForRangesWithARightHandRevision) {
  // Without a range, or with a single revision, there is no right-hand side to read from, and the
  // null result means the working tree.
  EXPECT_EQ(RevisionReader::for_range("/repo", std::nullopt), nullptr);
  EXPECT_EQ(RevisionReader::for_range("/repo", "HEAD~2"), nullptr);
  auto two = RevisionReader::for_range("/repo", "main..feature");
  ASSERT_NE(two, nullptr);
  EXPECT_EQ(two->revision(), "feature");
  EXPECT_EQ(two->root(), "/repo");
  // Making the store starts no git child, so a root that does not exist is fine here.
  EXPECT_FALSE(two->session_started());
  // Blanks around the range are trimmed, and three dots are split as a whole, so no dot stays in
  // front of the name.
  auto three = RevisionReader::for_range("/repo", " main...topic ");
  ASSERT_NE(three, nullptr);
  EXPECT_EQ(three->revision(), "topic");
  // An empty right-hand side stands for HEAD, as it does in git.
  auto open = RevisionReader::for_range("/repo", "main..");
  ASSERT_NE(open, nullptr);
  EXPECT_EQ(open->revision(), "HEAD");
}

TEST(SourceCurrentStore, OverrideThenRunThenNone) {
  // Relies on earlier tests having left neither a run nor an override on this thread.
  EXPECT_EQ(current_source_store(), nullptr);
  auto run_store = std::make_shared<SourceStore>("/repo", "HEAD");
  auto override_store = std::make_shared<SourceStore>("/repo", "main");
  RunPtr run = RunState::create(ResourceLimits::unlimited(), RunState::kNoBudget);
  run->attach_source_store(run_store);
  CurrentRunGuard guard(run);
  EXPECT_EQ(current_source_store(), run_store);
  {
    // Overrides nest: each guard puts back what it found, so the scopes must close in reverse
    // order for the checks after them to hold.
    SourceStoreOverrideGuard over(override_store);
    EXPECT_EQ(current_source_store(), override_store);
    {
      // An override of "no store" means the working tree, not the run's store.
      SourceStoreOverrideGuard none(nullptr);
      EXPECT_EQ(current_source_store(), nullptr);
    }
    EXPECT_EQ(current_source_store(), override_store);
  }
  EXPECT_EQ(current_source_store(), run_store);
}

TEST(SourceCurrentStore, AWorkerTakesTheSlotsOfTheThreadItWorksFor) {
  auto run_store = std::make_shared<SourceStore>("/repo", "HEAD");
  RunPtr run = RunState::create(ResourceLimits::unlimited(), RunState::kNoBudget);
  run->attach_source_store(run_store);
  // The second round matters most. An override of no store must travel as set but null; if it were
  // taken for unset, the worker would fall back to the run's store.
  for (bool with_override : {false, true}) {
    SCOPED_TRACE(with_override ? "with an override of no store" : "without an override");
    CurrentRunGuard guard(run);
    // Differs from the 60 that a new thread starts with, so the worker can tell a taken value from
    // its own.
    set_thread_child_timeout_secs(7);
    // An optional lets the guard exist in one round only, yet live to the end of the iteration.
    // Declared after the run guard, it is undone first.
    std::optional<SourceStoreOverrideGuard> none;
    if (with_override) none.emplace(nullptr);
    // Captured on the owner's thread, since it reads that thread's slots; inside the worker it
    // would find the worker's.
    const ThreadRunContext owner = ThreadRunContext::capture();
    std::thread worker([&] {
      // The worker has a run of its own first, so the checks after the inner scope can tell
      // restoring from merely clearing.
      RunPtr own = RunState::create(ResourceLimits::unlimited(), RunState::kNoBudget);
      CurrentRunGuard own_guard(own);
      {
        ThreadRunContextGuard installed(owner);
        EXPECT_EQ(current_run(), run);
        EXPECT_EQ(thread_child_timeout_secs(), 7u);
        EXPECT_EQ(current_source_store(), with_override ? nullptr : run_store);
      }
      EXPECT_EQ(current_run(), own);
      EXPECT_EQ(thread_child_timeout_secs(), 60u);
      EXPECT_FALSE(thread_source_store_override_set());
    });
    // The lambda holds owner, run and run_store by reference, so the thread must end before this
    // iteration does.
    worker.join();
  }
  // Undoes the 7 for later tests on this thread.
  set_thread_child_timeout_secs(60);
}

TEST_F(SourceStoreRepo, ReadsMatchGitAtTheStoreRevision) {
  auto store = std::make_shared<SourceStore>(repo_->root(), first_);
  // first_ is no longer the tip, so this must give "file 0\n" and not the "changed\n" of the
  // second commit.
  EXPECT_EQ(read_bytes(store.get(), repo_->path("f/0.txt")), repo_->show(first_, "f/0.txt").out);
  EXPECT_EQ(read_bytes(store.get(), repo_->path("f/1.txt")), "file 1\n");
  EXPECT_EQ(read_bytes(store.get(), repo_->path("latin.txt")), "a\xFF" "b");

  // read_text goes through the thread's store and wants UTF-8.
  SourceStoreOverrideGuard over(store);
  EXPECT_EQ(read_text(repo_->path("f/0.txt")), "file 0\n");
  EXPECT_EQ(read_text(repo_->path("latin.txt")), std::nullopt);
}

TEST_F(SourceStoreRepo, PathOutsideTheRootStartsNoChild) {
  auto store = std::make_shared<SourceStore>(repo_->root(), "HEAD");
  EXPECT_EQ(read_bytes(store.get(), "/etc/passwd"), std::nullopt);
  // This path starts with the same characters as the root, so a bare prefix comparison would
  // accept it. The match has to end at a path separator.
  EXPECT_EQ(read_bytes(store.get(), repo_->root() + "-sibling/f/0.txt"), std::nullopt);
  // Both paths were turned down before a git session was needed.
  EXPECT_FALSE(store->session_started());
}

TEST_F(SourceStoreRepo, FailedReadsRecordTheirLimitOnTheBoundRun) {
  RunPtr run = new_run();
  auto store = std::make_shared<SourceStore>(repo_->root(), "HEAD");
  // No run is made current in this test, so the reasons below can reach it only through the
  // store's link to the run it was attached to.
  run->attach_source_store(store);

  // Missing: absent, nothing recorded.
  EXPECT_EQ(read_bytes(store.get(), repo_->path("nope.txt")), std::nullopt);
  EXPECT_TRUE(run->limit_reasons().empty());
  // Over the batch reader's cap: file_too_large.
  EXPECT_EQ(read_bytes(store.get(), repo_->path("big.bin")), std::nullopt);
  EXPECT_EQ(run->limit_reasons(), std::vector<LimitReason>{LimitReason::FileTooLarge});

  // A later attach to another run does not move the back-reference.
  RunPtr other = new_run();
  other->attach_source_store(store);
  EXPECT_EQ(store->bound_run(), run);
}

TEST_F(SourceStoreRepo, StoppedReadsRecordDeadlineOrCancelled) {
  {
    auto token = std::make_shared<CancelFlag>();
    // The scope opens before the run is made, and the token is cancelled only afterwards, so a
    // cancel that arrives during a run is covered.
    CancelTokenScope scope(token);
    RunPtr run = new_run();
    auto store = std::make_shared<SourceStore>(repo_->root(), "HEAD");
    run->attach_source_store(store);
    CurrentRunGuard guard(run);
    token->cancel();
    EXPECT_EQ(read_bytes(store.get(), repo_->path("f/1.txt")), std::nullopt);
    EXPECT_TRUE(run->has_reason(LimitReason::Cancelled));
  }
  {
    // With a child budget of 0 no time is left for git, and the read is recorded as a deadline,
    // not as a missing file.
    RunPtr run = new_run(0);
    auto store = std::make_shared<SourceStore>(repo_->root(), "HEAD");
    run->attach_source_store(store);
    CurrentRunGuard guard(run);
    EXPECT_EQ(read_bytes(store.get(), repo_->path("f/1.txt")), std::nullopt);
    EXPECT_TRUE(run->has_reason(LimitReason::Deadline));
  }
  {
    // A bad revision is a read failure, not a missing file.
    RunPtr run = new_run();
    auto store = std::make_shared<SourceStore>(repo_->root(), "-bad");
    run->attach_source_store(store);
    // f/1.txt exists in both commits, so the empty result can only come from the revision.
    EXPECT_EQ(read_bytes(store.get(), repo_->path("f/1.txt")), std::nullopt);
    EXPECT_TRUE(run->has_reason(LimitReason::ReadFailed));
  }
}

// A race test: it shows a fault only when the threads race on the store.
TEST_F(SourceStoreRepo, ThreadsShareOneStore) {
  auto store = std::make_shared<SourceStore>(repo_->root(), second_);
  std::vector<std::thread> threads;
  // One counter per thread, sized before the threads start, so they need no lock and no element
  // moves.
  std::vector<int> mismatches(8, 0);
  for (int t = 0; t < 8; ++t) {
    // The index is captured by value because the loop changes it while threads run. Together they
    // make 8 * 5 * 40 = 1600 reads.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 5; ++round) {
        for (int i = 0; i < 40; ++i) {
          std::string expected = i == 0 ? "changed\n" : "file " + std::to_string(i) + "\n";
          if (read_bytes(store.get(), repo_->path("f/" + std::to_string(i) + ".txt")) != expected) ++mismatches[t];
        }
      }
    });
  }
  // The counters may be read only after all threads have been joined.
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches, std::vector<int>(8, 0));
}

// ---- Without a store: the working tree ----

TEST(SourceWorkTreeBytes, MissingIsSilentAndFailuresAreRecorded) {
  TestRepo repo;
  repo.write("ok.txt", "fine\n");
  // One byte over the cap, the smallest size that is refused.
  repo.write("big.txt", std::string(kWorkTreeReadCap + 1, 'b'));
  repo.write("latin.txt", "a\xFF" "b");
  ASSERT_EQ(::mkdir(repo.path("dir").c_str(), 0700), 0);
  // A plain open of a FIFO waits for a writer, and /dev/zero, linked below, never ends. The reader
  // must turn both down without waiting or reading on.
  ASSERT_EQ(::mkfifo(repo.path("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("/dev/zero", repo.path("zero").c_str()), 0);
  // Two links that point at each other never resolve, so opening either one fails with an error
  // other than not found.
  ASSERT_EQ(::symlink("loop-b", repo.path("loop-a").c_str()), 0);
  ASSERT_EQ(::symlink("loop-a", repo.path("loop-b").c_str()), 0);

  struct Case {
    const char* name;
    bool present;
    std::optional<LimitReason> recorded;
  };
  // Whatever is not a regular file counts as absent and leaves no reason, and so does a path below
  // a file. Only the link loop and the oversized file are recorded.
  const Case cases[] = {
      {"ok.txt", true, std::nullopt},
      {"missing.txt", false, std::nullopt},
      {"ok.txt/below", false, std::nullopt},
      {"dir", false, std::nullopt},
      {"fifo", false, std::nullopt},
      {"zero", false, std::nullopt},
      {"loop-a", false, LimitReason::ReadFailed},
      {"big.txt", false, LimitReason::FileTooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh run per case, so a reason from one case cannot show up in the next.
    RunPtr run = RunState::create(ResourceLimits::unlimited(), RunState::kNoBudget);
    CurrentRunGuard guard(run);
    EXPECT_EQ(read_bytes(nullptr, repo.path(c.name)).has_value(), c.present);
    std::vector<LimitReason> expected;
    if (c.recorded) expected.push_back(*c.recorded);
    // Compares the whole list, so an extra reason fails as well as a missing one.
    EXPECT_EQ(run->limit_reasons(), expected);
  }
  // The loop's guard is gone and no override is set, so read_text finds no store and reads the
  // working tree.
  EXPECT_EQ(read_text(repo.path("ok.txt")), "fine\n");
  EXPECT_EQ(read_text(repo.path("latin.txt")), std::nullopt);
  // Without a current run nothing is recorded and nothing fails.
  EXPECT_EQ(read_bytes(nullptr, repo.path("loop-a")), std::nullopt);
}
