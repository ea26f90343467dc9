#include "facts/kotlin/kotlin_facts.h"

#include <algorithm>

#include "parsers/grammars.h"
#include "parsers/mod.h"
#include "parsers/tree_sitter_strategy.h"
#include "util/immortal.h"

namespace quorvel {
namespace {

BoundedHashCache<KotlinFactsPtr>& kotlin_facts_memo() {
  static Immortal<BoundedHashCache<KotlinFactsPtr>> memo(kKotlinFactsMemoCapacity);
  return *memo;
}

// The memo only saves work: a failed lookup or store (out of memory) is
// passed over and the caller keeps its freshly built facts.
std::optional<KotlinFactsPtr> memo_get(uint64_t key) noexcept {
  try {
    return kotlin_facts_memo().get(key);
  } catch (...) {
    return std::nullopt;
  }
}

void memo_put(uint64_t key, const KotlinFactsPtr& facts) noexcept {
  try {
    kotlin_facts_memo().put(key, facts);
  } catch (...) {
  }
}

std::string trim_backquotes(std::string_view text) {
  const size_t a = text.find_first_not_of('`');
  if (a == std::string_view::npos) return {};
  return std::string(text.substr(a, text.find_last_not_of('`') - a + 1));
}

}  // namespace

bool is_type_declaration_kind(std::string_view kind) {
  return kind == "class" || kind == "object" || kind == "interface" || kind == "companion" || kind == "typealias";
}

const KotlinDeclaration* kotlin_declaration_named_at_line(std::span<const KotlinDeclaration> declarations,
                                                          std::string_view name, uint32_t line) {
  const KotlinDeclaration* best = nullptr;
  uint64_t best_width = 0;
  for (const KotlinDeclaration& d : declarations) {
    if (d.name != name || line < d.start_line || line > d.end_line) continue;
    const uint64_t width = d.end_byte > d.start_byte ? d.end_byte - d.start_byte : 0;
    if (best == nullptr || width < best_width) {
      best = &d;
      best_width = width;
    }
  }
  return best;
}

const KotlinLocalBinding* kotlin_scope_named_at_offset(std::span<const KotlinLocalBinding> locals,
                                                       std::string_view name, uint64_t offset) {
  const KotlinLocalBinding* best = nullptr;
  uint64_t best_width = 0;
  for (const KotlinLocalBinding& b : locals) {
    if (b.name != name || offset < b.visible_from || offset < b.scope_start || offset >= b.scope_end) continue;
    const uint64_t width = b.scope_end > b.scope_start ? b.scope_end - b.scope_start : 0;
    if (best == nullptr || width < best_width) {
      best = &b;
      best_width = width;
    }
  }
  return best;
}

std::string kotlin_dotted_identifier(TSNode node, std::string_view source) {
  std::string dotted;
  bool first = true;
  const uint32_t count = ts_node_child_count(node);
  if (count == 0) return dotted;
  TSTreeCursor cursor = ts_tree_cursor_new(node);
  if (ts_tree_cursor_goto_first_child(&cursor)) {
    do {
      const TSNode child = ts_tree_cursor_current_node(&cursor);
      if (node_kind(child) != "simple_identifier") continue;
      if (!first) dotted.push_back('.');
      dotted += trim_backquotes(node_text(child, source).value_or(std::string_view()));
      first = false;
    } while (ts_tree_cursor_goto_next_sibling(&cursor));
  }
  ts_tree_cursor_delete(&cursor);
  return dotted;
}

KotlinFacts walk_kotlin_tree(TSNode root, std::string_view source) {
  KotlinFacts facts;
  preorder_walk(root, [&](TSNode node, uint32_t) {
    const std::string_view kind = node_kind(node);
    if (kind == "import_header") {
      if (auto identifier = kotlin_child_of_kind(node, "identifier")) {
        KotlinImport import;
        import.path = kotlin_dotted_identifier(*identifier, source);
        if (auto alias = kotlin_child_of_kind(node, "import_alias")) import.alias = kotlin_identifier_text(*alias, source);
        import.line = ts_node_start_point(node).row + 1;
        import.is_wildcard = kotlin_child_of_kind(node, "wildcard_import").has_value();
        facts.imports.push_back(std::move(import));
      }
      return false;
    }
    if (kind == "package_header") {
      auto identifier = kotlin_child_of_kind(node, "identifier");
      facts.package_name =
          identifier ? std::optional<std::string>(kotlin_dotted_identifier(*identifier, source)) : std::nullopt;
      return false;
    }
    return true;
  });
  return facts;
}

KotlinFactsPtr kotlin_facts_from_tree(const TSTree* tree, std::string_view source) {
  auto facts = std::make_shared<const KotlinFacts>(walk_kotlin_tree(ts_tree_root_node(tree), source));
  memo_put(content_hash(source), facts);
  return facts;
}

std::optional<KotlinFactsPtr> kotlin_facts(std::string_view source) {
  if (auto cached = memo_get(content_hash(source))) return cached;
  const TSLanguage* grammar = grammar_for_name("kotlin");
  if (grammar == nullptr) return std::nullopt;
  TreePtr tree = parse_with_cached_parser("kotlin", grammar, source);
  if (!tree) return std::nullopt;
  return kotlin_facts_from_tree(tree.get(), source);
}

size_t kotlin_facts_memo_size() { return kotlin_facts_memo().size(); }

}  // namespace quorvel
