#pragma once
// The single error type of the repository layer. Its display texts are part of
// the engine's external interface (they become the Python GitError message).
#include <cstdint>
#include <string>
#include <string_view>

#include "resource/run_state.h"
#include "util/error.h"

namespace quorvel {

class GitError : public ErrorPayload {
 public:
  enum class Kind : uint8_t {
    CommandFailed,
    NotARepo,
    InvalidRange,
    InvalidDuration,
    InvalidPath,
    Io,
    Timeout,
    Cancelled,
    Protocol,
    MissingObject,
    BlobTooLarge,
  };

  static GitError command_failed(std::string message) { return GitError(Kind::CommandFailed, std::move(message)); }
  // The path is displayed with invalid UTF-8 replaced by U+FFFD.
  static GitError not_a_repo(std::string_view path);
  static GitError invalid_range(std::string text) { return GitError(Kind::InvalidRange, std::move(text)); }
  static GitError invalid_duration(std::string text) { return GitError(Kind::InvalidDuration, std::move(text)); }
  static GitError invalid_path(std::string text) { return GitError(Kind::InvalidPath, std::move(text)); }
  static GitError io(std::string io_error_text) { return GitError(Kind::Io, std::move(io_error_text)); }
  // A call of the system that failed with `err` (an errno value).
  static GitError os(int err);
  static GitError timeout(uint64_t secs) {
    GitError e(Kind::Timeout, {});
    e.size_ = secs;
    return e;
  }
  static GitError cancelled() { return GitError(Kind::Cancelled, {}); }
  static GitError protocol(std::string text) { return GitError(Kind::Protocol, std::move(text)); }
  static GitError missing_object(std::string spec) { return GitError(Kind::MissingObject, std::move(spec)); }
  static GitError blob_too_large(uint64_t size, std::string spec) {
    GitError e(Kind::BlobTooLarge, std::move(spec));
    e.size_ = size;
    return e;
  }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  uint64_t number() const { return size_; }  // Timeout seconds or BlobTooLarge size
  // Whether the system had no memory for the work (a child process, a pipe).
  bool out_of_memory() const { return out_of_memory_; }

  std::string display() const override;
  std::string debug() const;  // the developer form

  // Wraps this error as an engine Error value.
  Error to_error() const { return Error::from(*this); }

 private:
  GitError(Kind k, std::string text) : kind_(k), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
  uint64_t size_ = 0;
  bool out_of_memory_ = false;
};

template <class T>
Result<T> git_fail(GitError e) {
  return Result<T>(e.to_error());
}

// The limit that a failed listing or history read records on its run:
// deadline for a timeout or a cancellation, file_too_large for a blob over the
// cap, read_failed for every other failure.
LimitReason listing_failure_reason(const Error& e);

// A timeout or a cancellation: the call itself is over, not only the read
// that failed with it.
bool ends_the_call(const Error& e);

}  // namespace quorvel
