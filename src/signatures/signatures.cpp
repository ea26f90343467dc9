#include "signatures/signatures.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "fragmentation/generated.h"
#include "resource/settings.h"
#include "util/text.h"

namespace quorvel {
namespace {

std::optional<FragmentKind> signature_kind(FragmentKind kind) {
  switch (kind) {
    case FragmentKind::Function:
    case FragmentKind::Variable:
      return FragmentKind::FunctionSignature;
    case FragmentKind::Class:
      return FragmentKind::ClassSignature;
    case FragmentKind::Struct:
      return FragmentKind::StructSignature;
    case FragmentKind::Interface:
      return FragmentKind::InterfaceSignature;
    case FragmentKind::Enum:
      return FragmentKind::EnumSignature;
    default:
      return std::nullopt;
  }
}

// Bracket counts of one line outside string literals.
struct BracketCounts {
  int64_t open_paren = 0;
  int64_t close_paren = 0;
  int64_t open_brace = 0;
  int64_t close_brace = 0;
};

// Strings are delimited by double quotes, backticks and (except in Rust,
// where the apostrophe marks lifetimes) apostrophes; a backslash inside one
// escapes the next character. Every line starts outside a string.
BracketCounts count_brackets(std::string_view line, bool apostrophe_quotes) {
  BracketCounts counts;
  char quote = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quote) {
      if (c == '\\') {
        ++i;
      } else if (c == quote) {
        quote = 0;
      }
      continue;
    }
    switch (c) {
      case '"':
      case '`':
        quote = c;
        break;
      case '\'':
        if (apostrophe_quotes) quote = c;
        break;
      case '(':
        ++counts.open_paren;
        break;
      case ')':
        ++counts.close_paren;
        break;
      case '{':
        ++counts.open_brace;
        break;
      case '}':
        ++counts.close_brace;
        break;
      default:
        break;
    }
  }
  return counts;
}

// The number of head lines of a definition's lines.
size_t head_line_count(const std::vector<std::string_view>& lines, bool apostrophe_quotes) {
  // Decorators, annotations and attributes, with their continued arguments.
  size_t i = 0;
  int64_t depth = 0;
  for (; i < lines.size(); ++i) {
    const std::string_view rest = trim_leading_whitespace(lines[i]);
    const bool prefix = rest.starts_with('@') || depth > 0 || rest.starts_with("#[");
    if (!prefix) break;
    const BracketCounts c = count_brackets(lines[i], apostrophe_quotes);
    depth += c.open_paren - c.close_paren;
  }
  if (i == lines.size()) i = 0;

  // The head: up to the line that closes the parameter list or opens the body.
  depth = 0;
  bool had_paren = false;
  std::optional<size_t> k;
  for (size_t j = i; j < lines.size(); ++j) {
    const BracketCounts c = count_brackets(lines[j], apostrophe_quotes);
    depth += c.open_paren - c.close_paren;
    const bool stop = c.open_paren > 0 ? depth <= 0 : depth <= 0 && (c.open_brace > c.close_brace || had_paren);
    if (c.open_paren > 0) had_paren = true;
    if (stop) {
      k = j - i + 1;
      break;
    }
  }
  const size_t head = k ? *k : std::min<size_t>(lines.size() - i, 2);
  return std::clamp<size_t>(i + head, 1, lines.size());
}

}  // namespace

std::vector<Fragment> add_signature_fragments(const std::vector<Fragment>& fragments) {
  const uint32_t min_span = shared_settings().signature_min_span;
  std::vector<Fragment> out;
  FragmentIdSet made;
  for (const Fragment& source : fragments) {
    const auto kind = signature_kind(source.kind);
    if (!kind) continue;
    const uint64_t span = static_cast<uint64_t>(source.end_line()) - source.start_line() + 1;
    if (span < min_span || !source.content) continue;
    const std::vector<std::string_view> lines =
        first_lines(*source.content, std::numeric_limits<size_t>::max());
    if (lines.empty()) continue;
    const bool apostrophe_quotes = !source.path().ends_with(".rs");
    const size_t n = head_line_count(lines, apostrophe_quotes);

    std::string content;
    for (size_t i = 0; i < n; ++i) {
      if (i) content.push_back('\n');
      content.append(lines[i]);
    }
    FragmentId id(source.id.path, source.start_line(),
                  static_cast<uint32_t>(std::min<uint64_t>(uint64_t{source.start_line()} + n - 1, UINT32_MAX)));
    if (!made.insert(id).second) continue;

    Fragment sig;
    sig.label = source.label;
    sig.id = std::move(id);
    sig.content = make_shared_str(std::move(content));
    sig.identifiers = source.identifiers;
    sig.token_count = 0;
    sig.kind = *kind;
    out.push_back(std::move(sig));
  }
  return out;
}

}  // namespace quorvel
