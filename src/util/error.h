#pragma once
// Errors as values: an error carries a chain of context messages (outermost
// last) and, optionally, a typed payload that the Python boundary recognises
// by its exact type (git failures, symbol-query failures).
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace quorvel {

struct ErrorPayload {
  virtual ~ErrorPayload() = default;
  virtual std::string display() const = 0;
};

class Error {
 public:
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }

  template <class P>
  static Error from(P payload) {
    Error e(payload.display());
    e.payload_ = std::make_shared<const P>(std::move(payload));
    return e;
  }

  // Adds an outer context message; the top-level message becomes `outer`.
  Error with_context(std::string outer) const& {
    Error e = *this;
    e.chain_.push_back(std::move(outer));
    return e;
  }
  Error with_context(std::string outer) && {
    chain_.push_back(std::move(outer));
    return std::move(*this);
  }

  const std::string& message() const { return chain_.back(); }
  // "outer: ...: inner"
  std::string chain_text() const;
  const std::vector<std::string>& chain() const { return chain_; }

  template <class P>
  const P* payload_as() const {
    return dynamic_cast<const P*>(payload_.get());
  }

 private:
  std::vector<std::string> chain_;  // innermost first
  std::shared_ptr<const ErrorPayload> payload_;
};

// A minimal expected-like result type.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::make_shared<Error>(std::move(error))) {}
  bool ok() const { return !error_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *error_; }

 private:
  std::shared_ptr<Error> error_;
};

inline Result<void> ok_result() { return Result<void>(); }

}  // namespace quorvel
