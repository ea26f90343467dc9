#pragma once
// The error of a symbol query on the impact road: a query that cannot be read
// (malformed) or a symbol that names nothing in the change. The Python boundary
// recognises it by type and raises ValueError or LookupError with the message.
#include <string>
#include <utility>

#include "util/error.h"

namespace quorvel {

class SymbolQueryError : public ErrorPayload {
 public:
  static SymbolQueryError malformed(std::string message) { return SymbolQueryError(std::move(message), true); }
  static SymbolQueryError not_found(std::string message) { return SymbolQueryError(std::move(message), false); }

  const std::string& message() const { return message_; }
  bool is_malformed() const { return malformed_; }
  std::string display() const override { return message_; }

  Error to_error() const { return Error::from(*this); }

 private:
  SymbolQueryError(std::string message, bool malformed) : message_(std::move(message)), malformed_(malformed) {}
  std::string message_;
  bool malformed_;
};

}  // namespace quorvel
