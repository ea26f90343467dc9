#pragma once
// Turns a tree-sitter syntax tree into fragments: a pre-order walk that emits
// the nodes of the language row's fragment kinds, labelled by declared name,
// reduces containers with member fragments to their header, and cuts long
// fragments into chunks along their body's statements.
#include <tree_sitter/api.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "languages/languages.h"
#include "parsers/line_list.h"
#include "types/fragment.h"
#include "types/shared_text.h"

namespace quorvel {

// The fixed numbers of all fragmenting.
struct FragmentationSettings {
  uint64_t generic_chunk_lines = 200;  // window of the generic parser
  uint32_t large_fragment_lines = 30;  // longer fragments and gap runs are cut
  uint32_t chunk_lines = 20;           // target chunk length
  uint32_t max_walk_depth = 500;       // deepest tree level visited (root is 0)
  uint32_t nested_kind_search_depth = 3;
  uint32_t min_fragment_lines = 1;
  // Text all of one file's fragments may hold together: nested fragments
  // each copy their lines, so a deeply nested file would otherwise hold its
  // text once per level. Multiple of the file's bytes, plus a fixed allowance.
  uint64_t fragment_text_multiple = 4;
  uint64_t fragment_text_allowance = 1u << 20;
};
const FragmentationSettings& fragmentation_settings();

struct LabelEndHash {
  size_t operator()(const std::pair<std::string, uint32_t>& v) const noexcept {
    return std::hash<std::string>()(v.first) * 31u + v.second;
  }
};

// The state of one walk. The caller owns it and reads `fragments` and
// `covered` afterwards.
struct WalkContext {
  std::vector<Fragment> fragments;
  std::vector<std::pair<uint32_t, uint32_t>> covered;  // (start, end) per emitted fragment
  std::string_view source;                             // the parsed text
  SharedText path;
  LineList lines;  // line list of `source`
  std::span<const std::string_view> fragment_kinds;
  std::span<const KindAlias> kind_aliases;  // grammar kinds that stand for fragment kinds
  FallbackName fallback_name = FallbackName::None;
  std::unordered_set<std::pair<std::string, uint32_t>, LabelEndHash> seen;  // (kind label, end line)
  // Inner definitions of decorated containers whose header the wrapper made.
  std::vector<const void*> claimed;
  bool is_kotlin = false;
  // Bytes the fragments hold so far, and the most they may hold.
  uint64_t text_bytes = 0;
  uint64_t text_budget = 0;

  // A fresh context for `source` (which must outlive the walk) under a
  // language row (Kotlin flag from the row's name).
  WalkContext(std::string_view source, SharedText path, const LanguageSpec& spec);
};

// The kind by which the walk judges a node: the table kind it stands for when
// the row names the grammar's kind differently, else the node's own kind.
std::string_view table_kind(TSNode node, std::span<const KindAlias> aliases);

// Walks `node` (at tree level `depth`) and everything below it down to
// `max_walk_depth`, appending fragments and covered ranges. Iterative: deep
// trees cannot exhaust the stack.
void walk_fragments(WalkContext& ctx, TSNode node, uint32_t depth);

// Appends a fragment for lines start..end with the kind whose text is
// `kind_label` (Chunk when none is); false when the lines have no text or
// would take the file's fragments past their text budget.
bool push_fragment(WalkContext& ctx, uint32_t start, uint32_t end, std::string_view kind_label,
                   std::optional<std::string> label);
// Appends a chunk labelled "name[start]" (no label without a name).
void push_chunk(WalkContext& ctx, uint32_t start, uint32_t end, const std::optional<std::string>& name);

// The kind label of a node ("function", "class", ... "definition").
std::string_view kind_label(std::string_view kind, TSNode node);

// The class or (async) function definition a decorated definition wraps.
std::optional<TSNode> decorated_inner_definition(TSNode node);
// Whether some child is a function, generator function or arrow function.
bool has_function_child(TSNode node);
// The first line of a fragment-kind node at most four levels below `node`.
std::optional<uint32_t> first_nested_fragment_line(TSNode node, const WalkContext& ctx, uint32_t search_depth);
// The declared name of a node by the name fields (not Kotlin).
std::optional<std::string> node_declared_name(TSNode node, std::string_view source);
// The declared name where the grammar keeps it outside the name fields.
std::optional<std::string> fallback_declared_name(TSNode node, std::string_view source, FallbackName rule);

// The text of a node's bytes in `source`; none when out of range or not
// valid UTF-8.
std::optional<std::string_view> node_text(TSNode node, std::string_view source);
std::string_view node_kind(TSNode node);

// ---- Kotlin node functions ----

// The first direct child (named or anonymous) of the kind.
std::optional<TSNode> kotlin_child_of_kind(TSNode node, std::string_view kind);
// The text of the first direct simple_identifier/type_identifier child,
// backticks trimmed.
std::optional<std::string> kotlin_identifier_text(TSNode node, std::string_view source);
// "typealias", "companion", "interface", "class", "object", "fun",
// "property", "constructor", or none.
std::optional<std::string_view> kotlin_declaration_kind(TSNode node);
std::optional<std::string> kotlin_declaration_name(TSNode node, std::string_view source);
// (end line, end byte), grown over trailing getter/setter siblings of a property.
std::pair<uint32_t, uint32_t> kotlin_property_extent(TSNode node);

}  // namespace quorvel
