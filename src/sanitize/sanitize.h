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

// The same for a text cut short at its end (git cuts the function context of
// a hunk header so): a credential shape whose key characters run into the
// cut is replaced from its vendor prefix on, though the text shows fewer of
// them than the shape needs (at least one). Elsewhere in the text a shape
// needs all of them, as for redact_secrets_if_any.
RedactionReport redact_secrets_of_cut_text(std::string& text);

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
// Whether `text` holds one of those marks.
bool may_hold_private_key_boundary(std::string_view text);

// Follows the private-key blocks of a text line by line, finding them as
// redact_secrets finds them in the whole text: a block covers the lines from
// the one that opens it through the one that closes it (or through the last
// line, when none closes it).
class KeyBlockLines {
 public:
  // Reads the next line (without its line break); true when it lies in a
  // block.
  bool read(std::string_view line);
  // Passes over the next `lines` lines unread: lines that hold no boundary,
  // or one too long to hold, through which an open block runs on; true when
  // a block is open.
  bool skip(uint64_t lines = 1);
  bool in_block() const { return in_block_; }
  // The blocks, as 1-based inclusive line ranges in text order, disjoint.
  std::vector<std::pair<uint64_t, uint64_t>> finish();

 private:
  std::vector<std::pair<uint64_t, uint64_t>> blocks_;
  bool in_block_ = false;
  uint64_t line_no_ = 1;
  uint64_t start_ = 0;
  size_t form_ = 0;  // the form of the open block
};

// The private-key blocks of a whole text whose lines end in "\n".
std::vector<std::pair<uint64_t, uint64_t>> private_key_block_lines(std::string_view text);
// The same for a piece of a text read without the rest, failing closed:
// when a closing line stands in it before any opening line, a block that
// opened before the piece runs through that line (given as {0, line}).
std::vector<std::pair<uint64_t, uint64_t>> private_key_block_lines_of_piece(std::string_view piece);

// Whether a piece of a text may show body lines of a private-key block
// whose boundary lines lie outside it: a line that is, short of blanks,
// quotes and the punctuation of a string literal around it, a run of at
// least 16 base64 characters with a digit, "+" or "/" among them. Only such
// a piece needs the whole text to be judged.
bool may_show_private_key_body(std::string_view piece);

// `piece`, the lines from `first_line` (1-based) on of a text whose blocks
// are `blocks`, with "[REDACTED:private_key]" in place of each line that
// lies in a block the piece does not hold whole (one it holds whole is found
// in the piece itself by redact_secrets), and the number of lines replaced;
// none when no line is.
std::optional<std::pair<std::string, uint64_t>> redact_key_block_lines(
    std::string_view piece, uint64_t first_line, std::span<const std::pair<uint64_t, uint64_t>> blocks);

// Adds `report` into a running `total` (counts summed, categories united in
// first-seen order).
void merge_redactions(RedactionReport& total, const RedactionReport& report);

}  // namespace quorvel
