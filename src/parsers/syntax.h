#pragma once
// Syntax services over one file: whether it parses (and where the first
// errors are), the outline of its named declarations, and its text with
// comments and string literals blanked. The language comes from the path
// alone; parses use the calling thread's parsers and the per-parse limit.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "parsers/parse_caches.h"
#include "types/shared_str.h"

namespace quorvel {

// One named declaration of an outline.
struct OutlineEntry {
  std::optional<size_t> parent;  // index of the enclosing entry; none at top level
  std::string name;
  std::string signature;  // the first line from the anchor's start, without the line end
  uint32_t start_line = 0;  // the anchor's first line (decorators, export keyword)
  uint32_t end_line = 0;    // the declaration's last line

  bool operator==(const OutlineEntry&) const = default;
};

// The parse outcome of `content`, from the outcome cache when this content was
// parsed before. None without a language row or grammar, or when the calling
// thread's run stopped the parse (its record says why).
std::optional<ParseOutcome> parse_error_rows(std::string_view path, std::string_view content);

// The declarations of the file in discovery order; nothing inside a function
// or method body is listed. None without a row, grammar or tree.
std::optional<std::vector<OutlineEntry>> outline_symbols(std::string_view path, std::string_view content);

// `text` with every comment and string literal (interpolated code excepted)
// replaced by spaces, newlines kept: same length, same lines, same
// indentation. Indented excerpts are dedented for the parse and re-indented.
// None without a row, grammar or tree, or when the result is not UTF-8.
std::optional<SharedStr> code_only_text(std::string_view path, std::string_view text);

// The kinds whose code stays inside a blanked literal.
bool is_interpolation_kind(std::string_view kind);

}  // namespace quorvel
