#pragma once
// Work of the impact analysis that waits on git children (a history count, a
// search) and whose inputs are known before its answer is needed: started on
// the worker pool as soon as it can be, taken by the calling thread when it
// needs the answer. Work not started when it is taken runs on the taking
// thread, so nothing waits for a worker that never comes (a pool of one
// thread, workers busy elsewhere).
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include <tbb/task_group.h>

#include "resource/run_state.h"

namespace quorvel {

template <class T>
class EarlyWork {
 public:
  explicit EarlyWork(std::function<T()> work) : work_(std::move(work)) {}
  EarlyWork(const EarlyWork&) = delete;
  EarlyWork& operator=(const EarlyWork&) = delete;

  // Runs the work unless it has been started, taken or dropped.
  void run() {
    int pending = kPending;
    if (!state_.compare_exchange_strong(pending, kRunning)) return;
    try {
      value_.emplace(work_());
    } catch (...) {
      error_ = std::current_exception();
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      state_ = kDone;
    }
    done_.notify_all();
  }

  // The answer: run here when no worker has started it, else waited for.
  // Rethrows what the work threw.
  T take() {
    run();
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [&] { return state_.load() == kDone; });
    if (error_) std::rethrow_exception(error_);
    return std::move(*value_);
  }

  // A work that will not be taken is not started any more.
  void drop() {
    int pending = kPending;
    if (state_.compare_exchange_strong(pending, kDone)) done_.notify_all();
  }

 private:
  static constexpr int kPending = 0, kRunning = 1, kDone = 2;
  std::function<T()> work_;
  std::atomic<int> state_{kPending};
  std::mutex mutex_;
  std::condition_variable done_;
  std::optional<T> value_;
  std::exception_ptr error_;
};

// The early works of one call: each is started on the worker pool with the
// calling thread's run slots (current run, child timeout, source store), so
// that its children obey the run's deadline and cancel token. Leaving the
// scope drops the works not started and waits for those running.
template <class T>
class EarlyWorks {
 public:
  EarlyWorks() : context_(ThreadRunContext::capture()) {}
  EarlyWorks(const EarlyWorks&) = delete;
  EarlyWorks& operator=(const EarlyWorks&) = delete;
  ~EarlyWorks() {
    for (EarlyWork<T>& w : works_) w.drop();
    try {
      group_.wait();
    } catch (...) {
      // What a work threw goes to its taker; a work never taken is dropped.
    }
  }

  // Adds a work and starts it on the pool; the reference stays valid.
  EarlyWork<T>& start(std::function<T()> work) {
    EarlyWork<T>& w = works_.emplace_back(std::move(work));
    group_.run([this, &w] {
      ThreadRunContextGuard installed(context_);
      w.run();
    });
    return w;
  }

 private:
  ThreadRunContext context_;
  std::deque<EarlyWork<T>> works_;
  tbb::task_group group_;
};

}  // namespace quorvel
