#pragma once
// Small readers of Kotlin syntax nodes that the facts walker shares between
// its declaration, binding and reference steps. Node texts are the source
// bytes of the node's range (`node_text`, parsers/extract.h); a text that
// is not valid UTF-8 counts as absent.
//
// Asking tree-sitter for a node's parent or next sibling costs a descent from
// the root, so the walker keeps the ancestors of the node it visits itself
// (`KotlinAncestors`) and the helpers that look upwards read them.
#include <tree_sitter/api.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "facts/kotlin/kotlin_facts.h"
#include "parsers/ts_walk.h"

namespace quorvel {

// Calls f(child) for every direct child (named and anonymous) in source order
// while f returns true. A cursor keeps this linear in the number of children.
template <class F>
void kotlin_each_child(TSNode node, F&& f) {
  for_each_child(node, std::forward<F>(f));
}

// The first direct child that is a named node.
std::optional<TSNode> kotlin_first_named_child(TSNode node);
// The texts of the node's direct simple_identifier children, backquotes
// trimmed, joined with "."; empty when there are none.
std::string kotlin_dotted_identifier(TSNode node, std::string_view source);
// The first user_type at or below the node (depth first, children in source
// order): the text of its last direct type_identifier child. None without a
// user_type, or when the first one has no type_identifier.
std::optional<std::string> kotlin_user_type_name(TSNode node, std::string_view source);
// kotlin_user_type_name of the first direct user_type or nullable_type child.
std::optional<std::string> kotlin_type_child_name(TSNode node, std::string_view source);
// The type node written before the name of an extension function or
// property (fun R.name, val R.name); none for other declarations.
std::optional<TSNode> kotlin_receiver_type_node(TSNode node);
// A property's type (from its variable_declaration) or a function's return
// type (its first user_type or nullable_type child after an extension
// receiver); none for other kinds.
std::optional<std::string> kotlin_declared_type_name(TSNode node, std::string_view source);
// The visibility_modifier of a modifiers node; Unspecified without one.
KotlinVisibility kotlin_visibility_of_modifiers(TSNode modifiers, std::string_view source);
// The type names of a modifiers node's annotations, in source order.
std::vector<std::string> kotlin_annotation_names(TSNode modifiers, std::string_view source);
// A property_declaration initialised directly by a call: f(...) gives the
// callee f, r.f(...) the callee f with the receiver r.
std::optional<KotlinInitializerCall> kotlin_initializer_call(TSNode node, std::string_view source);
// The source between two offsets (clamped), decoded lossily, with every run of
// white space collapsed to one space and none at either end.
std::string kotlin_normalized_text(std::string_view source, uint64_t start, uint64_t end);
// Whether the node's text, cut at every character that is not a letter or a
// digit, has a piece equal to `word`.
bool kotlin_node_has_word(TSNode node, std::string_view source, std::string_view word);

// The ancestors of the node being visited, outermost first, kept as the walk
// goes down together with the nearest ancestor of each kind that the steps
// look up, so that no lookup climbs the tree.
class KotlinAncestors {
 public:
  size_t depth() const { return entries_.size(); }
  // Forgets the ancestors at `depth` and below (the walk left their subtrees).
  void truncate(size_t depth);
  // Enters `node`: it becomes the parent of the nodes visited next.
  void push(TSNode node);

  std::optional<TSNode> parent() const;
  std::optional<TSNode> grandparent() const;
  // kotlin_is_local_declaration of the current node: an ancestor of a local
  // kind (function_body, lambda_literal, ...) comes before any class_body,
  // enum_class_body or source_file.
  bool current_is_local() const;
  // The nearest statements, function_body, lambda_literal,
  // anonymous_initializer or control_structure_body: the scope of a local
  // declaration.
  std::optional<TSNode> local_scope() const;
  // The nearest anonymous_function, secondary_constructor or
  // function_declaration: the scope of a parameter.
  std::optional<TSNode> parameter_scope() const;
  // The nearest class_declaration or object_declaration.
  std::optional<TSNode> enclosing_class() const;

 private:
  enum class Locality : uint8_t { Unknown, Local, NotLocal };
  static constexpr uint32_t kNone = UINT32_MAX;
  struct Entry {
    TSNode node;
    Locality locality = Locality::Unknown;  // decided by this node or above
    uint32_t local_scope = kNone;           // entry indexes, this one included
    uint32_t parameter_scope = kNone;
    uint32_t enclosing_class = kNone;
  };
  std::optional<TSNode> at(uint32_t index) const;
  std::vector<Entry> entries_;
};

// kotlin_declaration_name (parsers/extract.h), with the class of a
// secondary constructor taken from the ancestors.
std::optional<std::string> kotlin_declaration_name_in(TSNode node, const KotlinAncestors& ancestors,
                                                      std::string_view source);

}  // namespace quorvel
