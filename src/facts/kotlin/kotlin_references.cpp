/*
 * Turns syntax nodes into two kinds of records appended to the facts: local names with the byte
 * range where they are visible, and uses of names with the receiver written before them. The steps
 * keep no state of their own. They run once per visited node, before that node joins the
 * ancestors, so ancestors.parent() is the real parent. Since the walk also enters the children, a
 * nested expression is recorded piece by piece: a.b.c yields c with path [a, b], b with receiver
 * a, and a alone. The steps divide the node kinds so that one written name does not give two
 * references.
 */
#include "facts/kotlin/kotlin_references.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "facts/kotlin/kotlin_nodes.h"
#include "languages/languages.h"
#include "parsers/extract.h"

namespace quorvel {
namespace {

// Parents under which a simple_identifier stands for a value. The grammar
// calls the spread of a vararg argument "spread_expression".
constexpr std::string_view kValuePositions[] = {
    "type_test", "statements", "assignment", "range_test", "when_subject", "as_expression", "if_expression",
    "function_body", "when_condition", "spread_expression", "indexing_suffix", "jump_expression",
    "elvis_expression", "infix_expression", "range_expression", "check_expression", "prefix_expression",
    "property_delegate", "postfix_expression", "collection_literal", "additive_expression", "equality_expression",
    "indexing_expression", "explicit_delegation", "property_declaration", "comparison_expression",
    "control_structure_body", "disjunction_expression", "conjunction_expression", "interpolated_expression",
    "parenthesized_expression", "multiplicative_expression",
};

// An absent node compares unequal, so callers can pass the result of a lookup without testing it
// first.
bool same_node(const std::optional<TSNode>& a, TSNode b) { return a && ts_node_eq(*a, b); }

// ---- Local bindings ----

void push_binding(KotlinFacts& facts, std::string name, std::optional<std::string> declared_type, TSNode scope) {
  // Visibility starts where the scope starts, so a name bound here is visible in the whole scope.
  // Local declarations fill in their own binding instead, because theirs may start later and may
  // carry an initialiser call.
  KotlinLocalBinding binding;
  binding.name = std::move(name);
  binding.declared_type = std::move(declared_type);
  binding.visible_from = ts_node_start_byte(scope);
  binding.scope_start = ts_node_start_byte(scope);
  binding.scope_end = ts_node_end_byte(scope);
  facts.locals.push_back(std::move(binding));
}

// The direct variable_declaration children of `node`, each visible in all of
// `scope`.
void bind_variable_declarations(TSNode node, TSNode scope, std::string_view source, KotlinFacts& facts) {
  kotlin_each_child(node, [&](TSNode child) {
    if (node_kind(child) != "variable_declaration") return true;
    if (auto name = kotlin_identifier_text(child, source)) {
      push_binding(facts, std::move(*name), kotlin_type_child_name(child, source), scope);
    }
    return true;
  });
}

// ---- References ----

void push_reference(KotlinFacts& facts, KotlinReferenceKind kind, std::optional<std::string_view> name,
                    TSNode name_node, KotlinReceiver receiver) {
  // The one filter for unreadable names: callers pass node_text results on unchecked, and an
  // absent or empty text records nothing.
  if (!name || name->empty()) return;
  KotlinReference reference;
  reference.receiver = std::move(receiver);
  reference.name = std::string(*name);
  reference.offset = ts_node_start_byte(name_node);
  // Tree-sitter rows count from 0 and recorded lines from 1. The offset is that of the name
  // itself, not of the whole expression, and the walker later sorts the references by it.
  reference.line = ts_node_start_point(name_node).row + 1;
  reference.kind = kind;
  facts.references.push_back(std::move(reference));
}

// Unknown differs from None: None says that nothing stands before the name, Unknown that something
// does but cannot be expressed as a name, call or path.
KotlinReceiver unknown_receiver() { return KotlinReceiver{KotlinReceiver::Unknown{}}; }

// The member identifier inside a navigation_suffix.
std::optional<TSNode> suffix_member(TSNode expression) {
  // Empty when there is no suffix, or when the suffix holds no simple_identifier; reference_member
  // then records nothing.
  auto suffix = kotlin_child_of_kind(expression, "navigation_suffix");
  if (!suffix) return std::nullopt;
  return kotlin_child_of_kind(*suffix, "simple_identifier");
}

// A dotted chain a.b.c (possibly this.a.b) as a path, outermost first.
KotlinReceiver path_receiver(TSNode chain, std::string_view source) {
  // Measure the chain first, cheaply: a chain too long for a path is unknown.
  size_t levels = 0;
  for (std::optional<TSNode> level = chain; level && node_kind(*level) == "navigation_expression";
       level = kotlin_first_named_child(*level)) {
    // With the limit of 32, at most 31 navigation levels pass. Together with the name or this at
    // the root they make 32 parts, which is also what levels + 1 reserves below.
    if (++levels >= kKotlinMaxReceiverPath) return unknown_receiver();
  }
  std::vector<std::string> parts;
  parts.reserve(levels + 1);
  TSNode level = chain;
  // Descends from the last member to the root, so the parts are collected backwards. For a.b.c it
  // gathers c, b, a, and the reverse after the loop gives [a, b, c].
  while (true) {
    const std::string_view kind = node_kind(level);
    if (kind == "simple_identifier") {
      auto text = node_text(level, source);
      if (!text) return unknown_receiver();
      parts.emplace_back(*text);
      break;
    }
    if (kind == "this_expression") {
      parts.emplace_back("this");
      break;
    }
    // Any other root, such as the call in f().a.b, makes the whole receiver unknown; a path
    // without its root would read as if it began at a.
    if (kind != "navigation_expression") return unknown_receiver();
    auto member = suffix_member(level);
    auto text = member ? node_text(*member, source) : std::nullopt;
    if (!text) return unknown_receiver();
    parts.emplace_back(*text);
    auto next = kotlin_first_named_child(level);
    if (!next) return unknown_receiver();
    level = *next;
  }
  std::reverse(parts.begin(), parts.end());
  return KotlinReceiver{KotlinReceiver::Path{std::move(parts)}};
}

// What stands before the member of a navigation_expression or
// directly_assignable_expression.
KotlinReceiver member_receiver(TSNode expression, std::string_view source) {
  // The first named child is the expression left of the last member. For x.m it is the name x, for
  // x().m a call, and for a.b.m the navigation_expression a.b, which becomes a path.
  auto first = kotlin_first_named_child(expression);
  if (!first) return KotlinReceiver{KotlinReceiver::None{}};
  const std::string_view kind = node_kind(*first);
  if (kind == "simple_identifier" || kind == "type_identifier") {
    auto text = node_text(*first, source);
    if (!text) return unknown_receiver();
    return KotlinReceiver{KotlinReceiver::Name{std::string(*text)}};
  }
  if (kind == "this_expression") return KotlinReceiver{KotlinReceiver::This{}};
  if (kind == "call_expression") {
    auto callee = kotlin_first_named_child(*first);
    // Only a plain callee can be named as a call result: f().m gives f, while r.f().m has a
    // navigation_expression as callee and stays unknown.
    if (!callee || node_kind(*callee) != "simple_identifier") return unknown_receiver();
    auto text = node_text(*callee, source);
    if (!text) return unknown_receiver();
    return KotlinReceiver{KotlinReceiver::CallResult{std::string(*text)}};
  }
  if (kind == "navigation_expression") return path_receiver(*first, source);
  return unknown_receiver();
}

// Handles f(...) only. In r.f(...) the callee is a navigation_expression, which reference_member
// records as a call when the walk reaches it. The plain callee is not recorded again as a
// simple_identifier, because call_expression is not among the value positions.
void reference_call(TSNode node, std::string_view source, KotlinFacts& facts) {
  auto callee = kotlin_first_named_child(node);
  if (!callee || node_kind(*callee) != "simple_identifier") return;
  push_reference(facts, KotlinReferenceKind::Call, node_text(*callee, source), *callee,
                 KotlinReceiver{KotlinReceiver::None{}});
}

void reference_member(TSNode node, const KotlinAncestors& ancestors, std::string_view source, KotlinFacts& facts) {
  auto member = suffix_member(node);
  if (!member) return;
  auto parent = ancestors.parent();
  // Being under a call is not enough; the node must be the callee itself, that is, the first named
  // child of the call. Otherwise it counts as an access, as a.b does in g(a.b).
  const bool called =
      parent && node_kind(*parent) == "call_expression" && same_node(kotlin_first_named_child(*parent), node);
  push_reference(facts, called ? KotlinReferenceKind::Call : KotlinReferenceKind::Access, node_text(*member, source),
                 *member, member_receiver(node, source));
}

void reference_user_type(TSNode node, std::string_view source, KotlinFacts& facts) {
  // Only direct type_identifier children are segments of this type's name; a user_type nested
  // deeper, as in type arguments, gets its own visit. For A.B.C the name is C and the receiver the
  // path [A, B].
  std::vector<TSNode> segments;
  kotlin_each_child(node, [&](TSNode child) {
    if (node_kind(child) == "type_identifier") segments.push_back(child);
    return true;
  });
  if (segments.empty()) return;
  KotlinReceiver receiver{KotlinReceiver::None{}};
  if (segments.size() >= 2) {
    std::vector<std::string> qualifier;
    for (size_t i = 0; i + 1 < segments.size(); ++i) {
      auto text = node_text(segments[i], source);
      if (!text) {
        receiver = unknown_receiver();
        break;
      }
      qualifier.emplace_back(*text);
    }
    // Holds only if the loop read all segments but the last. After a break the qualifier is
    // shorter, so the unknown receiver set there survives.
    if (qualifier.size() + 1 == segments.size()) receiver = KotlinReceiver{KotlinReceiver::Path{std::move(qualifier)}};
  }
  push_reference(facts, KotlinReferenceKind::TypeRef, node_text(segments.back(), source), segments.back(),
                 std::move(receiver));
}

void reference_callable(TSNode node, std::string_view source, KotlinFacts& facts) {
  std::vector<TSNode> named;
  kotlin_each_child(node, [&](TSNode child) {
    if (ts_node_is_named(child)) named.push_back(child);
    return true;
  });
  if (named.empty()) return;
  // A single named child means nothing stands before the name, as in ::f. With more, as in A::f,
  // the first is recorded as an access of A and the last as a callable reference to f with
  // receiver A.
  if (named.size() == 1) {
    push_reference(facts, KotlinReferenceKind::CallableRef, node_text(named[0], source), named[0],
                   KotlinReceiver{KotlinReceiver::None{}});
    return;
  }
  const std::optional<std::string_view> owner = node_text(named.front(), source);
  push_reference(facts, KotlinReferenceKind::Access, owner, named.front(), KotlinReceiver{KotlinReceiver::None{}});
  // If the owner's text is unreadable, push_reference drops the access above, but the member is
  // still recorded, with an unknown receiver.
  KotlinReceiver receiver =
      owner ? KotlinReceiver{KotlinReceiver::Name{std::string(*owner)}} : unknown_receiver();
  push_reference(facts, KotlinReferenceKind::CallableRef, node_text(named.back(), source), named.back(),
                 std::move(receiver));
}

// Whether a simple_identifier under `parent` stands for a value.
bool in_value_position(TSNode identifier, TSNode parent) {
  const std::string_view kind = node_kind(parent);
  if (node_kinds::is_one_of(kind, kValuePositions)) return true;
  if (kind == "value_argument") {
    // The label of a named argument (name = x) is not a use.
    return !(ts_node_named_child_count(parent) >= 2 && same_node(kotlin_first_named_child(parent), identifier));
  }
  if (kind == "navigation_expression" || kind == "directly_assignable_expression") {
    // Only the leftmost identifier is a value of its own here; the members after it are recorded
    // by reference_member.
    return same_node(kotlin_first_named_child(parent), identifier);
  }
  return false;
}

}  // namespace

// Records nothing unless the declaration has a name and an enclosing local scope. The scope range
// is that of the enclosing block, while visible_from lies at the declaration: after val x = x + 1
// ends for a property, so the inner x does not resolve to the new one, but at the start of a
// function, which may call itself.
void kotlin_record_local_declaration(TSNode node, const KotlinAncestors& ancestors, std::string_view source,
                                     KotlinFacts& facts) {
  auto name = kotlin_declaration_name_in(node, ancestors, source);
  if (!name) return;
  auto scope = ancestors.local_scope();
  if (!scope) return;
  KotlinLocalBinding binding;
  binding.name = std::move(*name);
  binding.declared_type = kotlin_declared_type_name(node, source);
  binding.initializer_call = kotlin_initializer_call(node, source);
  // A local property is not in scope inside its own initialiser.
  binding.visible_from =
      node_kind(node) == "property_declaration" ? ts_node_end_byte(node) : ts_node_start_byte(node);
  binding.scope_start = ts_node_start_byte(*scope);
  binding.scope_end = ts_node_end_byte(*scope);
  facts.locals.push_back(std::move(binding));
}

void kotlin_binding_step(TSNode node, const KotlinAncestors& ancestors, std::string_view source, KotlinFacts& facts) {
  const std::string_view kind = node_kind(node);
  if (kind == "parameter") {
    // The scope is looked up among the ancestors because the parameter node covers only its own
    // text; the name must be visible across the whole function or constructor.
    auto scope = ancestors.parameter_scope();
    if (!scope) return;
    auto name = kotlin_identifier_text(node, source);
    if (!name) return;
    push_binding(facts, std::move(*name), kotlin_type_child_name(node, source), *scope);
  } else if (kind == "lambda_parameters") {
    if (auto lambda = ancestors.parent()) bind_variable_declarations(node, *lambda, source, facts);
  } else if (kind == "for_statement") {
    // The loop and catch nodes are themselves the scope, so no ancestor is needed and the names
    // end with the statement or block.
    bind_variable_declarations(node, node, source, facts);
  } else if (kind == "catch_block") {
    bind_variable_declarations(node, node, source, facts);
    // The caught name keeps its backquotes, as written.
    auto identifier = kotlin_child_of_kind(node, "simple_identifier");
    if (!identifier) return;
    auto text = node_text(*identifier, source);
    if (!text) return;
    push_binding(facts, std::string(*text), kotlin_type_child_name(node, source), node);
  }
}

void kotlin_reference_step(TSNode node, const KotlinAncestors& ancestors, std::string_view source,
                           KotlinFacts& facts) {
  const std::string_view kind = node_kind(node);
  if (kind == "call_expression") {
    reference_call(node, source, facts);
  } else if (kind == "navigation_expression" || kind == "directly_assignable_expression") {
    reference_member(node, ancestors, source, facts);
  } else if (kind == "user_type") {
    reference_user_type(node, source, facts);
  } else if (kind == "callable_reference") {
    reference_callable(node, source, facts);
  } else if (kind == "interpolated_identifier") {
    push_reference(facts, KotlinReferenceKind::Access, node_text(node, source), node,
                   KotlinReceiver{KotlinReceiver::None{}});
  } else if (kind == "simple_identifier") {
    // An identifier's meaning depends on its parent. Names in other positions, such as argument
    // labels or members after a dot, are passed over here.
    auto parent = ancestors.parent();
    if (parent && in_value_position(node, *parent)) {
      push_reference(facts, KotlinReferenceKind::Access, node_text(node, source), node,
                     KotlinReceiver{KotlinReceiver::None{}});
    }
  }
}

}  // namespace quorvel
