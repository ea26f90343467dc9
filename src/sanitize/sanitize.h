#pragma once
// The two disclosure guards in front of every path, code fragment and diff
// text the engine hands out: the secret-path policy (credential stores are
// withheld by their file name) and the text sanitizer (credential shapes are
// replaced by "[REDACTED:<kind>]").
#include <cstdint>
#include <optional>
#include <string>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel {

// What one or more redactions replaced.
struct RedactionReport {
  std::vector<std::string> categories;  // kind names, each once, first-found order
  uint64_t count = 0;                   // total replacements

  bool operator==(const RedactionReport&) const = default;
};

// True when the last component of `path` names a credential store (a private
// key, a key store, a credential file). Directories play no part.
bool is_secret_rel_path(std::string_view path);

// Replaces every credential shape in `text`; always returns a new text.
std::pair<std::string, RedactionReport> redact_secrets(std::string_view text);

// Redacts `text` in place; leaves it untouched (no copy) when nothing matches.
RedactionReport redact_secrets_if_any(std::string& text);

// The boundaries of the private-key blocks of the first rule ("private_key"),
// which replaces from a block's first line through the nearest closing line
// of the same form that follows it, or to the end of the text. Every
// boundary lies within one line.
struct KeyBlockBoundary {
  size_t begin = 0;  // [begin, end) offsets of the opening text
  size_t end = 0;
  size_t form = 0;   // which block form opened: its closing line is looked up by it
};
// The first opening boundary at or after `from`.
std::optional<KeyBlockBoundary> find_private_key_begin(std::string_view text, size_t from);
// The first closing boundary of `form` at or after `from`, as [begin, end).
std::optional<std::pair<size_t, size_t>> find_private_key_end(std::string_view text, size_t from, size_t form);
// Texts of which every boundary line holds one: a cheap filter for scanners
// that see a text piece by piece.
std::span<const std::string_view> private_key_boundary_marks();

// Adds `report` into a running `total` (counts summed, categories united in
// first-seen order).
void merge_redactions(RedactionReport& total, const RedactionReport& report);

}  // namespace quorvel
