#include "parsers/extract.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <unordered_map>

#include "languages/languages.h"
#include "parsers/extract_internal.h"
#include "parsers/fragment_make.h"
#include "parsers/grammars_internal.h"
#include "parsers/line_list.h"
#include "parsers/ts_walk.h"
#include "parsers/walk_prune.h"
#include "util/immortal.h"
#include "util/text.h"

namespace quorvel {
namespace {

namespace nk = node_kinds;

uint32_t start_line_of(TSNode node) { return ts_node_start_point(node).row + 1; }
uint32_t end_line_of(TSNode node) { return ts_node_end_point(node).row + 1; }

std::optional<TSNode> first_child_where(TSNode node, auto&& pred) {
  std::optional<TSNode> found;
  for_each_child(node, [&](TSNode child) {
    if (pred(child)) {
      found = child;
      return false;
    }
    return true;
  });
  return found;
}

std::optional<TSNode> child_by_field(TSNode node, std::string_view field) {
  TSNode child = ts_node_child_by_field_name(node, field.data(), static_cast<uint32_t>(field.size()));
  if (ts_node_is_null(child)) return std::nullopt;
  return child;
}

std::optional<TSNode> parent_of(TSNode node) {
  TSNode parent = ts_node_parent(node);
  if (ts_node_is_null(parent)) return std::nullopt;
  return parent;
}

std::string_view trim_chars(std::string_view s, std::string_view chars) {
  size_t a = s.find_first_not_of(chars);
  if (a == std::string_view::npos) return {};
  size_t b = s.find_last_not_of(chars);
  return s.substr(a, b - a + 1);
}

// Follows declarator wrappers down to the declared name node.
TSNode unwrap_declarators(TSNode node) {
  while (true) {
    const std::string_view kind = node_kind(node);
    if (nk::is_one_of(kind, nk::kFieldDeclarators)) {
      auto inner = child_by_field(node, "declarator");
      if (!inner) return node;
      node = *inner;
    } else if (nk::is_one_of(kind, nk::kNestedDeclarators)) {
      std::optional<TSNode> inner;
      const uint32_t n = ts_node_named_child_count(node);
      for (uint32_t i = 0; i < n && !inner; ++i) {
        TSNode c = ts_node_named_child(node, i);
        std::string_view k = node_kind(c);
        if (k.ends_with("declarator") || k.ends_with("identifier")) inner = c;
      }
      if (!inner) return node;
      node = *inner;
    } else {
      return node;
    }
  }
}

// The kind label that a Kotlin declaration answer stands for, or none.
std::optional<std::string_view> kotlin_label(std::string_view declaration_kind) {
  if (declaration_kind == "constructor") return "function";
  if (declaration_kind == "companion" || declaration_kind == "object") return "class";
  if (declaration_kind == "interface") return "interface";
  return std::nullopt;
}

// Chunks along the statements of a long fragment's body.
void push_body_chunks(WalkContext& ctx, TSNode node, const std::optional<std::string>& name) {
  std::optional<TSNode> body;
  for (std::string_view field : nk::kBodyFields) {
    if ((body = child_by_field(node, field))) break;
  }
  if (!body) body = first_child_where(node, [](TSNode c) { return nk::is_one_of(node_kind(c), nk::kBodyKinds); });
  if (!body) return;
  if (ctx.is_kotlin && ts_node_named_child_count(*body) == 1) {
    TSNode only = ts_node_named_child(*body, 0);
    if (node_kind(only) == nk::kKotlinStatements) body = only;
  }
  if (ts_node_named_child_count(*body) < 2) return;

  const uint32_t chunk_lines = fragmentation_settings().chunk_lines;
  std::optional<std::pair<uint32_t, uint32_t>> chunk;  // (start, end)
  for_each_child(*body, [&](TSNode child) {
    if (!ts_node_is_named(child)) return true;
    const uint32_t s = start_line_of(child), e = end_line_of(child);
    if (!chunk) {
      chunk.emplace(s, e);
      return true;
    }
    if (static_cast<uint64_t>(e) - chunk->first + 1 > chunk_lines) {
      push_chunk(ctx, chunk->first, chunk->second, name);
      chunk->first = s;
    }
    chunk->second = e;
    return true;
  });
  if (chunk) push_chunk(ctx, chunk->first, chunk->second, name);
}

// Whether an alias's condition holds for the node.
bool alias_applies(AliasWhen when, TSNode node) {
  switch (when) {
    case AliasWhen::Always:
      return true;
    case AliasWhen::HasCategoryField:
      return child_by_field(node, nk::kCategoryField).has_value();
    case AliasWhen::DefinesCall: {
      if (ts_node_named_child_count(node) == 0) return false;
      TSNode left = ts_node_named_child(node, 0);
      while (nk::is_one_of(node_kind(left), nk::kJuliaLeftSideWrappers) && ts_node_named_child_count(left) > 0) {
        left = ts_node_named_child(left, 0);
      }
      return node_kind(left) == nk::kJuliaCall;
    }
  }
  return false;
}

std::optional<TSNode> first_named_child(TSNode node) {
  if (ts_node_named_child_count(node) == 0) return std::nullopt;
  return ts_node_named_child(node, 0);
}

// Julia: from the node to its signature, left side or type head, then
// through the wrappers to the name.
std::optional<TSNode> julia_name_node(TSNode node) {
  auto holder = first_child_where(node, [](TSNode c) { return nk::is_one_of(node_kind(c), nk::kJuliaNameHolders); });
  std::optional<TSNode> at = first_named_child(holder ? *holder : node);
  // Each step goes one level down, so the loop ends at a leaf.
  while (at && nk::is_one_of(node_kind(*at), nk::kJuliaNameWrappers)) at = first_named_child(*at);
  if (at && nk::is_one_of(node_kind(*at), nk::kJuliaNames)) return at;
  return std::nullopt;
}

// Erlang: down the fields "fun" or "name" to a node without named children.
std::optional<TSNode> erlang_name_node(TSNode node) {
  std::optional<TSNode> at;
  for (TSNode cur = node;;) {
    std::optional<TSNode> next;
    for (std::string_view field : nk::kErlangNameFields) {
      if ((next = child_by_field(cur, field))) break;
    }
    if (!next) break;
    at = cur = *next;
  }
  if (at && ts_node_named_child_count(*at) == 0) return at;
  return std::nullopt;
}

// The walk's view of a node's ancestors: the cursor's stack of the nodes it
// descended through, so that a parent is known without searching for it from
// the root (which takes time that grows with the siblings before the node at
// every level). Above the walk's first node it asks the tree.
class Ancestors {
 public:
  void push(TSNode node) { nodes_.push_back(node); }
  void pop() { nodes_.pop_back(); }
  // The parent of the node the walk is at, or of its parent (`up` 0 or 1).
  std::optional<TSNode> at(TSNode node, size_t up) const {
    if (up < nodes_.size()) return nodes_[nodes_.size() - 1 - up];
    // Past the stack: the tree's own parents from the highest known node.
    std::optional<TSNode> from = nodes_.empty() ? std::optional<TSNode>(node) : nodes_.front();
    for (size_t i = nodes_.size(); i <= up && from; ++i) from = parent_of(*from);
    return from;
  }

 private:
  std::vector<TSNode> nodes_;
};

// Handles one node of the walk; returns whether its children are walked.
bool visit_node(WalkContext& ctx, TSNode node, const Ancestors& ancestors) {
  const FragmentationSettings& st = fragmentation_settings();
  const std::string_view kind = table_kind(node, ctx.kind_aliases);
  // Only named nodes: a keyword token such as Ruby's "class" or "module"
  // shares its text with a fragment kind but declares nothing.
  if (!ts_node_is_named(node) || !nk::is_one_of(kind, ctx.fragment_kinds)) return true;
  if (ctx.is_kotlin && kind == nk::kKotlinPropertyDeclaration && kotlin_is_local_declaration(node)) return true;
  if (auto it = std::find(ctx.claimed.begin(), ctx.claimed.end(), node.id); it != ctx.claimed.end()) {
    ctx.claimed.erase(it);
    return true;
  }

  uint32_t start = start_line_of(node);
  uint32_t end;
  std::string_view label;
  if (ctx.is_kotlin) {
    end = kotlin_property_extent(node).first;
    auto declared = kotlin_declaration_kind(node);
    auto mapped = declared ? kotlin_label(*declared) : std::nullopt;
    label = mapped ? *mapped : kind_label(kind, node);
  } else {
    end = end_line_of(node);
    label = kind_label(kind, node);
  }

  if (ctx.seen.contains({std::string(label), end})) return true;

  std::optional<std::string> name =
      ctx.is_kotlin ? kotlin_declaration_name(node, ctx.source) : node_declared_name(node, ctx.source);
  if (!name && ctx.fallback_name != FallbackName::None) {
    name = fallback_declared_name(node, ctx.source, ctx.fallback_name);
  }

  // A decorator line or an export keyword belongs to the fragment.
  if (auto parent = ancestors.at(node, 0)) {
    std::optional<TSNode> wrapper =
        nk::is_one_of(node_kind(*parent), nk::kWrappers) ? parent : ancestors.at(node, 1);
    if (wrapper && nk::is_one_of(node_kind(*wrapper), nk::kWrappers)) {
      start = std::min(start, start_line_of(*wrapper));
    }
  }

  if (nk::is_one_of(label, nk::kContainerLabels)) {
    TSNode target = node;
    if (kind == nk::kDecoratedDefinition) target = decorated_inner_definition(node).value_or(node);
    auto first = first_nested_fragment_line(target, ctx, 0);
    if (first && *first > start) {
      push_fragment(ctx, start, *first - 1, label, name);
      // Only a decorated container's inner definition is the same container;
      // its members stay fragments of their own, also one that ends on the
      // container's last line (a nested class closing a Python class).
      if (!ts_node_eq(target, node)) ctx.claimed.push_back(target.id);
      return true;
    }
  }

  const uint64_t n = static_cast<uint64_t>(end) - start + 1;
  if (end >= start && n >= st.min_fragment_lines && push_fragment(ctx, start, end, label, name)) {
    ctx.seen.emplace(std::string(label), end);
  }
  if (end >= start && n > st.large_fragment_lines) push_body_chunks(ctx, node, name);

  return !(kind == nk::kVariableDeclarator && has_function_child(node));
}

// Whether a node of this kind may be a fragment: one of the row's fragment
// kinds, or a grammar kind that the row aliases (its condition aside).
bool is_candidate_kind(std::string_view kind, const WalkContext& ctx) {
  if (nk::is_one_of(kind, ctx.fragment_kinds)) return true;
  for (const KindAlias& alias : ctx.kind_aliases) {
    if (alias.grammar_kind == kind) return true;
  }
  return false;
}

// What the walk does with a node of each (public) symbol of a grammar.
enum class SymbolRole : uint8_t {
  Candidate,  // may be a fragment by its kind: looked at
  Pass,       // no fragment itself: its children are walked
  Prune,      // no fragment itself, and none can occur below it in an error-free tree
};

// The grammar key of a registered language, for its node type table.
std::optional<std::string_view> grammar_key_of(const TSLanguage* language) {
  for (const GrammarEntry& entry : language_grammars()) {
    if (entry.language == language && node_type_graph(entry.name) != nullptr) return entry.name;
  }
  return std::nullopt;
}

// Marks the symbols below which no candidate can occur, by the grammar's node
// type table. Left as they are when the grammar has no table, when the table
// lacks a named rule of the grammar or a candidate (it was made for another
// version; tokens it lacks hold nothing), or when a candidate may occur
// anywhere.
void mark_prunable(const TSLanguage* language, std::vector<SymbolRole>& roles, const WalkContext& ctx) {
  auto key = grammar_key_of(language);
  const NodeTypeGraph* graph = key ? node_type_graph(*key) : nullptr;
  if (graph == nullptr) return;
  std::unordered_map<std::string_view, size_t> index;
  std::vector<bool> is_candidate(graph->names.size(), false);
  for (size_t type = 0; type < graph->names.size(); ++type) {
    index.emplace(graph->names[type], type);
    is_candidate[type] = is_candidate_kind(graph->names[type], ctx);
  }
  std::vector<std::optional<size_t>> type_of(roles.size());
  for (size_t symbol = 0; symbol < roles.size(); ++symbol) {
    const auto sym = static_cast<TSSymbol>(symbol);
    const char* name = ts_language_symbol_name(language, sym);
    if (name == nullptr) continue;
    auto it = index.find(std::string_view(name));
    if (it != index.end()) {
      type_of[symbol] = it->second;
    } else if (ts_language_symbol_type(language, sym) != TSSymbolTypeAuxiliary &&
               (roles[symbol] == SymbolRole::Candidate || !is_token_symbol(language, sym))) {
      // A rule the table does not know might hold a candidate anywhere.
      return;
    }
  }
  auto holds = types_that_may_hold(*graph, is_candidate);
  if (!holds) return;
  for (size_t symbol = 0; symbol < roles.size(); ++symbol) {
    if (roles[symbol] == SymbolRole::Pass && type_of[symbol] && !(*holds)[*type_of[symbol]]) {
      roles[symbol] = SymbolRole::Prune;
    }
  }
}

// The role of each (public) symbol of a grammar under a language row. A
// candidate's name is one of the row's fragment kinds or a grammar kind that
// the row aliases; every other node is passed over without looking at it
// further, so that the walk compares no names for the great many tokens and
// expressions, and does not descend at all into subtrees that cannot hold a
// candidate. Made once per grammar and row.
const std::vector<SymbolRole>& symbol_roles(const TSLanguage* language, const WalkContext& ctx, bool prune) {
  struct Tables {
    std::mutex mutex;
    std::map<std::tuple<const TSLanguage*, const void*, const void*, bool>, std::vector<SymbolRole>> by_grammar_and_row;
  };
  static Immortal<Tables> tables;
  std::lock_guard<std::mutex> lock(tables->mutex);
  auto [it, made] = tables->by_grammar_and_row.try_emplace(
      {language, ctx.fragment_kinds.data(), ctx.kind_aliases.data(), prune});
  if (made && language != nullptr) {
    const uint32_t count = ts_language_symbol_count(language);
    it->second.assign(count, SymbolRole::Pass);
    for (uint32_t symbol = 0; symbol < count; ++symbol) {
      const char* name = ts_language_symbol_name(language, static_cast<TSSymbol>(symbol));
      if (name != nullptr && is_candidate_kind(name, ctx)) it->second[symbol] = SymbolRole::Candidate;
    }
    if (prune) mark_prunable(language, it->second, ctx);
  }
  return it->second;
}

}  // namespace

const FragmentationSettings& fragmentation_settings() {
  static const FragmentationSettings settings;
  return settings;
}

WalkContext::WalkContext(std::string_view source_text, SharedText file_path, const LanguageSpec& spec)
    : source(source_text),
      path(std::move(file_path)),
      lines(line_list(source_text)),
      fragment_kinds(spec.fragment_kinds),
      kind_aliases(spec.kind_aliases),
      fallback_name(spec.fallback_name),
      is_kotlin(spec.name == "kotlin") {
  const FragmentationSettings& st = fragmentation_settings();
  text_budget = static_cast<uint64_t>(source_text.size()) * st.fragment_text_multiple + st.fragment_text_allowance;
}

std::string_view table_kind(TSNode node, std::span<const KindAlias> aliases) {
  const std::string_view kind = node_kind(node);
  for (const KindAlias& alias : aliases) {
    if (alias.grammar_kind == kind && alias_applies(alias.when, node)) return alias.table_kind;
  }
  return kind;
}

std::string_view node_kind(TSNode node) {
  const char* type = ts_node_type(node);
  return type ? std::string_view(type) : std::string_view();
}

std::optional<std::string_view> node_text(TSNode node, std::string_view source) {
  const uint32_t a = ts_node_start_byte(node), b = ts_node_end_byte(node);
  if (a > b || b > source.size()) return std::nullopt;
  std::string_view text = source.substr(a, b - a);
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

void walk_fragments(WalkContext& ctx, TSNode node, uint32_t depth) { walk_fragments_with(ctx, node, depth, true); }

void walk_fragments_with(WalkContext& ctx, TSNode node, uint32_t depth, bool prune, WalkTrace* trace) {
  const uint32_t max_depth = fragmentation_settings().max_walk_depth;
  if (depth > max_depth || ts_node_is_null(node)) return;
  const std::vector<SymbolRole>& roles = symbol_roles(ts_node_language(node), ctx, prune);
  // Pre-order over a tree cursor: the node is handled before its children,
  // exactly as a recursive walk would, with the depth tracked alongside.
  TSTreeCursor cursor = ts_tree_cursor_new(node);
  Ancestors ancestors;
  uint32_t d = depth;
  while (true) {
    const TSNode current = ts_tree_cursor_current_node(&cursor);
    if (trace != nullptr) ++trace->nodes;
    const TSSymbol symbol = ts_node_symbol(current);
    const SymbolRole role = symbol < roles.size() ? roles[symbol] : SymbolRole::Candidate;
    bool descend;
    if (role == SymbolRole::Candidate) {
      if (trace != nullptr) trace->visits.push_back({current.id, d});
      descend = visit_node(ctx, current, ancestors);
    } else {
      // Error recovery can put any node anywhere: only an error-free subtree
      // is known to hold no candidate.
      descend = role == SymbolRole::Pass || ts_node_has_error(current);
      if (trace != nullptr && !descend && ts_node_child_count(current) > 0) ++trace->passed_over;
    }
    if (descend && d < max_depth && ts_tree_cursor_goto_first_child(&cursor)) {
      ancestors.push(current);
      ++d;
      continue;
    }
    bool done = false;
    while (true) {
      if (d == depth) {
        done = true;
        break;
      }
      if (ts_tree_cursor_goto_next_sibling(&cursor)) break;
      ts_tree_cursor_goto_parent(&cursor);
      ancestors.pop();
      --d;
    }
    if (done) break;
  }
  ts_tree_cursor_delete(&cursor);
}

namespace {

// The bytes of lines start..end with their final newline, from the views'
// places in the one text they cut (no copy); 0 for a range out of bounds.
uint64_t line_range_bytes(const LineList& lines, uint32_t start, uint32_t end) {
  if (start == 0 || start > end || end > lines.size()) return 0;
  const std::string_view first = lines[start - 1], last = lines[end - 1];
  return static_cast<uint64_t>(last.data() + last.size() - first.data()) + 1;
}

}  // namespace

bool push_fragment(WalkContext& ctx, uint32_t start, uint32_t end, std::string_view kind_label_text,
                   std::optional<std::string> label) {
  // Measured before the text is made: a refused fragment costs no copy.
  const uint64_t bytes = line_range_bytes(ctx.lines, start, end);
  if (bytes > ctx.text_budget - std::min(ctx.text_bytes, ctx.text_budget)) return false;
  auto text = line_range_text(ctx.lines, start, end);
  if (!text) return false;
  ctx.text_bytes += text->size();
  FragmentKind kind = fragment_kind_from_text(kind_label_text).value_or(FragmentKind::Chunk);
  ctx.fragments.push_back(make_fragment(ctx.path, start, end, std::move(*text), kind, std::move(label)));
  ctx.covered.emplace_back(start, end);
  return true;
}

void push_chunk(WalkContext& ctx, uint32_t start, uint32_t end, const std::optional<std::string>& name) {
  if (start > end || end - start + 1 < fragmentation_settings().min_fragment_lines) return;
  std::optional<std::string> label;
  if (name) label = *name + "[" + std::to_string(start) + "]";
  push_fragment(ctx, start, end, "chunk", std::move(label));
}

std::string_view kind_label_for_kind(std::string_view kind) {
  for (const nk::KindLabelRow& row : nk::kind_label_patterns()) {
    if (nk::contains_any(kind, row.patterns)) return row.label;
  }
  return "definition";
}

std::string_view kind_label(std::string_view kind, TSNode node) {
  if (kind == nk::kDecoratedDefinition) {
    auto inner = decorated_inner_definition(node);
    return inner && node_kind(*inner) == nk::kClassDefinition ? "class" : "function";
  }
  return kind_label_for_kind(kind);
}

std::optional<TSNode> decorated_inner_definition(TSNode node) {
  return first_child_where(node, [](TSNode c) { return nk::is_one_of(node_kind(c), nk::kDecoratedInner); });
}

bool has_function_child(TSNode node) {
  return first_child_where(node, [](TSNode c) { return nk::is_one_of(node_kind(c), nk::kFunctionValues); })
      .has_value();
}

std::optional<uint32_t> first_nested_fragment_line(TSNode node, const WalkContext& ctx, uint32_t search_depth) {
  if (search_depth > fragmentation_settings().nested_kind_search_depth) return std::nullopt;
  std::optional<uint32_t> found;
  for_each_child(node, [&](TSNode child) {
    if (ts_node_is_named(child) && nk::is_one_of(table_kind(child, ctx.kind_aliases), ctx.fragment_kinds)) {
      found = start_line_of(child);
    } else {
      found = first_nested_fragment_line(child, ctx, search_depth + 1);
    }
    return !found;
  });
  return found;
}

std::optional<std::string> node_declared_name(TSNode node, std::string_view source) {
  TSNode target = node;
  if (node_kind(node) == nk::kDecoratedDefinition) target = decorated_inner_definition(node).value_or(node);
  for (std::string_view field : nk::kNameFields) {
    auto child = child_by_field(target, field);
    // A keyword under a name field (R's "function") names nothing.
    if (!child || !ts_node_is_named(*child)) continue;
    TSNode named = unwrap_declarators(*child);
    if (node_kind(named) == nk::kIdentifier || ts_node_named_child_count(named) == 0) {
      if (auto text = node_text(named, source)) return std::string(*text);
      break;
    }
  }
  // A function value held by an object member is named after the member's key.
  if (nk::is_one_of(node_kind(target), nk::kPairValueFunctions)) {
    auto parent = parent_of(target);
    if (parent && node_kind(*parent) == nk::kPair) {
      if (auto key = child_by_field(*parent, nk::kPairKeyField)) {
        if (auto text = node_text(*key, source)) return std::string(trim_chars(*text, "\"'"));
      }
    }
  }
  return std::nullopt;
}

std::optional<std::string> fallback_declared_name(TSNode node, std::string_view source, FallbackName rule) {
  std::optional<TSNode> at;
  switch (rule) {
    case FallbackName::None:
      return std::nullopt;
    case FallbackName::IdentifierChild:
      at = first_child_where(node, [](TSNode c) { return node_kind(c) == nk::kIdentifier; });
      if (!at) {
        auto wrapped = first_named_child(node);
        return wrapped ? node_declared_name(*wrapped, source) : std::nullopt;
      }
      break;
    case FallbackName::JuliaSignature:
      at = julia_name_node(node);
      break;
    case FallbackName::ErlangFields:
      at = erlang_name_node(node);
      break;
  }
  if (!at) return std::nullopt;
  auto text = node_text(*at, source);
  if (!text) return std::nullopt;
  return std::string(*text);
}

// ---- Kotlin node functions ----

std::optional<TSNode> kotlin_child_of_kind(TSNode node, std::string_view kind) {
  return first_child_where(node, [&](TSNode c) { return node_kind(c) == kind; });
}

std::optional<std::string> kotlin_identifier_text(TSNode node, std::string_view source) {
  auto ident = first_child_where(node, [](TSNode c) { return nk::is_one_of(node_kind(c), nk::kKotlinIdentifiers); });
  if (!ident) return std::nullopt;
  auto text = node_text(*ident, source);
  if (!text) return std::nullopt;
  return std::string(trim_chars(*text, "`"));
}

std::optional<std::string_view> kotlin_declaration_kind(TSNode node) {
  const std::string_view kind = node_kind(node);
  if (kind == "type_alias") return "typealias";
  if (kind == "companion_object") return "companion";
  if (kind == "class_declaration") return kotlin_child_of_kind(node, "interface") ? "interface" : "class";
  if (kind == "object_declaration") return "object";
  if (kind == "function_declaration") return "fun";
  if (kind == "property_declaration") return "property";
  if (kind == "secondary_constructor") return "constructor";
  return std::nullopt;
}

std::optional<std::string> kotlin_declaration_name(TSNode node, std::string_view source) {
  const std::string_view kind = node_kind(node);
  if (kind == "companion_object") return kotlin_identifier_text(node, source).value_or("Companion");
  if (kind == "property_declaration") {
    auto variable = kotlin_child_of_kind(node, "variable_declaration");
    return variable ? kotlin_identifier_text(*variable, source) : std::nullopt;
  }
  if (kind == "secondary_constructor") {
    for (auto up = parent_of(node); up; up = parent_of(*up)) {
      std::string_view k = node_kind(*up);
      if (k == "class_declaration" || k == "object_declaration") return kotlin_identifier_text(*up, source);
    }
    return std::nullopt;
  }
  return kotlin_identifier_text(node, source);
}

std::pair<uint32_t, uint32_t> kotlin_property_extent(TSNode node) {
  std::pair<uint32_t, uint32_t> extent{end_line_of(node), ts_node_end_byte(node)};
  if (node_kind(node) != nk::kKotlinPropertyDeclaration) return extent;
  for (TSNode next = ts_node_next_named_sibling(node);
       !ts_node_is_null(next) && nk::is_one_of(node_kind(next), nk::kKotlinAccessors);
       next = ts_node_next_named_sibling(next)) {
    extent = {end_line_of(next), ts_node_end_byte(next)};
  }
  return extent;
}

bool kotlin_is_local_declaration(TSNode node) {
  for (auto up = parent_of(node); up; up = parent_of(*up)) {
    const std::string_view kind = node_kind(*up);
    if (nk::is_one_of(kind, nk::kKotlinNotLocalAncestors)) return false;
    if (nk::is_one_of(kind, nk::kKotlinLocalAncestors)) return true;
  }
  return false;
}

}  // namespace quorvel
