#pragma once
// JSON models keep insertion order. Every document is written through one
// writer and one float formatter, so numbers look the same everywhere:
// the shortest decimal that reads back to the same f64, with ".0" on integral
// values, exponent form outside 1e-5..1e16, and null for non-finite values.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/error.h"
#include "util/json_fwd.h"

namespace quorvel {

std::string format_f64(double v);

// Appends `s` as a JSON string literal (quotes included). Invalid UTF-8 is
// written lossily.
void append_json_string(std::string& out, std::string_view s);
// Compact JSON text (no blanks or line breaks).
std::string dump_json(const Json& value);
void append_json(std::string& out, const Json& value);
// Indented JSON text (two spaces), for human-facing output.
std::string dump_json_pretty(const Json& value);

// Nesting of arrays and objects that parse_json accepts: far beyond any real
// document, and shallow enough that code walking a parsed value recursively
// (copying, comparing, writing it) stays small on any thread's stack.
inline constexpr size_t kJsonMaxDepth = 512;

// Told of a member whose key repeats an earlier one of the same object (the
// later value replaces the earlier one in its place). `depth` counts the
// arrays and objects open around the member, its own object included.
using JsonRepeatedKey = std::function<void(size_t depth, const std::string& key)>;

// The one reader of JSON text from outside (payloads, transcripts, files of a
// repository): exactly one value with white space around it. Malformed text,
// and nesting deeper than `max_depth` (a scalar is depth 0, `[]` depth 1), are
// errors. Neither the check nor the building recurses, and no nested value is
// copied on the way, so hostile nesting cannot exhaust the stack.
Result<Json> parse_json(std::string_view text, size_t max_depth = kJsonMaxDepth,
                        const JsonRepeatedKey& on_repeated_key = {});

// Plain decimal notation, never an exponent, in the shortest form that reads
// back to the same value: 1.0 gives "1", -0.5 "-0.5", NaN "NaN", infinities
// "inf" and "-inf". For messages that quote a number.
std::string format_plain_decimal(double v);

// A JSON number, or null when `v` is not finite.
Json json_f64(double v);
// round(v * 10^k) / 10^k with halves rounded away from zero: the rounding of
// every figure a document shows with a fixed number of decimals.
double round_decimals(double v, int k);

}  // namespace quorvel
