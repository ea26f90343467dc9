#include "parsers/syntax.h"

#include <algorithm>

#include "languages/languages.h"
#include "parsers/extract.h"
#include "parsers/grammars.h"
#include "parsers/line_list.h"
#include "parsers/parse_caches.h"
#include "parsers/tree_sitter_strategy.h"
#include "util/text.h"

namespace quorvel {
namespace {

namespace nk = node_kinds;

struct RowGrammar {
  const LanguageSpec* spec;
  const TSLanguage* grammar;
};

std::optional<RowGrammar> row_and_grammar(std::string_view path) {
  const LanguageSpec* spec = language_spec_for_path(path);
  if (spec == nullptr) return std::nullopt;
  const TSLanguage* grammar = grammar_for_name(spec->name);
  if (grammar == nullptr) return std::nullopt;
  return RowGrammar{spec, grammar};
}

bool contains(std::string_view kind, std::string_view part) { return kind.find(part) != std::string_view::npos; }

bool outline_qualifies(std::string_view kind) {
  return nk::contains_any(kind, nk::kOutlineIncludes) && !nk::contains_any(kind, nk::kOutlineExcludes);
}

// Outline entries end at function and method bodies, but a signature (an
// interface method, a Haskell type signature) is no body.
bool outline_stops_inside(std::string_view kind) {
  return (contains(kind, "function") || contains(kind, "method")) && !contains(kind, "signature");
}

constexpr std::string_view kAnchorWrappers[] = {"decorated_definition", "export_statement"};

// The first line of `source` from `start`, without its line end.
std::string first_line_from(std::string_view source, uint32_t start) {
  if (start >= source.size()) return {};
  std::string_view rest = source.substr(start);
  rest = rest.substr(0, rest.find('\n'));
  if (!rest.empty() && rest.back() == '\r') rest.remove_suffix(1);
  return utf8_lossy(rest);
}

void blank_range(std::string& text, uint32_t start, uint32_t end) {
  end = std::min<uint32_t>(end, static_cast<uint32_t>(text.size()));
  for (uint32_t i = start; i < end; ++i) {
    if (text[i] != '\n') text[i] = ' ';
  }
}

void restore_range(std::string& text, std::string_view source, uint32_t start, uint32_t end) {
  end = std::min<uint32_t>(end, static_cast<uint32_t>(std::min(text.size(), source.size())));
  for (uint32_t i = start; i < end; ++i) text[i] = source[i];
}

// What the walk does at a node: the masking rule, or the restoring rule
// inside a blanked literal.
enum class MaskMode : uint8_t { Mask, Restore };

// Blanks the comments and literals of the tree in `masked` (a copy of
// `source`), giving interpolated code back. Iterative: a node's rule runs
// before its children's, exactly as the recursive rules would.
void mask_tree(TSNode root, std::string_view source, std::string& masked) {
  std::vector<MaskMode> modes{MaskMode::Mask};
  preorder_walk(root, [&](TSNode node, uint32_t depth) {
    if (modes.size() < depth + 2) modes.resize(depth + 2, MaskMode::Mask);
    const std::string_view kind = node_kind(node);
    const uint32_t a = ts_node_start_byte(node), b = ts_node_end_byte(node);
    if (modes[depth] == MaskMode::Restore) {
      if (is_interpolation_kind(kind)) {
        // Code inside the literal: its bytes come back, then its own
        // comments and literals are masked again.
        restore_range(masked, source, a, b);
        modes[depth + 1] = MaskMode::Mask;
      } else {
        modes[depth + 1] = MaskMode::Restore;
      }
      return true;
    }
    if (contains(kind, nk::kCommentMarker)) {
      blank_range(masked, a, b);
      return false;
    }
    if (nk::contains_any(kind, nk::kStringMarkers) && !is_interpolation_kind(kind)) {
      blank_range(masked, a, b);
      modes[depth + 1] = MaskMode::Restore;
      return true;
    }
    modes[depth + 1] = MaskMode::Mask;
    return true;
  });
}

bool is_space_or_tab(char c) { return c == ' ' || c == '\t'; }

size_t leading_indent(std::string_view line) {
  size_t n = 0;
  while (n < line.size() && is_space_or_tab(line[n])) ++n;
  return n;
}

// The pieces of `text` that each end just after a "\n" (the last may lack one).
std::vector<std::string_view> newline_pieces(std::string_view text) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    pieces.push_back(text.substr(start, end - start));
    start = end;
  }
  return pieces;
}

}  // namespace

bool is_interpolation_kind(std::string_view kind) { return nk::is_one_of(kind, nk::kInterpolationKinds); }

std::optional<ParseOutcome> parse_error_rows(std::string_view path, std::string_view content) {
  auto row = row_and_grammar(path);
  if (!row) return std::nullopt;
  const uint64_t key = content_hash(content);
  if (auto cached = parse_outcome_cache().get(key)) return cached;
  const ParseAttempt attempt = try_parse_with_cached_parser(row->spec->name, row->grammar, content);
  if (attempt.failure == ParseFailure::RunStopped) return std::nullopt;
  return record_parse_outcome(content, attempt);
}

std::optional<std::vector<OutlineEntry>> outline_symbols(std::string_view path, std::string_view content) {
  auto row = row_and_grammar(path);
  if (!row) return std::nullopt;
  TreePtr tree = parse_with_cached_parser(row->spec->name, row->grammar, content);
  if (!tree) return std::nullopt;

  std::vector<OutlineEntry> entries;
  // Per depth: the node being visited there (its ancestors sit above it) and
  // the outline parent that its children get.
  std::vector<TSNode> path_nodes;
  std::vector<std::optional<size_t>> parents{std::nullopt};
  preorder_walk(ts_tree_root_node(tree.get()), [&](TSNode node, uint32_t depth) {
    path_nodes.resize(depth + 1);
    path_nodes[depth] = node;
    if (parents.size() < depth + 2) parents.resize(depth + 2);
    const std::optional<size_t> parent = parents[depth];
    parents[depth + 1] = parent;

    const std::string_view kind = node_kind(node);
    if (!outline_qualifies(kind)) return true;
    TSNode name_node = ts_node_child_by_field_name(node, "name", 4);
    if (ts_node_is_null(name_node)) return true;
    auto name = node_text(name_node, content);
    if (!name) return true;

    uint32_t anchor_depth = depth;
    while (anchor_depth > 0 && nk::is_one_of(node_kind(path_nodes[anchor_depth - 1]), kAnchorWrappers)) {
      --anchor_depth;
    }
    const TSNode anchor = path_nodes[anchor_depth];
    entries.push_back(OutlineEntry{parent, std::string(*name), first_line_from(content, ts_node_start_byte(anchor)),
                                   ts_node_start_point(anchor).row + 1, ts_node_end_point(node).row + 1});
    if (outline_stops_inside(kind)) return false;
    parents[depth + 1] = entries.size() - 1;
    return true;
  });
  return entries;
}

std::optional<SharedStr> code_only_text(std::string_view path, std::string_view text) {
  const LanguageSpec* spec = language_spec_for_path(path);
  if (spec == nullptr) return std::nullopt;
  const uint64_t key = masked_text_key(spec->name, text);
  if (auto cached = masked_text_cache().get(key)) return cached;

  // Common indentation of the non-blank lines.
  size_t common = 0;
  bool any = false;
  for (std::string_view line : line_list(text)) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (is_blank(line)) continue;
    const size_t indent = leading_indent(line);
    common = any ? std::min(common, indent) : indent;
    any = true;
  }

  // Dedent, remembering each line's removed prefix.
  const std::vector<std::string_view> pieces = newline_pieces(text);
  std::vector<std::string_view> prefixes;
  prefixes.reserve(pieces.size());
  std::string dedented;
  dedented.reserve(text.size());
  for (std::string_view piece : pieces) {
    const size_t cut = std::min(common, leading_indent(piece));
    prefixes.push_back(piece.substr(0, cut));
    dedented.append(piece.substr(cut));
  }

  const TSLanguage* grammar = grammar_for_name(spec->name);
  if (grammar == nullptr) return std::nullopt;
  TreePtr tree = parse_with_cached_parser(spec->name, grammar, dedented);
  if (!tree) return std::nullopt;

  std::string masked = dedented;
  mask_tree(ts_tree_root_node(tree.get()), dedented, masked);
  if (!is_valid_utf8(masked)) return std::nullopt;

  // Put every line's indentation back.
  std::string result;
  result.reserve(text.size());
  size_t index = 0;
  for (std::string_view piece : newline_pieces(masked)) {
    if (index < prefixes.size()) result.append(prefixes[index]);
    result.append(piece);
    ++index;
  }
  SharedStr shared = make_shared_str(std::move(result));
  masked_text_cache().put(key, shared);
  return shared;
}

}  // namespace quorvel
