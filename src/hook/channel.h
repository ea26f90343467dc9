#pragma once
// A channel that carries one message from a detached worker thread to the
// thread that waits for it. Receiving takes a deadline and tells a sender
// that was dropped without sending (a worker that failed) from one that has
// not sent yet. A message sent after the receiver gave up is dropped.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

namespace quorvel::hook {

enum class ReceiveFailure { Timeout, Disconnected };

template <class T>
class OneShot {
  struct State {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<T> value;
    bool sender_gone = false;
    bool receiver_gone = false;
  };

 public:
  class Sender {
   public:
    explicit Sender(std::shared_ptr<State> s) : state_(std::move(s)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&&) noexcept = default;
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    ~Sender() { close(); }

    // Whether the receiving side still waits for the message: a worker may
    // stop work whose result nobody reads.
    bool wanted() const {
      if (!state_) return false;
      std::lock_guard<std::mutex> lock(state_->mutex);
      return !state_->receiver_gone;
    }

    // Never blocks; a second send is ignored.
    void send(T value) {
      if (!state_) return;
      {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (!state_->value) state_->value = std::move(value);
      }
      close();
    }

   private:
    void close() {
      if (!state_) return;
      {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->sender_gone = true;
      }
      state_->ready.notify_all();
      state_.reset();
    }
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<State> s) : state_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) = delete;
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() {
      if (!state_) return;
      std::lock_guard<std::mutex> lock(state_->mutex);
      state_->receiver_gone = true;
    }
    // Waits until the message arrives, the sender is dropped, or `deadline`
    // passes (none: no deadline).
    std::variant<T, ReceiveFailure> receive(std::optional<std::chrono::steady_clock::time_point> deadline) {
      std::unique_lock<std::mutex> lock(state_->mutex);
      auto done = [&] { return state_->value.has_value() || state_->sender_gone; };
      if (deadline) {
        state_->ready.wait_until(lock, *deadline, done);
      } else {
        state_->ready.wait(lock, done);
      }
      if (state_->value) return std::move(*state_->value);
      return state_->sender_gone ? ReceiveFailure::Disconnected : ReceiveFailure::Timeout;
    }

    // The same, but `stop` is asked every `step` while nothing has arrived:
    // once it says yes the wait ends as a timeout, so that a waiting side
    // whose own caller withdrew stops within a step.
    template <class Stop>
    std::variant<T, ReceiveFailure> receive(std::optional<std::chrono::steady_clock::time_point> deadline, Stop stop,
                                            std::chrono::milliseconds step = std::chrono::milliseconds(50)) {
      std::unique_lock<std::mutex> lock(state_->mutex);
      auto done = [&] { return state_->value.has_value() || state_->sender_gone; };
      while (!done()) {
        if (stop()) return ReceiveFailure::Timeout;
        const auto now = std::chrono::steady_clock::now();
        if (deadline && now >= *deadline) break;
        auto until = now + step;
        if (deadline && *deadline < until) until = *deadline;
        state_->ready.wait_until(lock, until, done);
      }
      if (state_->value) return std::move(*state_->value);
      return state_->sender_gone ? ReceiveFailure::Disconnected : ReceiveFailure::Timeout;
    }

   private:
    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> make() {
    auto state = std::make_shared<State>();
    return {Sender(state), Receiver(state)};
  }
};

}  // namespace quorvel::hook
