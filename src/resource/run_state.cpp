/*
 * Keeps what the threads of one run share, and decides when its work stops. Workers poll through
 * should_stop or its wrappers, which check cancellation and the deadline, record the reason and
 * latch the run as expired. Reasons, limited files and counters gather under separate mutexes
 * until limit_report and build_coverage turn them into the final status. Thread-local slots tell
 * code deep in a call which run and source store apply; guards install them and must be destroyed
 * in reverse order on the same thread.
 */
#include "resource/run_state.h"

#include <algorithm>
#include <array>

#include "resource/env.h"
#include "util/stop_poll.h"

namespace quorvel {

namespace {

// Indexed by the value of LimitReason, so the order must match the enum: Deadline is 10 and finds
// "deadline". A new reason needs its text at the same position and a larger kLimitReasonCount.
constexpr std::array<std::string_view, kLimitReasonCount> kReasonTexts = {
    "file_too_large",
    "fragment_limit",
    "non_utf8_content",
    "total_byte_limit",
    "candidate_limit",
    "edge_contribution_limit",
    "edge_limit",
    "need_limit",
    "discovery_truncated",
    "diffusion_truncated",
    "deadline",
    "cancelled",
    "read_failed",
    "evidence_budget_exceeded",
    "selection_budget_exceeded",
    "sanitization_redaction",
};

// now + secs, or none when the sum does not fit the clock.
std::optional<Clock::time_point> instant_after(Clock::time_point now, uint64_t secs) {
  using Rep = Clock::duration::rep;
  // The comparison is made in whole seconds, before secs is converted to clock ticks, because
  // converting a huge count first could overflow the signed tick type. The room is rounded down,
  // so a count that passes always fits.
  const auto room = Clock::time_point::max() - now;
  const auto room_secs = std::chrono::duration_cast<std::chrono::seconds>(room).count();
  if (room_secs < 0 || secs > static_cast<uint64_t>(room_secs)) return std::nullopt;
  return now + std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(static_cast<Rep>(secs)));
}

// Reasons that affect coverage; the three file reasons count only when a
// reported file carries them.
bool is_coverage_reason(LimitReason r) {
  // EdgeLimit, NeedLimit and DiffusionTruncated take the default branch, so limit_report files
  // them under capped and they never make a run partial.
  switch (r) {
    case LimitReason::TotalByteLimit:
    case LimitReason::CandidateLimit:
    case LimitReason::EdgeContributionLimit:
    case LimitReason::DiscoveryTruncated:
    case LimitReason::Deadline:
    case LimitReason::Cancelled:
    case LimitReason::ReadFailed:
    case LimitReason::EvidenceBudgetExceeded:
    case LimitReason::SelectionBudgetExceeded:
    case LimitReason::SanitizationRedaction:
      return true;
    default:
      return false;
  }
}

bool is_file_reason(LimitReason r) {
  return r == LimitReason::FileTooLarge || r == LimitReason::FragmentLimit || r == LimitReason::NonUtf8Content;
}

// Files named per reason: each reason in the report names its first files,
// so that one with many files does not leave another without any.
constexpr size_t kMaxReportedFilesPerReason = 20;

}  // namespace

std::string_view limit_reason_text(LimitReason r) {
  auto i = static_cast<size_t>(r);
  // A value outside the enum reads as "read_failed" instead of indexing past the table.
  return i < kReasonTexts.size() ? kReasonTexts[i] : std::string_view("read_failed");
}

std::string limit_reason_string(LimitReason r) { return std::string(limit_reason_text(r)); }

// ---- RunBound ----

void RunBound::bind_run_once(const std::shared_ptr<RunState>& run) {
  std::lock_guard<std::mutex> lock(mutex_);
  // bound_ is kept apart from run_ because a weak pointer to a destroyed run looks like an unset
  // one: without the flag, a second run could take over the store. A null run does not use up the
  // one binding.
  if (bound_ || !run) return;
  run_ = run;
  bound_ = true;
}

std::shared_ptr<RunState> RunBound::bound_run() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Null before the first binding and again once that run is destroyed; otherwise the result keeps
  // the run alive while the caller holds it.
  return run_.lock();
}

// ---- RunState ----

RunState::RunState(const ResourceLimits& limits, uint64_t child_budget_secs) : limits_(limits) {
  const Clock::time_point now = Clock::now();
  // The largest value means no deadline at all, while 0 puts the deadline at now, so the first
  // poll finds it passed.
  if (limits.max_wall_secs != std::numeric_limits<uint64_t>::max())
    deadline_ = instant_after(now, limits.max_wall_secs);
  // The countdown exists only for a run with a deadline; without one the variable is not even
  // read.
  if (deadline_) {
    if (auto text = env_text("QUORVEL_TEST_DEADLINE_AFTER_POLLS"))
      if (auto n = parse_unsigned_decimal(*text)) test_countdown_.emplace(*n);
  }
  if (child_budget_secs != kNoBudget) child_deadline_ = instant_after(now, child_budget_secs);
  // The token comes from the constructing thread. The fallback flag keeps cancel_ non-null, which
  // should_stop relies on when it dereferences it unchecked.
  cancel_ = current_cancel_token();
  if (!cancel_) cancel_ = std::make_shared<CancelFlag>();
}

std::shared_ptr<RunState> RunState::create(const ResourceLimits& limits, uint64_t child_budget_secs) {
  return std::make_shared<RunState>(limits, child_budget_secs);
}

std::shared_ptr<RunState> RunState::from_env(uint64_t secs) {
  // secs serves as both budgets. The expired test switch zeroes only the wall limit, so the child
  // deadline still follows secs.
  return create(ResourceLimits::from_env(secs), secs);
}

bool RunState::should_stop() {
  // Once latched, the answer stays true and costs neither a countdown step nor a clock read.
  if (expired_.load(std::memory_order_relaxed)) return true;
  cancel_->count_test_ask();
  std::optional<LimitReason> reason;
  // Cancellation is looked at first, so a run both cancelled and past its deadline records
  // "cancelled", and such a poll takes no countdown step.
  if (cancel_->is_cancelled()) {
    reason = LimitReason::Cancelled;
  } else if (test_countdown_) {
    // Takes one step without going below zero, even with several threads polling. A failed
    // exchange reloads left; a successful one leaves it at the value before the step. From 2, two
    // polls see 2 and 1 and go on, and the third sees 0 and stops.
    uint64_t left = test_countdown_->load();
    while (left > 0 && !test_countdown_->compare_exchange_weak(left, left - 1)) {
    }
    if (left == 0) reason = LimitReason::Deadline;
  }
  // A countdown with steps left does not replace the real deadline, which is still checked here.
  if (!reason) {
    const std::optional<Clock::time_point> until = deadline();
    if (!until || Clock::now() < *until) return false;
    reason = LimitReason::Deadline;
  }
  note_limit(*reason);
  expired_.store(true, std::memory_order_relaxed);
  return true;
}

std::optional<Clock::time_point> RunState::deadline() const {
  // deadline_ is set only in the constructor, so it needs no lock; just the reserve changes during
  // the run, and it is atomic.
  if (!deadline_) return std::nullopt;
  const Clock::duration reserve(deadline_reserve_.load(std::memory_order_relaxed));
  // A reserve longer than the time since the clock's epoch leaves the epoch.
  if (deadline_->time_since_epoch() <= reserve) return Clock::time_point();
  return *deadline_ - reserve;
}

void RunState::set_deadline_reserve(Clock::duration reserve) {
  // A negative reserve becomes zero, since it would otherwise move the stop past the caller's
  // deadline.
  deadline_reserve_.store(std::max(reserve, Clock::duration::zero()).count(), std::memory_order_relaxed);
}

void RunState::reserve_finish_time(uint64_t items) {
  constexpr uint64_t kLongestTimeout = uint64_t{1} << 32;  // seconds
  const uint64_t secs = limits_.max_wall_secs;
  // Besides skipping such runs, this bound keeps the conversion below in range: 2^32 seconds are
  // about 4.3e18 ns, under the signed 64-bit limit of about 9.2e18. An earlier reserve stays in
  // place on this return.
  if (secs >= kLongestTimeout || !deadline_) return;
  const auto half = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::seconds(secs)) / 2;
  const auto per_items = kFinishPerItem * static_cast<int64_t>(std::min<uint64_t>(items, uint64_t{1} << 32));
  // For a million items the reserve is 16 s: a 60 s run keeps all of it, as half its time is 30 s,
  // while a 10 s run is held to 5 s.
  set_deadline_reserve(std::min(half, per_items));
}

bool run_stop_requested(RunState& run) {
  if (run.is_expired()) return true;
  run.cancel_flag()->count_test_ask();
  const auto deadline = run.deadline();
  // should_stop, which can take a countdown step, is called only after a cancellation or a passed
  // deadline is seen here; it then does the recording and latching.
  if (!run.is_cancelled() && !(deadline && Clock::now() >= *deadline)) return false;
  return run.should_stop();
}

void RunState::note_limit(LimitReason r) {
  std::lock_guard<std::mutex> lock(reasons_mutex_);
  // The set drops repeats and sorts by enum value, which gives the reports their ascending order.
  limit_reasons_.insert(r);
}

void RunState::note_limited_file(LimitReason r, std::string path) {
  note_limit(r);
  std::lock_guard<std::mutex> lock(files_mutex_);
  // Ordered by path, then reason: a path limited for two reasons has two entries, and the same
  // pair twice has one.
  limited_files_.emplace(std::move(path), r);
}

std::vector<LimitedFile> RunState::limited_files() const {
  std::lock_guard<std::mutex> lock(files_mutex_);
  return {limited_files_.begin(), limited_files_.end()};
}

std::vector<LimitReason> RunState::limit_reasons() const {
  std::lock_guard<std::mutex> lock(reasons_mutex_);
  return {limit_reasons_.begin(), limit_reasons_.end()};
}

bool RunState::has_reason(LimitReason r) const {
  std::lock_guard<std::mutex> lock(reasons_mutex_);
  return limit_reasons_.count(r) > 0;
}

void RunState::add_paths(const std::vector<std::string>& withheld) {
  std::lock_guard<std::mutex> lock(withheld_mutex_);
  withheld_files_.insert(withheld.begin(), withheld.end());
}

std::vector<std::string> RunState::withheld_files() const {
  std::lock_guard<std::mutex> lock(withheld_mutex_);
  return {withheld_files_.begin(), withheld_files_.end()};
}

// Source bytes and parsed files add up over calls, whereas the two setters below overwrite the
// earlier value.
void RunState::add_source_bytes(uint64_t n) {
  std::lock_guard<std::mutex> lock(counters_mutex_);
  counters_.source_bytes += n;
}

void RunState::add_parsed_files(uint64_t n) {
  std::lock_guard<std::mutex> lock(counters_mutex_);
  counters_.parsed_files += n;
}

void RunState::set_candidate_files(uint64_t n) {
  std::lock_guard<std::mutex> lock(counters_mutex_);
  counters_.candidate_files = n;
}

void RunState::set_final_edges(uint64_t n) {
  std::lock_guard<std::mutex> lock(counters_mutex_);
  counters_.final_edges = n;
}

CountersSnapshot RunState::counters_snapshot() const {
  RunCounters c;
  {
    std::lock_guard<std::mutex> lock(counters_mutex_);
    c = counters_;
  }
  // The four locked counters belong to one moment; edge contributions are read after the lock and
  // may already include later additions.
  return CountersSnapshot{c.source_bytes, c.parsed_files, c.candidate_files, edge_contributions_.load(),
                          c.final_edges};
}

// fetch_add returns the old total, so n is added again to include this call: 20 on top of 90
// returns 110.
uint64_t RunState::add_edge_contributions(uint64_t n) { return edge_contributions_.fetch_add(n) + n; }

void RunState::set_history_rev(std::string rev) {
  std::lock_guard<std::mutex> lock(history_mutex_);
  history_rev_ = std::move(rev);
}

std::optional<std::string> RunState::history_rev() const {
  std::lock_guard<std::mutex> lock(history_mutex_);
  return history_rev_;
}

std::shared_ptr<SourceStore> RunState::source_store() const {
  std::lock_guard<std::mutex> lock(store_mutex_);
  return source_store_;
}

void RunState::attach_source_store_impl(std::shared_ptr<SourceStore> store, std::shared_ptr<RunBound> bound) {
  // The store adopts the run before it becomes visible through the run; the
  // previous store is released after the mutex, since its teardown may be slow.
  if (bound) {
    // A run not owned by a shared_ptr locks to null here and the store stays unbound, which is why
    // runs are made through create().
    if (auto self = weak_from_this().lock()) bound->bind_run_once(self);
  }
  {
    std::lock_guard<std::mutex> lock(store_mutex_);
    // After the swap the parameter holds the previous store, so it is released only when the
    // parameter goes, past the locked block.
    source_store_.swap(store);
  }
}

LimitReport RunState::limit_report(const std::vector<LimitReason>& extra,
                                   const std::function<bool(const std::string&)>& path_pred) const {
  std::set<LimitReason> reasons;
  {
    std::lock_guard<std::mutex> lock(reasons_mutex_);
    reasons = limit_reasons_;
  }
  reasons.insert(extra.begin(), extra.end());

  // The recorded files are looked at where they lie, by pointer (a node of
  // the set never moves; later records only add nodes), in one pass: a
  // stopped run may have recorded very many, and the report keeps at most
  // 20 of them per reason and the non-UTF-8 ones. The predicate runs outside
  // the lock.
  std::vector<const LimitedFile*> recorded;
  {
    std::lock_guard<std::mutex> lock(files_mutex_);
    recorded.reserve(limited_files_.size());
    // These pointers are used after the lock is gone, so code that erased from limited_files_
    // during a report would leave them dangling.
    for (const LimitedFile& f : limited_files_) recorded.push_back(&f);
  }
  LimitReport report;
  std::array<bool, kLimitReasonCount> carried{};  // by an accepted file
  std::array<size_t, kLimitReasonCount> named{};   // files listed, by reason
  std::vector<const LimitedFile*> listed;          // accepted, in path order, at most 20 per reason below
  for (const LimitedFile* f : recorded) {
    // This stands before the predicate so that lossy files are listed even when their path is
    // rejected.
    if (f->second == LimitReason::NonUtf8Content) report.lossy_files.push_back(f->first);
    if (path_pred && !path_pred(f->first)) continue;
    // The remainder keeps a reason outside the enum within the two arrays.
    const size_t reason = static_cast<size_t>(f->second) % kLimitReasonCount;
    carried[reason] = true;
    // A file's reason is reported when it counts for the coverage: always
    // for a coverage reason, and for a file reason since this file carries it.
    const bool counts = is_coverage_reason(f->second) || is_file_reason(f->second);
    // A file recorded after the reasons were copied may carry one that is not in the copy; the
    // last test leaves it out, so each listed file has its reason in the report. With 30 oversized
    // files and one over the fragment limit, 20 and 1 are listed.
    if (counts && named[reason] < kMaxReportedFilesPerReason && reasons.count(f->second)) {
      ++named[reason];
      listed.push_back(f);
    }
  }
  for (LimitReason r : reasons) {
    // A file reason whose files were all rejected by path_pred, or that came through extra without
    // a file, goes to capped.
    const bool counts = is_coverage_reason(r) || (is_file_reason(r) && carried[static_cast<size_t>(r) % kLimitReasonCount]);
    (counts ? report.limit_reasons : report.capped).push_back(r);
  }
  report.limited_files.reserve(listed.size());
  for (const LimitedFile* f : listed) report.limited_files.push_back(*f);
  return report;
}

std::optional<Coverage> build_coverage(const RunState& run, const std::vector<LimitReason>& extra,
                                       const std::function<bool(const std::string&)>& path_pred) {
  LimitReport report = run.limit_report(extra, path_pred);
  if (report.limit_reasons.empty() && report.capped.empty()) return std::nullopt;
  Coverage c;
  const auto& reasons = report.limit_reasons;
  // A spent evidence budget outranks the other reasons. With only capped reasons the list is empty
  // and the status is "complete".
  if (std::find(reasons.begin(), reasons.end(), LimitReason::EvidenceBudgetExceeded) != reasons.end())
    c.status = "degraded";
  else
    c.status = reasons.empty() ? "complete" : "partial";
  // reasons refers to this vector, so the status has to be settled before the move.
  c.limit_reasons = std::move(report.limit_reasons);
  c.capped = std::move(report.capped);
  c.limited_files = std::move(report.limited_files);
  c.resources = run.counters_snapshot();
  c.lossy_files = std::move(report.lossy_files);
  return c;
}

// ---- Per-thread slots ----

// The run and the source-store override are held by the innermost guard
// that installed them: the slots only point at them (null: none installed),
// so that the thread owns nothing to destroy.
namespace {
thread_local uint64_t t_child_timeout_secs = 60;
thread_local const RunPtr* t_current_run = nullptr;
thread_local uint64_t t_reported_contributions = 0;
thread_local const std::shared_ptr<SourceStore>* t_source_store_override = nullptr;
}  // namespace

uint64_t thread_child_timeout_secs() { return t_child_timeout_secs; }
void set_thread_child_timeout_secs(uint64_t secs) { t_child_timeout_secs = secs; }

// Returns a copy, so the caller's run outlives the guard that installed it.
RunPtr current_run() { return t_current_run ? *t_current_run : nullptr; }

CurrentRunGuard::CurrentRunGuard(RunPtr run) : run_(std::move(run)), previous_(t_current_run) {
  // The slot points into this guard, so the guard must stay where it is until it is destroyed. Its
  // destructor restores the run but not the contribution count.
  t_current_run = &run_;
  t_reported_contributions = 0;
}

CurrentRunGuard::~CurrentRunGuard() { t_current_run = previous_; }

uint64_t thread_reported_contributions() { return t_reported_contributions; }
void add_thread_reported_contributions(uint64_t n) { t_reported_contributions += n; }
void reset_thread_reported_contributions() { t_reported_contributions = 0; }

std::shared_ptr<SourceStore> thread_source_store_override() {
  // Null stands for both no override and an override to no store;
  // thread_source_store_override_set() tells them apart.
  return t_source_store_override ? *t_source_store_override : nullptr;
}
bool thread_source_store_override_set() { return t_source_store_override != nullptr; }

SourceStoreOverrideGuard::SourceStoreOverrideGuard(std::shared_ptr<SourceStore> store)
    : store_(std::move(store)), previous_(t_source_store_override) {
  // The address is non-null even when store_ is null, and that marks "no store" as a set override.
  t_source_store_override = &store_;
}

SourceStoreOverrideGuard::~SourceStoreOverrideGuard() { t_source_store_override = previous_; }

ThreadRunContext ThreadRunContext::capture() {
  return ThreadRunContext{current_run(), t_child_timeout_secs, thread_source_store_override_set(),
                          thread_source_store_override()};
}

ThreadRunContextGuard::ThreadRunContextGuard(const ThreadRunContext& context)
    : context_(context),
      previous_run_(t_current_run),
      previous_timeout_(t_child_timeout_secs),
      previous_store_(t_source_store_override) {
  // The slots point into the guard's own copy, so the caller's context may go away first. Unlike
  // CurrentRunGuard, this leaves the reported-contribution count alone.
  t_current_run = &context_.run;
  t_child_timeout_secs = context_.child_timeout_secs;
  // A context without an override clears the slot, hiding one the worker thread already had.
  t_source_store_override = context_.store_override_set ? &context_.store_override : nullptr;
}

ThreadRunContextGuard::~ThreadRunContextGuard() {
  t_current_run = previous_run_;
  t_child_timeout_secs = previous_timeout_;
  t_source_store_override = previous_store_;
}

bool run_should_stop_at(uint64_t step, uint64_t period, uint64_t contributions) {
  // Contributions passed on a step that is not due, or without a run, are not added to the
  // counter.
  if (!step_due(step, period)) return false;
  RunState* run = t_current_run ? t_current_run->get() : nullptr;
  if (!run) return false;
  if (run->should_stop()) return true;
  // Reaching the limit exactly is allowed: with a limit of 100, a total of 100 goes on and 101
  // stops. As the run is not latched, a later call with 0 contributions can return false again.
  if (contributions != 0 && run->add_edge_contributions(contributions) > run->limits().max_edge_contributions) {
    run->note_limit(LimitReason::EdgeContributionLimit);
    return true;
  }
  return false;
}

}  // namespace quorvel
