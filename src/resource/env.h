#pragma once
// Lenient readers of QUORVEL_ environment variables: unset, non-UTF-8,
// malformed or out-of-range values fall back to the default; nothing fails.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

// The raw value when set and valid UTF-8.
std::optional<std::string> env_text(const char* name);
// Optional single '+' then digits, fitting 64 bits.
std::optional<uint64_t> parse_unsigned_decimal(std::string_view text);

// The whole text as a decimal floating-point number: optional sign, digits
// with an optional fraction and exponent, or the words inf, infinity and nan
// (any case); no blanks. Non-finite results are returned as such.
std::optional<double> parse_float_text(std::string_view text);

// Finite and not below zero (-0 included), else the default.
double env_f64(const char* name, double def);
double env_unit_fraction(const char* name, double def);  // clamped to [0, 1]
double env_open_fraction(const char* name, double def);  // clamped to [0.0001, 0.9999]
uint64_t env_usize(const char* name, uint64_t def);       // 0 allowed
uint64_t env_usize_nonzero(const char* name, uint64_t def);  // 0 means unset
std::string env_string(const char* name, std::string_view def);

}  // namespace quorvel
