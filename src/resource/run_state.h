#pragma once
// The shared state of one run: limits, deadlines, cancellation, the edge
// budget and the records of why and where the run was limited; plus the
// per-thread slots through which runs and tokens reach worker threads.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "resource/cancel.h"
#include "resource/limits.h"

namespace quorvel {

enum class LimitReason : uint8_t {
  FileTooLarge,
  FragmentLimit,
  NonUtf8Content,
  TotalByteLimit,
  CandidateLimit,
  EdgeContributionLimit,
  EdgeLimit,
  NeedLimit,
  DiscoveryTruncated,
  DiffusionTruncated,
  Deadline,
  Cancelled,
  ReadFailed,
  EvidenceBudgetExceeded,
  SelectionBudgetExceeded,
  SanitizationRedaction,
};
constexpr int kLimitReasonCount = 16;

std::string_view limit_reason_text(LimitReason r);
std::string limit_reason_string(LimitReason r);

using Clock = std::chrono::steady_clock;

struct RunCounters {
  uint64_t source_bytes = 0;
  uint64_t parsed_files = 0;
  uint64_t candidate_files = 0;
  uint64_t final_edges = 0;
};

struct CountersSnapshot {
  uint64_t source_bytes = 0;
  uint64_t parsed_files = 0;
  uint64_t candidate_files = 0;
  uint64_t edge_contributions = 0;
  uint64_t final_edges = 0;
};

using LimitedFile = std::pair<std::string, LimitReason>;

struct LimitReport {
  std::vector<LimitReason> limit_reasons;  // ascending
  std::vector<LimitReason> capped;         // ascending
  std::vector<LimitedFile> limited_files;  // at most 20 per reason, path order
  std::vector<std::string> lossy_files;    // every non-UTF-8 file, path order, whatever the predicate
};

struct Coverage {
  std::string status;  // "complete", "partial" or "degraded"
  std::vector<LimitReason> limit_reasons;
  std::vector<LimitReason> capped;
  std::vector<LimitedFile> limited_files;
  CountersSnapshot resources;
  std::vector<std::string> lossy_files;
};

class RunState;
class SourceStore;  // defined by the source layer

// Base of the source store: it holds a weak reference to the first run it is
// attached to, through which its failed reads record their limit reasons.
class RunBound {
 public:
  virtual ~RunBound() = default;
  void bind_run_once(const std::shared_ptr<RunState>& run);
  std::shared_ptr<RunState> bound_run() const;

 private:
  mutable std::mutex mutex_;
  std::weak_ptr<RunState> run_;
  bool bound_ = false;
};

class RunState : public std::enable_shared_from_this<RunState> {
 public:
  static constexpr uint64_t kNoBudget = std::numeric_limits<uint64_t>::max();

  // child_budget_secs: kNoBudget for no child deadline.
  static std::shared_ptr<RunState> create(const ResourceLimits& limits, uint64_t child_budget_secs);
  static std::shared_ptr<RunState> from_env(uint64_t secs);

  // Whether the run's work should stop (cancelled, past its deadline, or an
  // earlier answer said so): records "cancelled"/"deadline" and latches.
  // Each answer takes a step of the test countdown.
  bool should_stop();
  bool is_expired() const { return expired_.load(std::memory_order_relaxed); }
  bool is_cancelled() const { return cancel_ && cancel_->is_cancelled(); }

  const ResourceLimits& limits() const { return limits_; }
  // The instant the run's work stops: the caller's deadline less the
  // reserve below; none without a deadline.
  std::optional<Clock::time_point> deadline() const;
  // Keeps `reserve` of the caller's time for what follows the work (the
  // selection, the rendering and the release of the run's state, all of
  // which grow with the run's fragments): polls then find the run past its
  // deadline that much earlier. Replaces any earlier reserve; may be set
  // while workers poll.
  void set_deadline_reserve(Clock::duration reserve);
  // Sets the reserve for the finish of a run of `items` changed files and
  // fragments: what follows the work passes over each of them (the change
  // descriptions, the selection, the rendering and the release of the
  // state), so a run of a million of them stopped at its deadline would
  // otherwise answer seconds after it. kFinishPerItem each, at most half the
  // caller's time; none for a run without a deadline or of a timeout of
  // 2^32 s or more.
  static constexpr std::chrono::nanoseconds kFinishPerItem{16000};
  void reserve_finish_time(uint64_t items);
  std::optional<Clock::time_point> child_deadline() const { return child_deadline_; }
  const CancelFlagPtr& cancel_flag() const { return cancel_; }

  void note_limit(LimitReason r);
  void note_limited_file(LimitReason r, std::string path);
  std::vector<LimitedFile> limited_files() const;
  std::vector<LimitReason> limit_reasons() const;
  bool has_reason(LimitReason r) const;

  void add_paths(const std::vector<std::string>& withheld);
  std::vector<std::string> withheld_files() const;

  // Counters.
  void add_source_bytes(uint64_t n);
  void add_parsed_files(uint64_t n);
  void set_candidate_files(uint64_t n);
  void set_final_edges(uint64_t n);
  CountersSnapshot counters_snapshot() const;

  // Adds to the edge-contribution counter; returns the new total.
  uint64_t add_edge_contributions(uint64_t n);
  uint64_t edge_contributions() const { return edge_contributions_.load(); }

  void set_history_rev(std::string rev);
  std::optional<std::string> history_rev() const;

  std::shared_ptr<SourceStore> source_store() const;
  // S is SourceStore (a RunBound); the store adopts this run once.
  template <class S>
  void attach_source_store(std::shared_ptr<S> store) {
    std::shared_ptr<RunBound> bound = store;
    attach_source_store_impl(std::shared_ptr<SourceStore>(store), std::move(bound));
  }
  void detach_source_store() { attach_source_store_impl(nullptr, nullptr); }

  // Recorded and extra reasons split into coverage reasons and capped ones,
  // with the first 20 limited files of each reason that satisfy `path_pred`
  // (an empty predicate accepts every path).
  LimitReport limit_report(const std::vector<LimitReason>& extra,
                           const std::function<bool(const std::string&)>& path_pred) const;

  RunState(const ResourceLimits& limits, uint64_t child_budget_secs);  // use create()

 private:
  void attach_source_store_impl(std::shared_ptr<SourceStore> store, std::shared_ptr<RunBound> bound);

  std::optional<std::atomic<uint64_t>> test_countdown_;
  std::optional<Clock::time_point> deadline_;
  std::atomic<Clock::rep> deadline_reserve_{0};
  std::optional<Clock::time_point> child_deadline_;
  CancelFlagPtr cancel_;
  ResourceLimits limits_;
  std::atomic<uint64_t> edge_contributions_{0};

  mutable std::mutex reasons_mutex_;
  std::set<LimitReason> limit_reasons_;
  mutable std::mutex counters_mutex_;
  RunCounters counters_;
  mutable std::mutex files_mutex_;
  std::set<LimitedFile> limited_files_;
  mutable std::mutex withheld_mutex_;
  std::set<std::string> withheld_files_;
  mutable std::mutex history_mutex_;
  std::optional<std::string> history_rev_;
  mutable std::mutex store_mutex_;
  std::shared_ptr<SourceStore> source_store_;
  std::atomic<bool> expired_{false};
};

using RunPtr = std::shared_ptr<RunState>;

// None when the run recorded nothing.
std::optional<Coverage> build_coverage(const RunState& run, const std::vector<LimitReason>& extra,
                                       const std::function<bool(const std::string&)>& path_pred);

// ---- Per-thread slots ----

// Child-process timeout in seconds (60 until a run sets it; never restored).
uint64_t thread_child_timeout_secs();
void set_thread_child_timeout_secs(uint64_t secs);

RunPtr current_run();
// Installs a run as the thread's current run and resets the thread's
// reported-contribution count; the destructor restores the previous run.
class CurrentRunGuard {
 public:
  explicit CurrentRunGuard(RunPtr run);
  ~CurrentRunGuard();
  CurrentRunGuard(const CurrentRunGuard&) = delete;
  CurrentRunGuard& operator=(const CurrentRunGuard&) = delete;

 private:
  RunPtr run_;
  const RunPtr* previous_;
};

// Edge contributions already reported by the builder running on this thread.
uint64_t thread_reported_contributions();
void add_thread_reported_contributions(uint64_t n);
void reset_thread_reported_contributions();

// The thread's source-store override. An override may be set to "no store"
// (read the working tree), which differs from no override at all: the slot
// is then set but holds null.
std::shared_ptr<SourceStore> thread_source_store_override();
bool thread_source_store_override_set();
class SourceStoreOverrideGuard {
 public:
  explicit SourceStoreOverrideGuard(std::shared_ptr<SourceStore> store);
  ~SourceStoreOverrideGuard();
  SourceStoreOverrideGuard(const SourceStoreOverrideGuard&) = delete;
  SourceStoreOverrideGuard& operator=(const SourceStoreOverrideGuard&) = delete;

 private:
  std::shared_ptr<SourceStore> store_;
  const std::shared_ptr<SourceStore>* previous_;
};

// The run slots of a thread (current run, child-process timeout, source-store
// override), taken on the thread that owns some work and installed on a
// worker thread that does part of it, so that the worker reads files and
// waits for children as the owner would.
struct ThreadRunContext {
  RunPtr run;
  uint64_t child_timeout_secs = 60;
  bool store_override_set = false;
  std::shared_ptr<SourceStore> store_override;

  static ThreadRunContext capture();
};
// Installs a captured context on the current thread; the destructor puts the
// thread's own slots back.
class ThreadRunContextGuard {
 public:
  explicit ThreadRunContextGuard(const ThreadRunContext& context);
  ~ThreadRunContextGuard();
  ThreadRunContextGuard(const ThreadRunContextGuard&) = delete;
  ThreadRunContextGuard& operator=(const ThreadRunContextGuard&) = delete;

 private:
  ThreadRunContext context_;
  const RunPtr* previous_run_;
  uint64_t previous_timeout_;
  const std::shared_ptr<SourceStore>* previous_store_;
};

// Whether the run has expired, is cancelled or is past its deadline, looked
// at without taking from the test countdown: for the extra checks inside long
// loops that the countdown's users do not count as polls. A cancellation or a
// passed deadline is recorded and latched as a poll would.
bool run_stop_requested(RunState& run);

// Whether the thread's current run should stop, asked when `step` is due
// for `period` (step_due); adds `contributions` to its edge counter (true
// once the edge budget is passed; that records "edge_contribution_limit"
// without expiring the run). False without a run.
bool run_should_stop_at(uint64_t step, uint64_t period, uint64_t contributions);

}  // namespace quorvel
