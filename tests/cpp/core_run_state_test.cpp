/*
 * Tests the run state that work polls to learn whether to stop, and the reports built from what it
 * records. RunState::create takes the limits and the calling thread's cancel token, so a test sets
 * the environment and opens any CancelTokenScope before creating the run. Polls then record a
 * limit reason on the run, and limit_report and build_coverage turn these reasons and the limited
 * files into lists and a status. The current run, the cancel token and the reported contributions
 * live in per-thread slots, so several tests start a fresh thread to see untouched values.
 */
#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <stdexcept>
#include <thread>

#include "core_test_env.h"
#include "resource/cancel.h"
#include "resource/run_state.h"
#include "source/source_store.h"

using namespace quorvel;
using testing_env::ScopedEnv;

namespace {

ResourceLimits limits_with_wall(uint64_t secs) {
  ResourceLimits l;
  l.max_wall_secs = secs;
  return l;
}

// Keeps the order and any duplicates of the input, so comparing the result also checks how the run
// sorts and merges its reasons.
std::vector<std::string> reason_texts(const std::vector<LimitReason>& reasons) {
  std::vector<std::string> out;
  for (LimitReason r : reasons) out.push_back(limit_reason_string(r));
  return out;
}

const std::function<bool(const std::string&)> kAllPaths = [](const std::string&) { return true; };

}  // namespace

TEST(CoreRunState, ReasonTexts) {
  EXPECT_EQ(limit_reason_text(LimitReason::FileTooLarge), "file_too_large");
  EXPECT_EQ(limit_reason_text(LimitReason::EdgeContributionLimit), "edge_contribution_limit");
  EXPECT_EQ(limit_reason_text(LimitReason::SanitizationRedaction), "sanitization_redaction");
}

// With the variable at N, the first N polls pass and later ones fail as if the deadline had
// passed: "2" gives pass, pass, stop, stop.
TEST(CoreRunState, CountdownLetsNPollsPass) {
  struct Case {
    std::optional<std::string> polls_var;
    uint64_t wall;
    // One entry per poll; true means the poll lets the work go on, which is the negation of
    // should_stop.
    std::vector<bool> polls;
  };
  // As a wall budget the largest uint64_t value leaves the run without a deadline, while 0 is a
  // deadline that has already come.
  const uint64_t kNever = std::numeric_limits<uint64_t>::max();
  // "+0" is read as zero, so even the first poll fails. "x" is not a number and arms nothing,
  // which leaves only the 300 s budget, far longer than the test takes.
  const Case cases[] = {
      {"2", 300, {true, true, false, false}},
      {"+0", 300, {false, false}},
      {"2", kNever, {true, true, true, true}},  // no deadline: the countdown is not armed
      {"x", 300, {true, true, true}},
      {std::nullopt, 0, {false}},  // a zero budget expires at the first poll
  };
  for (const Case& c : cases) {
    // Has to come before create and last through the polls. A nullopt case unsets the variable, so
    // a value from the caller's environment cannot change the result.
    ScopedEnv env("QUORVEL_TEST_DEADLINE_AFTER_POLLS", c.polls_var);
    RunPtr run = RunState::create(limits_with_wall(c.wall), RunState::kNoBudget);
    std::vector<bool> got;
    for (size_t i = 0; i < c.polls.size(); ++i) got.push_back(!run->should_stop());
    EXPECT_EQ(got, c.polls) << (c.polls_var ? *c.polls_var : "<unset>") << " wall " << c.wall;
    // A case with at least one failing poll must end expired with a single "deadline" reason, even
    // when two polls failed; a case whose polls all pass must leave no reason.
    const bool failed = std::find(c.polls.begin(), c.polls.end(), false) != c.polls.end();
    EXPECT_EQ(run->is_expired(), failed);
    EXPECT_EQ(reason_texts(run->limit_reasons()),
              failed ? std::vector<std::string>{"deadline"} : std::vector<std::string>{});
  }
}

// A race test: it shows a fault only when polls race on the countdown, which
// 8 threads of 500 polls make likely, not certain.
TEST(CoreRunState, ConcurrentPollsNeverCountBelowZero) {
  ScopedEnv env("QUORVEL_TEST_DEADLINE_AFTER_POLLS", "1000");
  // An hour of wall time keeps the real deadline out of the test, so only the countdown can stop a
  // poll.
  RunPtr run = RunState::create(limits_with_wall(3600), RunState::kNoBudget);
  std::atomic<uint64_t> passed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i)
        if (!run->should_stop()) passed.fetch_add(1);
    });
  for (auto& t : threads) t.join();
  // The threads make 8 * 500 = 4000 polls against a countdown of 1000, so exactly 1000 pass. A
  // decrement lost between threads, or a countdown that ran on past zero, could let more through.
  EXPECT_EQ(passed.load(), 1000u);
  // The other 3000 polls all fail, yet the reason is recorded once.
  EXPECT_EQ(reason_texts(run->limit_reasons()), std::vector<std::string>{"deadline"});
}

// Both causes hold from the start: the token is cancelled and the wall budget is zero. The poll
// must report the cancel and, even when repeated, must not add "deadline" as well.
TEST(CoreRunState, CancelComesBeforeDeadline) {
  ScopedEnv env("QUORVEL_TEST_DEADLINE_AFTER_POLLS", std::nullopt);
  auto token = std::make_shared<CancelFlag>();
  token->cancel();
  // Declared outside the scope so that the run outlives it; the run keeps the token it took at
  // creation.
  RunPtr run;
  {
    CancelTokenScope scope(token);
    run = RunState::create(limits_with_wall(0), 30);
  }
  EXPECT_EQ(run->cancel_flag(), token);
  EXPECT_TRUE(run->should_stop());
  EXPECT_TRUE(run->should_stop());
  EXPECT_EQ(reason_texts(run->limit_reasons()), std::vector<std::string>{"cancelled"});
  // Cancelling does not clear the deadlines; both can still be read from a stopped run.
  EXPECT_TRUE(run->child_deadline().has_value());
  EXPECT_TRUE(run->deadline().has_value());
}

TEST(CoreRunState, ReserveBringsTheDeadlineForward) {
  ScopedEnv env("QUORVEL_TEST_DEADLINE_AFTER_POLLS", std::nullopt);
  const auto hour = std::chrono::hours(1);
  RunPtr run = RunState::create(limits_with_wall(2 * 3600), RunState::kNoBudget);
  // Read before a reserve is set, because deadline() then returns the earlier time.
  const Clock::time_point caller_deadline = *run->deadline();
  run->set_deadline_reserve(hour);
  // The equality is exact because the reserve is subtracted from the stored deadline, not from a
  // new reading of the clock: two hours less one leaves one hour after the start.
  EXPECT_EQ(*run->deadline(), caller_deadline - hour);
  EXPECT_FALSE(run->should_stop());
  // A later reserve replaces the earlier one; past the caller's time left,
  // the next poll finds the run past its deadline.
  run->set_deadline_reserve(3 * hour);
  EXPECT_TRUE(run->should_stop());
  EXPECT_EQ(reason_texts(run->limit_reasons()), std::vector<std::string>{"deadline"});
  // A run without a deadline keeps none.
  RunPtr open = RunState::create(ResourceLimits::unlimited(), RunState::kNoBudget);
  // There is no deadline to subtract from, so the reserve must not create one.
  open->set_deadline_reserve(hour);
  EXPECT_FALSE(open->deadline().has_value());
  EXPECT_FALSE(open->should_stop());
}

// The reserve is items times kFinishPerItem, at most half the wall timeout. With 10 s and a
// billion items the product is far past 5 s, so 5 s is kept back.
TEST(CoreRunState, FinishReserveIsThePerItemFigureUpToHalfTheTimeout) {
  ScopedEnv env("QUORVEL_TEST_DEADLINE_AFTER_POLLS", std::nullopt);
  using std::chrono::seconds;
  // The expected values follow this constant, but the row with 50,000 items in 2 s also needs it
  // to be at most 20 microseconds, since 50,000 times that is the 1 s cap.
  const Clock::duration per_item = RunState::kFinishPerItem;
  struct Row {
    uint64_t wall;
    uint64_t items;
    Clock::duration reserve;
  };
  // The first timeout, in seconds, that gets no reserve; one second less still gets the full
  // per-item figure.
  const uint64_t kLongest = uint64_t{1} << 32;
  const Row rows[] = {
      {10, 0, Clock::duration::zero()},
      {10, 1000, 1000 * per_item},                  // far below half the timeout: the per-item figure
      {2, 50'000, 50'000 * per_item},               // near a second, still below half of 2 s
      {10, 1'000'000'000, seconds(5)},              // past half the timeout: half
      {2, uint64_t{1} << 40, seconds(1)},           // items past 2^32 count as 2^32
      {kLongest - 1, 1000, 1000 * per_item},        // the longest timeout that keeps one
      {kLongest, 1000, Clock::duration::zero()},    // longer ones keep none
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.wall) + " s, " + std::to_string(row.items) + " items");
    RunPtr run = RunState::create(limits_with_wall(row.wall), RunState::kNoBudget);
    // An assertion that ends the test, because the next line dereferences the optional.
    ASSERT_TRUE(run->deadline().has_value());
    const Clock::time_point caller_deadline = *run->deadline();
    run->reserve_finish_time(row.items);
    // The difference of two deadlines of the same run does not depend on when the run started, so
    // it can be compared exactly.
    EXPECT_EQ(caller_deadline - *run->deadline(), row.reserve);
    // A later count replaces the reserve.
    run->reserve_finish_time(0);
    // Getting the caller's deadline back exactly shows that each reserve is taken from the
    // original deadline and not from the one already shortened.
    EXPECT_EQ(*run->deadline(), caller_deadline);
  }
  // A run without a deadline keeps none.
  RunPtr open = RunState::create(ResourceLimits::unlimited(), RunState::kNoBudget);
  open->reserve_finish_time(1000);
  EXPECT_FALSE(open->deadline().has_value());
}

TEST(CoreRunState, RunSharesTheScopedTokenOnly) {
  auto token = std::make_shared<CancelFlag>();
  RunPtr inside, outside;
  {
    CancelTokenScope scope(token);
    inside = RunState::create(ResourceLimits::unlimited(), RunState::kNoBudget);
  }
  // Created after the scope has closed, so this run has no link to the token and the later cancel
  // must not reach it.
  outside = RunState::create(ResourceLimits::unlimited(), RunState::kNoBudget);
  EXPECT_FALSE(inside->deadline().has_value());
  EXPECT_FALSE(inside->child_deadline().has_value());
  EXPECT_FALSE(inside->should_stop());
  token->cancel();  // from "another thread" after the scope ended
  // The run shares the flag itself rather than a copy of its state, so a cancel made after
  // creation and after the scope's end is seen at the next poll.
  EXPECT_TRUE(inside->should_stop());
  EXPECT_FALSE(outside->should_stop());
  EXPECT_FALSE(outside->is_cancelled());
}

// The scopes form a stack through their destructors: each puts back the token it found, also when
// an exception unwinds it.
TEST(CoreRunState, CancelScopeRestoresOnEveryExit) {
  auto outer = std::make_shared<CancelFlag>();
  auto inner = std::make_shared<CancelFlag>();
  EXPECT_EQ(current_cancel_token(), nullptr);
  {
    CancelTokenScope a(outer);
    try {
      CancelTokenScope b(inner);
      EXPECT_EQ(current_cancel_token(), inner);
      // Cancelling the outer token does not reach a run started in the inner scope.
      outer->cancel();
      // The outer flag is already cancelled here, but a new run takes only the innermost token, so
      // it goes on.
      EXPECT_FALSE(RunState::create(ResourceLimits::unlimited(), RunState::kNoBudget)->should_stop());
      throw std::runtime_error("work failed");
    } catch (const std::runtime_error&) {
    }
    // The inner scope was destroyed during unwinding, before the handler ran, so the outer token
    // is current again.
    EXPECT_EQ(current_cancel_token(), outer);
    // The outer token was cancelled above, so a run that adopts it now stops at its first poll.
    EXPECT_TRUE(RunState::create(ResourceLimits::unlimited(), RunState::kNoBudget)->should_stop());
  }
  EXPECT_EQ(current_cancel_token(), nullptr);
  // Slots are per thread.
  CancelTokenScope a(outer);
  std::thread([] { EXPECT_EQ(current_cancel_token(), nullptr); }).join();
}

// The arguments are a step, a period and the contributions to add. Only a step that is a multiple
// of the period does anything: it adds to the run's total and checks the budget and the deadline.
TEST(CoreRunState, PollEveryAndEdgeBudget) {
  ScopedEnv env("QUORVEL_TEST_DEADLINE_AFTER_POLLS", std::nullopt);
  EXPECT_FALSE(run_should_stop_at(0, 16, 1000));  // no current run

  ResourceLimits limits = limits_with_wall(3600);
  limits.max_edge_contributions = 100;
  RunPtr run = RunState::create(limits, RunState::kNoBudget);
  {
    CurrentRunGuard guard(run);
    EXPECT_FALSE(run_should_stop_at(7, 16, 60));  // not a multiple: nothing is added
    EXPECT_EQ(run->edge_contributions(), 0u);
    EXPECT_FALSE(run_should_stop_at(0, 16, 60));
    // Step 32 is a multiple of 16, so 50 joins the earlier 60; the total of 110 is over the budget
    // of 100 and the call says stop.
    EXPECT_TRUE(run_should_stop_at(32, 16, 50));
    EXPECT_EQ(run->edge_contributions(), 110u);
    EXPECT_EQ(reason_texts(run->limit_reasons()), std::vector<std::string>{"edge_contribution_limit"});
    // Going over the edge budget ends only the work that adds edges. The run itself is not expired
    // and its ordinary poll still passes.
    EXPECT_FALSE(run->is_expired());
    EXPECT_FALSE(run->should_stop());
    EXPECT_FALSE(run_should_stop_at(0, 0, 0));  // a zero period looks at every step
  }
  EXPECT_EQ(current_run(), nullptr);

  RunPtr expired = RunState::create(limits_with_wall(0), RunState::kNoBudget);
  CurrentRunGuard guard(expired);
  EXPECT_FALSE(run_should_stop_at(5, 256, 0));  // skipped step: the run is not looked at
  // is_expired tells what a poll has found, not what the clock says: the zero budget is used up
  // already, yet this stays false until a step is looked at.
  EXPECT_FALSE(expired->is_expired());
  EXPECT_TRUE(run_should_stop_at(0, 256, 0));
  EXPECT_TRUE(expired->is_expired());
  EXPECT_EQ(expired->counters_snapshot().edge_contributions, 0u);
}

TEST(CoreRunState, ThreadSlots) {
  RunPtr a = RunState::create(ResourceLimits::unlimited(), RunState::kNoBudget);
  RunPtr b = RunState::create(ResourceLimits::unlimited(), RunState::kNoBudget);
  // Leaves a nonzero count behind so that the reset made by the guard below can be seen.
  add_thread_reported_contributions(5);
  {
    CurrentRunGuard ga(a);
    EXPECT_EQ(thread_reported_contributions(), 0u);  // reset on install
    add_thread_reported_contributions(3);
    {
      CurrentRunGuard gb(b);
      EXPECT_EQ(current_run(), b);
    }
    // Guards nest: closing the inner one puts the outer run back instead of clearing the slot.
    EXPECT_EQ(current_run(), a);
    std::thread([] { EXPECT_EQ(current_run(), nullptr); }).join();
  }
  EXPECT_EQ(current_run(), nullptr);
  reset_thread_reported_contributions();
  EXPECT_EQ(thread_reported_contributions(), 0u);

  uint64_t initial = 0;
  // Read on a new thread because the slot is per thread and code run earlier on this one may have
  // changed it; the starting value is 60 seconds.
  std::thread([&] { initial = thread_child_timeout_secs(); }).join();
  EXPECT_EQ(initial, 60u);
  EXPECT_EQ(thread_source_store_override(), nullptr);
}

TEST(CoreRunState, RecordsAndCounters) {
  RunPtr run = RunState::create(ResourceLimits::unlimited(), RunState::kNoBudget);
  run->note_limited_file(LimitReason::FragmentLimit, "b.py");
  run->note_limited_file(LimitReason::FileTooLarge, "b.py");
  run->note_limited_file(LimitReason::FragmentLimit, "B.py");
  // Repeats the first call exactly; the same path and reason are kept once, so four calls leave
  // three entries.
  run->note_limited_file(LimitReason::FragmentLimit, "b.py");
  auto files = run->limited_files();
  ASSERT_EQ(files.size(), 3u);
  // Entries are ordered by path in byte order, which puts "B.py" before "b.py", and then by
  // reason, whatever the order of the calls.
  EXPECT_EQ(files[0], LimitedFile("B.py", LimitReason::FragmentLimit));
  EXPECT_EQ(files[1], LimitedFile("b.py", LimitReason::FileTooLarge));
  EXPECT_EQ(files[2], LimitedFile("b.py", LimitReason::FragmentLimit));
  // The reasons of limited files count as reasons of the run too, each listed once.
  EXPECT_EQ(reason_texts(run->limit_reasons()), (std::vector<std::string>{"file_too_large", "fragment_limit"}));

  run->add_paths({"z", "a", "z"});
  EXPECT_EQ(run->withheld_files(), (std::vector<std::string>{"a", "z"}));
  EXPECT_EQ(run->history_rev(), std::nullopt);
  run->set_history_rev("abc");
  EXPECT_EQ(run->history_rev(), "abc");

  run->add_source_bytes(10);
  run->add_source_bytes(5);
  run->add_parsed_files(2);
  run->set_candidate_files(7);
  run->set_final_edges(9);
  run->add_edge_contributions(4);
  CountersSnapshot c = run->counters_snapshot();
  EXPECT_EQ(c.source_bytes, 15u);
  EXPECT_EQ(c.parsed_files, 2u);
  EXPECT_EQ(c.candidate_files, 7u);
  EXPECT_EQ(c.edge_contributions, 4u);
  EXPECT_EQ(c.final_edges, 9u);
}

// Each case records reasons on a run and checks how build_coverage sorts them into limit reasons,
// which lower the status to "partial" or "degraded", and capped ones, which leave it "complete".
// With no reason at all there is no coverage object.
TEST(CoreRunState, CoverageStatuses) {
  using R = LimitReason;
  struct Case {
    const char* name;
    std::vector<std::pair<R, std::string>> recorded;  // empty path: a run-wide reason
    // Handed to build_coverage directly instead of being recorded on the run; they are sorted by
    // the same rules.
    std::vector<R> extra;
    std::optional<std::string> status;
    // The same reason can land on either side: FragmentLimit is a limit reason for a file inside
    // the predicate and merely capped for one outside it.
    std::vector<std::string> reasons, capped;
  };
  const Case cases[] = {
      {"nothing", {}, {}, std::nullopt, {}, {}},
      {"capped only", {{R::EdgeLimit, ""}}, {}, "complete", {}, {"edge_limit"}},
      {"deadline", {{R::Deadline, ""}}, {}, "partial", {"deadline"}, {}},
      {"evidence", {{R::Deadline, ""}}, {R::EvidenceBudgetExceeded}, "degraded",
       {"deadline", "evidence_budget_exceeded"}, {}},
      {"file reason outside the predicate", {{R::FragmentLimit, "other/x.py"}}, {}, "complete", {},
       {"fragment_limit"}},
      {"file reason inside the predicate", {{R::FragmentLimit, "in/x.py"}, {R::NeedLimit, ""}}, {}, "partial",
       {"fragment_limit"}, {"need_limit"}},
      {"extra reason only", {}, {R::DiffusionTruncated}, "complete", {}, {"diffusion_truncated"}},
  };
  // A prefix test: rfind with position 0 can match only at the start, so a path such as
  // "main/in/x.py" is outside.
  auto inside = [](const std::string& p) { return p.rfind("in/", 0) == 0; };
  for (const Case& c : cases) {
    RunPtr run = RunState::create(ResourceLimits::unlimited(), RunState::kNoBudget);
    for (const auto& [reason, path] : c.recorded) {
      if (path.empty())
        run->note_limit(reason);
      else
        run->note_limited_file(reason, path);
    }
    auto cov = build_coverage(*run, c.extra, inside);
    ASSERT_EQ(cov.has_value(), c.status.has_value()) << c.name;
    if (!cov) continue;
    EXPECT_EQ(cov->status, *c.status) << c.name;
    EXPECT_EQ(reason_texts(cov->limit_reasons), c.reasons) << c.name;
    EXPECT_EQ(reason_texts(cov->capped), c.capped) << c.name;
  }
}

TEST(CoreRunState, CoverageFileListsAreCappedAndFiltered) {
  RunPtr run = RunState::create(ResourceLimits::unlimited(), RunState::kNoBudget);
  // Records 25 files from last to first, so the expected ascending lists show that the report
  // sorts them.
  for (int i = 24; i >= 0; --i) {
    char name[32];
    // Two digits with a leading zero make the order of the strings agree with the order of the
    // numbers.
    std::snprintf(name, sizeof name, "in/f%02d.py", i);
    run->note_limited_file(LimitReason::FileTooLarge, name);
  }
  run->note_limited_file(LimitReason::NonUtf8Content, "out/lossy.txt");
  run->note_limited_file(LimitReason::NonUtf8Content, "in/lossy.txt");
  run->note_limit(LimitReason::EdgeLimit);

  auto inside = [](const std::string& p) { return p.rfind("in/", 0) == 0; };
  LimitReport report = run->limit_report({}, inside);
  // The first 20 of the too-large files, and the lossy one: each reason
  // names its own first 20.
  ASSERT_EQ(report.limited_files.size(), 21u);
  EXPECT_EQ(report.limited_files.front().first, "in/f00.py");
  EXPECT_EQ(report.limited_files[19].first, "in/f19.py");
  EXPECT_EQ(report.limited_files.back(), LimitedFile("in/lossy.txt", LimitReason::NonUtf8Content));

  auto cov = build_coverage(*run, {}, inside);
  ASSERT_TRUE(cov);
  EXPECT_EQ(cov->status, "partial");
  EXPECT_EQ(reason_texts(cov->limit_reasons), (std::vector<std::string>{"file_too_large", "non_utf8_content"}));
  EXPECT_EQ(reason_texts(cov->capped), std::vector<std::string>{"edge_limit"});
  EXPECT_EQ(cov->limited_files.size(), 21u);
  // Lossy files are neither filtered by the predicate nor capped.
  EXPECT_EQ(cov->lossy_files, (std::vector<std::string>{"in/lossy.txt", "out/lossy.txt"}));
  // With every path accepted, out/lossy.txt joins the list: 20 too-large files and two lossy ones
  // make 22.
  EXPECT_EQ(build_coverage(*run, {}, kAllPaths)->limited_files.size(), 22u);
}

// Each reason names its own first 20 files: a reason with many files ahead
// of another in path order does not leave the other without one.
TEST(CoreRunState, EveryReportedReasonNamesItsFiles) {
  RunPtr run = RunState::create(ResourceLimits::unlimited(), RunState::kNoBudget);
  // One file more than the 20 a reason may name. All of them sort before "lib/", so a single cap
  // shared by the reasons would be used up before the other two files.
  for (int i = 0; i < 21; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "data/d%02d.json", i);
    run->note_limited_file(LimitReason::FragmentLimit, name);
  }
  run->note_limited_file(LimitReason::FileTooLarge, "lib/nested.php");
  run->note_limited_file(LimitReason::NonUtf8Content, "lib/latin1.txt");
  auto cov = build_coverage(*run, {}, kAllPaths);
  ASSERT_TRUE(cov);
  EXPECT_EQ(reason_texts(cov->limit_reasons),
            (std::vector<std::string>{"file_too_large", "fragment_limit", "non_utf8_content"}));
  std::map<std::string, std::vector<std::string>> named;
  for (const auto& [path, reason] : cov->limited_files) named[limit_reason_string(reason)].push_back(path);
  EXPECT_EQ(named["file_too_large"], std::vector<std::string>{"lib/nested.php"});
  EXPECT_EQ(named["non_utf8_content"], std::vector<std::string>{"lib/latin1.txt"});
  ASSERT_EQ(named["fragment_limit"].size(), 20u);
  EXPECT_EQ(named["fragment_limit"].front(), "data/d00.json");
  EXPECT_EQ(named["fragment_limit"].back(), "data/d19.json");
  // Still in path order.
  EXPECT_TRUE(std::is_sorted(cov->limited_files.begin(), cov->limited_files.end()));
}

namespace {
// The smallest type with a run binding, so the binding rules can be tested without a real store.
struct FakeStore : RunBound {};
}  // namespace

TEST(CoreRunState, StoreAdoptsItsFirstRunWeakly) {
  auto store = std::make_shared<FakeStore>();
  RunPtr first = RunState::create(ResourceLimits::unlimited(), RunState::kNoBudget);
  RunPtr second = RunState::create(ResourceLimits::unlimited(), RunState::kNoBudget);
  store->bind_run_once(first);
  // Has no effect, since the store already has a run.
  store->bind_run_once(second);
  EXPECT_EQ(store->bound_run(), first);
  first.reset();  // the store's reference does not keep the run alive
  // The store does not move on to the second run when its first one is gone; it simply has none.
  EXPECT_EQ(store->bound_run(), nullptr);
  // Binding works in one direction only: it tells the store about a run but does not attach the
  // store to that run.
  EXPECT_EQ(second->source_store(), nullptr);
}

// Attaching links both sides: each run holds the store, while the store binds only to the first.
// Detaching clears the run's side and leaves the store's binding as it was.
TEST(CoreRunState, AttachedStoreBindsToItsFirstRun) {
  auto store = std::make_shared<SourceStore>("/nonexistent-root", "HEAD");  // starts no child
  RunPtr first = RunState::create(ResourceLimits::unlimited(), RunState::kNoBudget);
  RunPtr second = RunState::create(ResourceLimits::unlimited(), RunState::kNoBudget);
  first->attach_source_store(store);
  second->attach_source_store(store);
  EXPECT_EQ(first->source_store(), store);
  EXPECT_EQ(second->source_store(), store);
  EXPECT_EQ(store->bound_run(), first);
  first->detach_source_store();
  EXPECT_EQ(first->source_store(), nullptr);
  EXPECT_EQ(store->bound_run(), first);
}

// Bytes the C library has handed out and not taken back.
static size_t report_malloc_in_use() {
  // Both fields are needed: uordblks covers blocks in the heap arenas, and hblkhd covers large
  // blocks that are mapped separately, as a list with an entry for each of many files may be.
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

TEST(CoreRunStateReportMemory, TheReportHoldsNoCopyOfTheRecordedFilesWhileItAsksAboutThem) {
  // A stopped run may have recorded very many files; the report keeps 20 of
  // them. While the predicate is asked about each, what the report holds
  // beside the run's own records is measured from inside the predicate:
  // a copy of the list (a path string and its reason per file) would be
  // tens of bytes per file; a pointer per file is 8.
  constexpr size_t kFiles = 20000;
  RunPtr run = RunState::create(ResourceLimits::unlimited(), RunState::kNoBudget);
  for (size_t i = 0; i < kFiles; ++i)
    run->note_limited_file(LimitReason::FileTooLarge,
                           "src/a/rather/long/directory/name/module_" + std::to_string(i) + ".py");
  // Taken after the recording, so the run's own entries belong to the baseline and only the
  // report's memory is measured.
  const size_t before = report_malloc_in_use();
  // Starting at the baseline keeps the unsigned subtraction below from wrapping if usage never
  // rises above it.
  size_t most = before;
  size_t asked = 0;
  auto inside = [&](const std::string&) {
    most = std::max(most, report_malloc_in_use());
    ++asked;
    return true;
  };
  auto cov = build_coverage(*run, {}, inside);
  ASSERT_TRUE(cov);
  // The predicate must be asked exactly once per file; a report that stopped after the 20 it keeps
  // would make the measurement meaningless.
  EXPECT_EQ(asked, kFiles);
  EXPECT_EQ(cov->limited_files.size(), 20u);
  // The bound is 20,000 * 16 = 320,000 bytes. A list of pointers takes 160,000, or 262,144 if it
  // has grown by doubling to 32,768 slots, and still fits; a copy of the paths does not.
  EXPECT_LT(most - before, kFiles * 16) << "bytes held while asking: " << (most - before);
}
