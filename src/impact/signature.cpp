/*
 * Judges whether a change to a definition leaves its existing callers valid, using only the text
 * of the definition and of the hunks. Each hunk is tested alone, and one failure rejects the whole
 * change. A hunk that removes lines has its old and new parameter lists split and compared; a hunk
 * that only inserts is judged by where it lands and by the form of each new line. Both ways share
 * the rule that a default such as `...` still demands a value.
 */
#include "impact/signature.h"

#include <algorithm>

#include "git/git_text.h"
#include "impact/call_binding.h"
#include "impact/line_rules.h"
#include "impact/signature_internal.h"
#include "parsers/line_list.h"
#include "util/text.h"

namespace quorvel {
namespace {

// Angle brackets count too, so the comma in `Map<String, Integer> m` does not split a parameter.
int depth_change(char c) {
  switch (c) {
    case '(': case '[': case '<': case '{': return 1;
    case ')': case ']': case '>': case '}': return -1;
    default: return 0;
  }
}

template <class Lines>
std::string join(const Lines& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

// Accepts what a caller may leave out: `retries=3`, `retries?: number`, `*args` or `...rest`.
// `retries=...` is refused, because the caller still has to supply it.
bool accepted_new_parameter(std::string_view p) {
  if (p.empty()) return false;
  if (p.find('=') != std::string_view::npos && p.find("=>") == std::string_view::npos && !is_required_marker_default(p))
    return true;
  if (p.find("?:") != std::string_view::npos) return true;
  return p.substr(0, 1) == "*" || p.substr(0, 3) == "...";
}

// Number of lines before the first code line.
size_t skipped_lines(std::string_view text) {
  std::string_view code = first_code_line(text);
  if (code.empty()) return 0;
  // Relies on first_code_line returning a view that reaches the end of the text, so the difference
  // in size is the skipped prefix.
  std::string_view before = text.substr(0, text.size() - code.size());
  return static_cast<size_t>(std::count(before.begin(), before.end(), '\n'));
}

bool hunk_keeps_callers(const Fragment& def, const ImpactHunk& h) {
  const std::string header = signature_lines(*def.content);
  const uint32_t header_lines = static_cast<uint32_t>(std::count(header.begin(), header.end(), '\n') + 1);
  // The header begins after the definition's decorator lines.
  const uint32_t header_end = def.start_line() + static_cast<uint32_t>(skipped_lines(*def.content)) + header_lines;
  auto [span_start, span_end] = h.span();
  if (!h.removed.empty()) {
    // Replaced lines must lie wholly between the definition's start and the end of its header; a
    // replaced body line may change behaviour and is refused.
    if (h.new_start < def.start_line() || span_end >= header_end) return false;
    auto old_sig = split_signature_parameters(join(h.removed.lines()));
    auto new_sig = split_signature_parameters(join(h.added.lines()));
    // The hunk itself must hold the complete parenthesised list on both sides. A different name or
    // return type shows up in head or tail and fails here.
    if (!old_sig || !new_sig || old_sig->head != new_sig->head || old_sig->tail != new_sig->tail) return false;
    if (new_sig->parameters.size() <= old_sig->parameters.size()) return false;
    // Old parameters must stay an unchanged prefix, so positional arguments keep their meaning:
    // `(a, b)` to `(a, b, c=1)` passes, `(a, c=1, b)` does not.
    if (!std::equal(old_sig->parameters.begin(), old_sig->parameters.end(), new_sig->parameters.begin())) return false;
    return std::all_of(new_sig->parameters.begin() + static_cast<std::ptrdiff_t>(old_sig->parameters.size()),
                       new_sig->parameters.end(), accepted_new_parameter);
  }
  const std::vector<std::string_view> content = split_lines(*def.content);
  std::optional<std::string_view> after;
  const size_t from = span_end >= def.start_line() ? span_end - def.start_line() + 1 : 0;
  for (size_t i = from; i < content.size(); ++i)
    if (!is_blank(content[i])) {
      after = content[i];
      break;
    }
  const bool member_follows = after && member_regex().is_match(*after);
  // In a type, the insertion must be followed by another member or by nothing but blank lines. In
  // other kinds it must end inside the header, with no member line after it.
  if (is_type_kind(def.kind)) {
    if (after && !member_follows) return false;
  } else if (span_end >= header_end || member_follows) {
    return false;
  }
  return std::all_of(h.added.begin(), h.added.end(), [](std::string_view line) {
    if (is_blank(line)) return true;
    // Names that start with two underscores are refused even when they have a value.
    return trim_leading_whitespace(line).substr(0, 2) != "__" && defaulted_line_regex().is_match(line) &&
           line.find("=>") == std::string::npos && !is_required_marker_default(line);
  });
}

}  // namespace

std::string collapse_whitespace(std::string_view text) {
  std::string out;
  for (std::string_view word : split_whitespace(text)) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

std::string signature_lines(std::string_view text) {
  std::vector<std::string> kept;
  for (std::string_view line : split_lines(first_code_line(text))) {
    // The arrow is tested before the brace, so `const f = ({ a }) => {` is kept up to its arrow
    // and not cut at the destructuring brace.
    if (size_t arrow = line.find("=>"); arrow != std::string_view::npos) {
      kept.emplace_back(line.substr(0, arrow + 2));
      break;
    }
    if (size_t brace = line.find('{'); brace != std::string_view::npos) {
      kept.emplace_back(line.substr(0, brace + 1));
      break;
    }
    kept.emplace_back(line);
    std::string_view end = trim_trailing_whitespace(line);
    if (!end.empty() && (end.back() == ':' || end.back() == ';')) break;
    if (kept.size() == 12) break;
  }
  return join(kept);
}

std::optional<SplitSignature> split_signature_parameters(std::string_view text) {
  const size_t open = text.find('(');
  if (open == std::string_view::npos) return std::nullopt;
  int depth = 0;
  size_t close = std::string_view::npos;
  for (size_t i = open; i < text.size(); ++i) {
    // Only a `)` at depth 1 matches the first `(`: `f(a, g(b, c)) -> int` gives head `f`,
    // parameters `a` and `g(b, c)`, and tail `) -> int`.
    if (text[i] == ')' && depth == 1) {
      close = i;
      break;
    }
    depth += depth_change(text[i]);
  }
  if (close == std::string_view::npos) return std::nullopt;
  SplitSignature sig;
  sig.head = collapse_whitespace(text.substr(0, open));
  sig.tail = collapse_whitespace(text.substr(close));
  std::string_view inner = text.substr(open + 1, close - open - 1);
  depth = 0;
  size_t piece_start = 0;
  // Runs one step past the end so that the last piece, which has no comma after it, is stored too.
  for (size_t i = 0; i <= inner.size(); ++i) {
    if (i == inner.size() || (inner[i] == ',' && depth == 0)) {
      std::string piece = collapse_whitespace(inner.substr(piece_start, i - piece_start));
      // Dropping empty pieces makes `(a, b,)` equal to `(a, b)`, and `()` has no parameters.
      if (!piece.empty()) sig.parameters.push_back(std::move(piece));
      piece_start = i + 1;
      continue;
    }
    depth += depth_change(inner[i]);
  }
  return sig;
}

bool is_required_marker_default(std::string_view text) {
  const size_t eq = text.find('=');
  if (eq == std::string_view::npos) return false;
  std::string_view value = trim_whitespace(text.substr(eq + 1));
  while (!value.empty() && value.back() == ',') value.remove_suffix(1);
  value = trim_whitespace(value);
  // Field is matched by prefix because more arguments may follow: `x: int = Field(..., gt=0),` is
  // still required.
  return value == "..." || (value.size() >= 9 && value.substr(0, 9) == "Field(...") ||
         (value.size() >= 10 && value.substr(0, 10) == "Field( ...");
}

bool is_compatible_change(const Fragment& definition, const std::vector<const ImpactHunk*>& hunks) {
  // all_of is true for an empty list, which would report a definition without hunks as compatible.
  if (hunks.empty()) return false;
  return std::all_of(hunks.begin(), hunks.end(), [&](const ImpactHunk* h) { return hunk_keeps_callers(definition, *h); });
}

}  // namespace quorvel
