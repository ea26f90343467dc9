#include "facts/kotlin/kotlin_walker.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "facts/kotlin/kotlin_nodes.h"
#include "facts/kotlin/kotlin_references.h"
#include "parsers/extract.h"

namespace quorvel {
namespace {

// The end of a declaration as (1-based line, byte); for a property it covers
// the getter and setter that follow it.
struct Extent {
  uint32_t end_line = 0;
  uint32_t end_byte = 0;
};

Extent own_extent(TSNode node) { return {ts_node_end_point(node).row + 1, ts_node_end_byte(node)}; }

struct WorkItem {
  TSNode node;
  uint32_t depth = 0;  // the root is 0
  Extent extent;
};

// An enclosing non-local type: its name and declared visibility, and the
// depth of its node (it encloses the nodes below that depth in its subtree).
struct ScopeEntry {
  std::string name;
  KotlinVisibility visibility = KotlinVisibility::Unspecified;
  uint32_t depth = 0;
};

KotlinVisibility counted_as_public(KotlinVisibility v) {
  return v == KotlinVisibility::Unspecified ? KotlinVisibility::Public : v;
}

// What callers outside see of a member with visibility `own`: no more than the
// most restrictive enclosing type. An override that states no visibility
// inherits it, which stays unspecified inside public types.
KotlinVisibility effective_visibility(KotlinVisibility own, bool is_override, std::span<const ScopeEntry> scopes) {
  KotlinVisibility enclosing = KotlinVisibility::Public;
  for (const ScopeEntry& scope : scopes) enclosing = std::min(enclosing, counted_as_public(scope.visibility));
  if (is_override && own == KotlinVisibility::Unspecified) {
    return enclosing == KotlinVisibility::Public ? KotlinVisibility::Unspecified : enclosing;
  }
  return std::min(enclosing, counted_as_public(own));
}

bool is_body_kind(std::string_view kind) {
  return kind == "class_body" || kind == "statements" || kind == "enum_class_body" || kind == "function_body";
}

// The direct children of a declaration that the declaration step reads.
struct DeclarationParts {
  std::optional<TSNode> modifiers;
  std::optional<TSNode> body;
  std::optional<TSNode> equals_or_delegate;  // the first "=" or property_delegate
  std::optional<TSNode> parameters;          // function_value_parameters
  std::vector<TSNode> delegation_specifiers;
};

class KotlinWalker {
 public:
  KotlinWalker(TSNode root, std::string_view source) : source_(source), cursor_(ts_tree_cursor_new(root)) {}
  ~KotlinWalker() { ts_tree_cursor_delete(&cursor_); }
  KotlinWalker(const KotlinWalker&) = delete;
  KotlinWalker& operator=(const KotlinWalker&) = delete;

  KotlinFacts run(TSNode root) {
    if (ts_node_is_null(root)) return std::move(facts_);
    stack_.push_back({root, 0, own_extent(root)});
    while (!stack_.empty()) {
      const WorkItem item = stack_.back();
      stack_.pop_back();
      // The stack is depth first: everything at this depth or deeper on the
      // current path is finished.
      ancestors_.truncate(item.depth);
      while (!scopes_.empty() && scopes_.back().depth >= item.depth) scopes_.pop_back();
      if (visit(item)) {
        ancestors_.push(item.node);
        push_children(item.node, item.depth + 1);
      }
    }
    finalise();
    return std::move(facts_);
  }

 private:
  // Runs the steps for one node; false when its children are not visited.
  bool visit(const WorkItem& item) {
    const std::string_view kind = node_kind(item.node);
    if (kind == "import_header") {
      record_import(item.node);
      return false;
    }
    if (kind == "package_header") {
      auto identifier = kotlin_child_of_kind(item.node, "identifier");
      facts_.package_name =
          identifier ? std::optional<std::string>(kotlin_dotted_identifier(*identifier, source_)) : std::nullopt;
      return false;
    }
    declaration_step(item, kind);
    kotlin_binding_step(item.node, ancestors_, source_, facts_);
    kotlin_reference_step(item.node, ancestors_, source_, facts_);
    return true;
  }

  void record_import(TSNode node) {
    auto identifier = kotlin_child_of_kind(node, "identifier");
    if (!identifier) return;
    KotlinImport import;
    import.path = kotlin_dotted_identifier(*identifier, source_);
    if (auto alias = kotlin_child_of_kind(node, "import_alias")) import.alias = kotlin_identifier_text(*alias, source_);
    import.line = ts_node_start_point(node).row + 1;
    import.is_wildcard = kotlin_child_of_kind(node, "wildcard_import").has_value();
    facts_.imports.push_back(std::move(import));
  }

  void declaration_step(const WorkItem& item, std::string_view kind) {
    const std::optional<std::string_view> label = kotlin_declaration_kind(item.node);
    if (!label) {
      if (kind == "class_parameter") declare_class_parameter(item.node);
      return;
    }
    if (ancestors_.current_is_local()) {
      kotlin_record_local_declaration(item.node, ancestors_, source_, facts_);
      return;
    }
    declare(item, *label);
  }

  DeclarationParts parts_of(TSNode node) {
    DeclarationParts parts;
    each_child(node, [&](TSNode child) {
      const std::string_view kind = node_kind(child);
      if (kind == "modifiers" && !parts.modifiers) parts.modifiers = child;
      if (is_body_kind(kind) && !parts.body) parts.body = child;
      if ((kind == "=" || kind == "property_delegate") && !parts.equals_or_delegate) parts.equals_or_delegate = child;
      if (kind == "function_value_parameters" && !parts.parameters) parts.parameters = child;
      if (kind == "delegation_specifier") parts.delegation_specifiers.push_back(child);
    });
    return parts;
  }

  std::vector<std::string> scope_names() const {
    std::vector<std::string> names;
    names.reserve(scopes_.size());
    for (const ScopeEntry& scope : scopes_) names.push_back(scope.name);
    return names;
  }

  void apply_modifiers(KotlinDeclaration& d, const std::optional<TSNode>& modifiers) {
    if (modifiers) {
      d.visibility = kotlin_visibility_of_modifiers(*modifiers, source_);
      d.is_override = kotlin_node_has_word(*modifiers, source_, "override");
      d.annotations = kotlin_annotation_names(*modifiers, source_);
    }
    d.effective_visibility = effective_visibility(d.visibility, d.is_override, scopes_);
  }

  void declare(const WorkItem& item, std::string_view label) {
    const TSNode node = item.node;
    if (scopes_.size() > kKotlinMaxTypeNesting) {
      // Too deep to record; the types still count for the ones below them.
      if (is_type_declaration_kind(label) && label != "typealias") {
        scopes_.push_back({std::string(), KotlinVisibility::Unspecified, item.depth});
      }
      return;
    }
    const DeclarationParts parts = parts_of(node);
    KotlinDeclaration d;
    d.name = kotlin_declaration_name_in(node, ancestors_, source_).value_or(std::string());
    d.kind = label;
    d.scopes = scope_names();
    apply_modifiers(d, parts.modifiers);
    if (parts.modifiers) d.is_inner = kotlin_node_has_word(*parts.modifiers, source_, "inner");
    if (label == "fun" && !parts.body) {
      // A body-less fun is abstract in an interface (fun -> class_body ->
      // class_declaration), or when it says so.
      const std::optional<TSNode> grandparent = ancestors_.grandparent();
      const bool in_interface = grandparent && kotlin_declaration_kind(*grandparent) == "interface";
      d.is_abstract = in_interface || (parts.modifiers && kotlin_node_has_word(*parts.modifiers, source_, "abstract"));
    }
    d.start_byte = ts_node_start_byte(node);
    d.signature_start = d.start_byte;
    d.start_line = ts_node_start_point(node).row + 1;
    d.end_line = item.extent.end_line;
    d.end_byte = item.extent.end_byte;
    if (parts.body) {
      d.signature_end = ts_node_start_byte(*parts.body);
    } else if (parts.equals_or_delegate) {
      d.signature_end = ts_node_start_byte(*parts.equals_or_delegate);
    } else {
      d.signature_end = ts_node_end_byte(node);
    }
    d.signature = header_text(d.signature_start, d.signature_end);
    if (parts.parameters) set_arity(d, *parts.parameters);
    if (auto receiver = kotlin_receiver_type_node(node)) d.receiver_type = kotlin_user_type_name(*receiver, source_);
    d.declared_type = kotlin_declared_type_name(node, source_);
    d.initializer_call = kotlin_initializer_call(node, source_);
    if (is_type_declaration_kind(label) && label != "typealias") {
      KotlinSupertypes supertypes;
      supertypes.type_name = d.name;
      for (TSNode specifier : parts.delegation_specifiers) {
        if (auto name = kotlin_user_type_name(specifier, source_)) supertypes.supertypes.push_back(std::move(*name));
      }
      facts_.supertype_lists.push_back(std::move(supertypes));
      // The declarations inside see this type as their innermost scope.
      scopes_.push_back({d.name, d.visibility, item.depth});
    }
    facts_.declarations.push_back(std::move(d));
  }

  // Parameters, less those followed by "=" (a default value) for the minimum.
  void set_arity(KotlinDeclaration& d, TSNode parameters) {
    uint32_t count = 0;
    uint32_t defaults = 0;
    bool previous_is_parameter = false;
    each_child(parameters, [&](TSNode child) {
      const std::string_view kind = node_kind(child);
      if (previous_is_parameter && kind == "=") ++defaults;
      previous_is_parameter = kind == "parameter" && ts_node_is_named(child);
      if (previous_is_parameter) ++count;
    });
    d.max_arity = count;
    d.min_arity = count - std::min(count, defaults);
  }

  // A primary-constructor parameter declared with val or var is a property.
  void declare_class_parameter(TSNode node) {
    if (!kotlin_child_of_kind(node, "binding_pattern_kind") || ancestors_.current_is_local()) return;
    if (scopes_.size() > kKotlinMaxTypeNesting) return;
    auto name = kotlin_identifier_text(node, source_);
    if (!name) return;
    KotlinDeclaration d;
    d.name = std::move(*name);
    d.kind = "property";
    d.scopes = scope_names();
    apply_modifiers(d, kotlin_child_of_kind(node, "modifiers"));
    d.start_byte = d.signature_start = ts_node_start_byte(node);
    d.end_byte = d.signature_end = ts_node_end_byte(node);
    d.start_line = ts_node_start_point(node).row + 1;
    d.end_line = ts_node_end_point(node).row + 1;
    d.signature = header_text(d.signature_start, d.signature_end);
    d.declared_type = kotlin_type_child_name(node, source_);
    facts_.declarations.push_back(std::move(d));
  }

  // The normalised text of a header, read from at most
  // kKotlinMaxSignatureBytes bytes (cut before a UTF-8 sequence that would not
  // fit whole).
  std::string header_text(uint64_t start, uint64_t end) const {
    if (end > start && end - start > kKotlinMaxSignatureBytes) {
      end = start + kKotlinMaxSignatureBytes;
      while (end > start && end < source_.size() && (static_cast<unsigned char>(source_[end]) & 0xC0) == 0x80) --end;
    }
    return kotlin_normalized_text(source_, start, end);
  }

  // kotlin_each_child over the walker's one cursor, which every node's
  // children are read through (no cursor allocation per node).
  template <class F>
  void each_child(TSNode node, F&& f) {
    ts_tree_cursor_reset(&cursor_, node);
    if (!ts_tree_cursor_goto_first_child(&cursor_)) return;
    do {
      f(ts_tree_cursor_current_node(&cursor_));
    } while (ts_tree_cursor_goto_next_sibling(&cursor_));
  }

  // Pushes the children in reverse source order, so that they are visited in
  // source order, each subtree before its next sibling.
  void push_children(TSNode node, uint32_t depth) {
    children_.clear();
    each_child(node, [&](TSNode child) { children_.push_back(child); });
    const size_t base = stack_.size();
    stack_.resize(base + children_.size());
    for (size_t i = 0; i < children_.size(); ++i) {
      stack_[base + children_.size() - 1 - i] = WorkItem{children_[i], depth, extent_at(i)};
    }
  }

  // The extent of children_[i]; a property grows over the getter and setter
  // named siblings right after it.
  Extent extent_at(size_t i) const {
    Extent extent = own_extent(children_[i]);
    if (node_kind(children_[i]) != "property_declaration") return extent;
    for (size_t j = i + 1; j < children_.size(); ++j) {
      if (!ts_node_is_named(children_[j])) continue;
      const std::string_view kind = node_kind(children_[j]);
      if (kind != "getter" && kind != "setter") break;
      extent = own_extent(children_[j]);
    }
    return extent;
  }

  void finalise() {
    // The walk meets most records in order already; sorting is then skipped.
    const auto declaration_order = [](const KotlinDeclaration& a, const KotlinDeclaration& b) {
      if (a.start_byte != b.start_byte) return a.start_byte < b.start_byte;
      return a.end_byte > b.end_byte;
    };
    const auto reference_order = [](const KotlinReference& a, const KotlinReference& b) { return a.offset < b.offset; };
    auto& declarations = facts_.declarations;
    if (!std::is_sorted(declarations.begin(), declarations.end(), declaration_order)) {
      std::stable_sort(declarations.begin(), declarations.end(), declaration_order);
    }
    auto& references = facts_.references;
    if (!std::is_sorted(references.begin(), references.end(), reference_order)) {
      std::stable_sort(references.begin(), references.end(), reference_order);
    }
  }

  std::string_view source_;
  KotlinFacts facts_;
  std::vector<WorkItem> stack_;
  KotlinAncestors ancestors_;  // of the node being visited
  std::vector<ScopeEntry> scopes_;
  std::vector<TSNode> children_;  // scratch of push_children
  TSTreeCursor cursor_;           // reset onto each node whose children are read
};

}  // namespace

KotlinFacts walk_kotlin_tree(TSNode root, std::string_view source) { return KotlinWalker(root, source).run(root); }

}  // namespace quorvel
