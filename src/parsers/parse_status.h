#pragma once
// The parse status words a file carries when its parse falls short, and
// their messages.
#include <cstdint>
#include <optional>
#include <string_view>

namespace quorvel {

enum class ParseStatus : uint8_t {
  NoGrammar,     // "no_grammar"
  ParseTimeout,  // "parse_timeout"
  ParsePartial,  // "parse_partial"
  ParseFailed,   // "parse_failed"
  Unreadable,    // "unreadable"
  TooLarge,      // "too_large"
};

// The message of a status word; any unknown word maps to "parse failed".
std::string_view parse_status_message(std::string_view word);
std::string_view parse_status_message(ParseStatus status);

}  // namespace quorvel
