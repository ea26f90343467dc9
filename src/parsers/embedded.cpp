/*
 * Finds script and style elements in a markup tree and fragments the code inside them with the
 * grammar of its own language. The outer walk asks each node it visits for a block language; a
 * node that has one is handed to the block parser and not descended into, while any other is
 * walked further, down to the depth limit. Each raw text child is parsed as a separate text whose
 * lines start at 1, so its fragments get new line ranges before they join the caller's list.
 */
#include "parsers/embedded.h"

#include "languages/languages.h"
#include "parsers/embedded_internal.h"
#include "parsers/extract.h"
#include "parsers/grammars.h"
#include "parsers/line_list.h"
#include "parsers/tree_sitter_strategy.h"
#include "util/text.h"

namespace quorvel {
namespace {

namespace nk = node_kinds;

// Strips every leading and trailing quote of either sort, matched or not; text of nothing but
// quotes becomes empty.
std::string_view trim_quotes(std::string_view text) {
  const size_t a = text.find_first_not_of("\"'");
  if (a == std::string_view::npos) return {};
  const size_t b = text.find_last_not_of("\"'");
  return text.substr(a, b - a + 1);
}

std::vector<TSNode> children_of(TSNode node) {
  std::vector<TSNode> children;
  const uint32_t count = ts_node_child_count(node);
  if (count == 0) return children;
  children.reserve(count);
  for_each_child(node, [&](TSNode child) {
    children.push_back(child);
    return true;
  });
  return children;
}

// The block language of a script or style element; none for any other node
// and for scripts whose type marks them as data or templates.
std::optional<nk::BlockLanguage> block_language(TSNode node, std::string_view source) {
  const std::string_view kind = node_kind(node);
  // A style element gets this language whatever its attributes say.
  if (kind == nk::kStyleElement) return nk::kStyleLanguage;
  if (kind != nk::kScriptElement) return std::nullopt;
  const uint32_t count = ts_node_child_count(node);
  if (count == 0) return nk::kDefaultScriptLanguage;
  const TSNode tag = ts_node_child(node, 0);
  if (auto type = start_tag_attribute(tag, source, "type")) {
    if (!nk::is_one_of(*type, nk::kScriptTypes)) return std::nullopt;
  }
  // An unknown `lang` is no reason to skip the block: the search falls through to the default
  // script language.
  if (auto lang = start_tag_attribute(tag, source, "lang")) {
    for (const nk::BlockLanguage& language : nk::kScriptLanguages) {
      if (language.lang == *lang) return language;
    }
  }
  return nk::kDefaultScriptLanguage;
}

// Parses each raw_text child of a script or style element and appends its
// walk fragments, shifted to the file's lines.
void fragment_block(TSNode element, const nk::BlockLanguage& language, std::string_view source,
                    const SharedText& path, std::vector<Fragment>& fragments) {
  for (TSNode child : children_of(element)) {
    if (node_kind(child) != nk::kRawText) continue;
    const uint32_t a = ts_node_start_byte(child), b = ts_node_end_byte(child);
    if (a > b || b > source.size()) continue;
    const std::string_view block = source.substr(a, b - a);
    if (is_blank(block)) continue;
    const TSLanguage* grammar = grammar_for_name(language.grammar);
    if (grammar == nullptr) continue;
    const LanguageSpec* spec = language_spec_for_extension(language.extension);
    if (spec == nullptr) continue;
    // A block that yields no tree is passed over, and the element's other children are still
    // tried.
    TreePtr tree = parse_with_cached_parser(language.grammar, grammar, block);
    if (!tree) continue;
    WalkContext ctx(block, path, *spec);
    walk_fragments(ctx, ts_tree_root_node(tree.get()), 0);
    const uint32_t offset = ts_node_start_point(child).row;
    for (Fragment& fragment : ctx.fragments) {
      fragment.id = FragmentId(path, fragment.id.start_line + offset, fragment.id.end_line + offset);
      fragments.push_back(std::move(fragment));
    }
  }
}

}  // namespace

std::optional<std::string> start_tag_attribute(TSNode tag, std::string_view source, std::string_view name) {
  for (TSNode attribute : children_of(tag)) {
    if (node_kind(attribute) != nk::kAttribute) continue;
    const std::vector<TSNode> parts = children_of(attribute);
    std::optional<std::string_view> attribute_name;
    for (TSNode part : parts) {
      if (node_kind(part) == nk::kAttributeName) {
        attribute_name = node_text(part, source);
        break;
      }
    }
    if (!attribute_name || attribute_name->size() != 4 || !equals_ascii_nocase(*attribute_name, name)) continue;
    std::string_view raw;
    // Searched from the back, so the last part of a value kind is the one used.
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
      if (nk::is_one_of(node_kind(*it), nk::kAttributeValues)) {
        raw = node_text(*it, source).value_or(std::string_view());
        break;
      }
    }
    std::string_view value = trim_quotes(trim_whitespace(raw));
    // Without a ";" `find` gives npos and the whole value stays. A quoted "Text/JavaScript;
    // charset=utf-8" ends up as text/javascript after the cut, the trim and the lower-casing.
    value = value.substr(0, value.find(';'));
    return to_lower_ascii(trim_whitespace(value));
  }
  return std::nullopt;
}

void embedded_blocks(TSNode node, std::string_view source, const SharedText& path,
                     std::vector<Fragment>& fragments, uint32_t depth) {
  const uint32_t max_depth = fragmentation_settings().max_walk_depth;
  if (depth > max_depth) return;
  // Iterative over a cursor: markup nesting cannot exhaust the stack.
  preorder_walk(node, [&](TSNode current, uint32_t level) {
    const uint32_t d = depth + level;
    if (d > max_depth) return false;
    if (auto language = block_language(current, source)) {
      fragment_block(current, *language, source, path, fragments);
      return false;
    }
    // A node at the limit itself is still examined; only its children are not.
    return d < max_depth;
  });
}

}  // namespace quorvel
