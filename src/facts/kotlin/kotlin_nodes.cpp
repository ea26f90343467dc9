/*
 * Reads names, types, modifiers and initializer calls from the nodes of a Kotlin syntax tree, and
 * keeps the chain of ancestors above the node a walk stands on. The readers hold no state: they
 * take a node with the source it was parsed from, and a missing child gives an empty or
 * unspecified answer. The chain is stateful and depends on call order: it has to be cut to the
 * current node's depth before it is asked, and the node pushed only afterwards, ahead of its
 * children. Each entry inherits its parent's answers, so a question needs no climb to the root.
 */
#include "facts/kotlin/kotlin_nodes.h"

#include <algorithm>

#include "languages/languages.h"
#include "parsers/extract.h"
#include "util/text.h"

namespace quorvel {
namespace {

namespace nk = node_kinds;

// Takes off any number of backquotes at both ends, so `in` gives in. Text made of nothing else
// gives an empty view; past that check the search from the end is sure to find a character.
std::string_view trim_backquotes(std::string_view text) {
  const size_t a = text.find_first_not_of('`');
  if (a == std::string_view::npos) return {};
  return text.substr(a, text.find_last_not_of('`') - a + 1);
}

bool is_type_node_kind(std::string_view kind) {
  return kind == "user_type" || kind == "nullable_type" || kind == "parenthesized_type" || kind == "function_type" ||
         kind == "not_nullable_type";
}

}  // namespace

std::optional<TSNode> kotlin_first_named_child(TSNode node) {
  if (ts_node_named_child_count(node) == 0) return std::nullopt;
  TSNode child = ts_node_named_child(node, 0);
  if (ts_node_is_null(child)) return std::nullopt;
  return child;
}

// Joins the direct simple_identifier children and puts the dots in itself, so spacing in the
// source does not matter: a . `in` . b gives a.in.b. A flag, not the emptiness of the result,
// decides on the dot, so an empty first segment is still followed by one.
std::string kotlin_dotted_identifier(TSNode node, std::string_view source) {
  std::string dotted;
  bool first = true;
  kotlin_each_child(node, [&](TSNode child) {
    if (node_kind(child) != "simple_identifier") return true;
    if (!first) dotted.push_back('.');
    dotted += trim_backquotes(node_text(child, source).value_or(std::string_view()));
    first = false;
    return true;
  });
  return dotted;
}

std::optional<std::string> kotlin_user_type_name(TSNode node, std::string_view source) {
  // Depth first over a cursor: types can nest as deep as the input does.
  std::optional<TSNode> found;
  preorder_walk(node, [&](TSNode current, uint32_t) {
    if (found) return false;  // the first user_type wins; skip the rest
    if (node_kind(current) == "user_type") {
      found = current;
      return false;
    }
    return true;
  });
  if (!found) return std::nullopt;
  std::optional<std::string_view> last;
  bool has_segment = false;
  // Direct children alone are read and the last one wins: the segments java, util and List give
  // List. Names nested deeper, inside other nodes, are not looked at.
  kotlin_each_child(*found, [&](TSNode child) {
    if (node_kind(child) == "type_identifier") {
      last = node_text(child, source);
      has_segment = true;
    }
    return true;
  });
  if (!has_segment || !last) return std::nullopt;
  return std::string(*last);
}

std::optional<std::string> kotlin_type_child_name(TSNode node, std::string_view source) {
  std::optional<TSNode> type;
  kotlin_each_child(node, [&](TSNode child) {
    const std::string_view kind = node_kind(child);
    // Other type forms, such as function_type, are not accepted, so a property of a function type
    // gets no name here.
    if (kind == "user_type" || kind == "nullable_type") type = child;
    return !type;
  });
  if (!type) return std::nullopt;
  return kotlin_user_type_name(*type, source);
}

// Position tells the receiver: in "fun String.f()" the type stands before the name, while in "fun
// f(): String" the name ends the scan before the return type is reached.
std::optional<TSNode> kotlin_receiver_type_node(TSNode node) {
  const std::string_view kind = node_kind(node);
  if (kind != "function_declaration" && kind != "property_declaration") return std::nullopt;
  std::optional<TSNode> receiver;
  kotlin_each_child(node, [&](TSNode child) {
    const std::string_view k = node_kind(child);
    if (k == "simple_identifier" || k == "variable_declaration" || k == "multi_variable_declaration" ||
        k == "function_value_parameters") {
      return false;  // the name comes first: no receiver
    }
    if (is_type_node_kind(k)) receiver = child;
    return !receiver;
  });
  return receiver;
}

std::optional<std::string> kotlin_declared_type_name(TSNode node, std::string_view source) {
  const std::string_view kind = node_kind(node);
  if (kind == "property_declaration") {
    auto variable = kotlin_child_of_kind(node, "variable_declaration");
    return variable ? kotlin_type_child_name(*variable, source) : std::nullopt;
  }
  if (kind != "function_declaration") return std::nullopt;
  // The receiver of an extension function is a type child too; the return
  // type is the first one that is not the receiver.
  const std::optional<TSNode> receiver = kotlin_receiver_type_node(node);
  std::optional<TSNode> type;
  kotlin_each_child(node, [&](TSNode child) {
    const std::string_view k = node_kind(child);
    // Compares node identity, not text, so "fun String.f(): String" still gives the second String.
    if ((k == "user_type" || k == "nullable_type") && !(receiver && ts_node_eq(child, *receiver))) type = child;
    return !type;
  });
  if (!type) return std::nullopt;
  return kotlin_user_type_name(*type, source);
}

// Unspecified means that no visibility was written, which keeps it apart from a written "public".
// Public is also the answer for a word other than the three tested.
KotlinVisibility kotlin_visibility_of_modifiers(TSNode modifiers, std::string_view source) {
  auto modifier = kotlin_child_of_kind(modifiers, "visibility_modifier");
  if (!modifier) return KotlinVisibility::Unspecified;
  const std::string_view word = trim_whitespace(node_text(*modifier, source).value_or(std::string_view()));
  if (word == "private") return KotlinVisibility::Private;
  if (word == "protected") return KotlinVisibility::Protected;
  if (word == "internal") return KotlinVisibility::Internal;
  return KotlinVisibility::Public;
}

std::vector<std::string> kotlin_annotation_names(TSNode modifiers, std::string_view source) {
  std::vector<std::string> names;
  kotlin_each_child(modifiers, [&](TSNode child) {
    if (node_kind(child) == "annotation") {
      // Takes the first type name inside the annotation, so a node holding several types gives one
      // name, and a node without a type gives none.
      if (auto name = kotlin_user_type_name(child, source)) names.push_back(std::move(*name));
    }
    return true;
  });
  return names;
}

// Recognises two shapes: "val x = make()" gives callee make without a receiver, and "val x =
// repo.find()" gives callee find with receiver repo. A longer chain such as a.b.find() is turned
// down, because its receiver is not a plain identifier.
std::optional<KotlinInitializerCall> kotlin_initializer_call(TSNode node, std::string_view source) {
  if (node_kind(node) != "property_declaration") return std::nullopt;
  // The child right after the first "=".
  std::optional<TSNode> value;
  bool after_equals = false;
  kotlin_each_child(node, [&](TSNode child) {
    if (after_equals) {
      value = child;
      return false;
    }
    // Set for one step only: the next child is taken as the value and ends the scan. Without an
    // "=" among the direct children there is no value and so no call.
    after_equals = node_kind(child) == "=";
    return true;
  });
  if (!value || node_kind(*value) != "call_expression") return std::nullopt;
  auto callee = kotlin_first_named_child(*value);
  if (!callee) return std::nullopt;
  const std::string_view callee_kind = node_kind(*callee);
  if (callee_kind == "simple_identifier") {
    auto text = node_text(*callee, source);
    if (!text) return std::nullopt;
    return KotlinInitializerCall{std::string(*text), std::nullopt};
  }
  if (callee_kind != "navigation_expression") return std::nullopt;
  auto receiver = kotlin_first_named_child(*callee);
  if (!receiver || node_kind(*receiver) != "simple_identifier") return std::nullopt;
  auto suffix = kotlin_child_of_kind(*callee, "navigation_suffix");
  if (!suffix) return std::nullopt;
  auto member = kotlin_child_of_kind(*suffix, "simple_identifier");
  if (!member) return std::nullopt;
  auto receiver_text = node_text(*receiver, source);
  auto member_text = node_text(*member, source);
  if (!receiver_text || !member_text) return std::nullopt;
  return KotlinInitializerCall{std::string(*member_text), std::string(*receiver_text)};
}

std::string kotlin_normalized_text(std::string_view source, uint64_t start, uint64_t end) {
  // Clamped first, because substr throws when the start lies beyond the text; an empty or reversed
  // range then gives an empty string.
  start = std::min<uint64_t>(start, source.size());
  end = std::min<uint64_t>(end, source.size());
  if (start >= end) return {};
  // Kept in a local because the pieces below are views into it. Runs of white space, line breaks
  // included, become one space: "fun  f(" and "a: Int)" on two lines give "fun f( a: Int)".
  const std::string text = utf8_lossy(source.substr(start, end - start));
  std::string out;
  for (std::string_view piece : split_whitespace(text)) {
    if (!out.empty()) out.push_back(' ');
    out += piece;
  }
  return out;
}

// Matches whole runs of alphanumeric characters, so "inner class" has the word inner and
// "innermost" does not.
bool kotlin_node_has_word(TSNode node, std::string_view source, std::string_view word) {
  auto text = node_text(node, source);
  if (!text) return false;
  size_t pos = 0;
  size_t piece_start = 0;
  while (pos < text->size()) {
    // next_code_point moves pos past the character, so its start is kept here. In "abstract inner"
    // the space is at 8: the piece is bytes 0 to 8 and the next one starts at 9.
    const size_t at = pos;
    if (!is_alphanumeric_cp(next_code_point(*text, pos))) {
      if (text->substr(piece_start, at - piece_start) == word) return true;
      piece_start = pos;
    }
  }
  // The last piece has no separator behind it, so the loop has not compared it yet.
  return text->substr(piece_start) == word;
}

// Keeps the entries 0 to depth - 1; a depth at or beyond the length changes nothing. Scope indexes
// set in the remaining entries stay right, since they refer to the entry itself or to one nearer
// the root.
void KotlinAncestors::truncate(size_t depth) {
  if (depth < entries_.size()) entries_.resize(depth);
}

void KotlinAncestors::push(TSNode node) {
  Entry entry;
  entry.node = node;
  if (!entries_.empty()) {
    // A reference into the vector, so it must not be used after the push_back below, which may
    // move the entries.
    const Entry& up = entries_.back();
    entry.locality = up.locality;
    entry.local_scope = up.local_scope;
    entry.parameter_scope = up.parameter_scope;
    entry.enclosing_class = up.enclosing_class;
  }
  const auto index = static_cast<uint32_t>(entries_.size());
  const std::string_view kind = node_kind(node);
  // The nearest ancestor with a say decides: a kind in neither list keeps the inherited locality,
  // and one in both lists would count as not local.
  if (nk::is_one_of(kind, nk::kKotlinNotLocalAncestors)) {
    entry.locality = Locality::NotLocal;
  } else if (nk::is_one_of(kind, nk::kKotlinLocalAncestors)) {
    entry.locality = Locality::Local;
  }
  // A node that opens a scope names itself by the index it is about to get, which is why the index
  // is taken before the push. A function body inside a class thus changes local_scope and leaves
  // enclosing_class as inherited.
  if (kind == "statements" || kind == "function_body" || kind == "lambda_literal" || kind == "anonymous_initializer" ||
      kind == "control_structure_body") {
    entry.local_scope = index;
  }
  if (kind == "anonymous_function" || kind == "secondary_constructor" || kind == "function_declaration") {
    entry.parameter_scope = index;
  }
  if (kind == "class_declaration" || kind == "object_declaration") entry.enclosing_class = index;
  entries_.push_back(entry);
}

// An index outside the chain gives none instead of reading past the vector.
std::optional<TSNode> KotlinAncestors::at(uint32_t index) const {
  if (index >= entries_.size()) return std::nullopt;
  return entries_[index].node;
}

std::optional<TSNode> KotlinAncestors::parent() const {
  if (entries_.empty()) return std::nullopt;
  return entries_.back().node;
}

std::optional<TSNode> KotlinAncestors::grandparent() const {
  if (entries_.size() < 2) return std::nullopt;
  return entries_[entries_.size() - 2].node;
}

// At the root, with an empty chain, nothing is local.
bool KotlinAncestors::current_is_local() const {
  return !entries_.empty() && entries_.back().locality == Locality::Local;
}

std::optional<TSNode> KotlinAncestors::local_scope() const {
  return entries_.empty() ? std::nullopt : at(entries_.back().local_scope);
}

std::optional<TSNode> KotlinAncestors::parameter_scope() const {
  return entries_.empty() ? std::nullopt : at(entries_.back().parameter_scope);
}

std::optional<TSNode> KotlinAncestors::enclosing_class() const {
  return entries_.empty() ? std::nullopt : at(entries_.back().enclosing_class);
}

std::optional<std::string> kotlin_declaration_name_in(TSNode node, const KotlinAncestors& ancestors,
                                                      std::string_view source) {
  // A secondary constructor takes the name of the class around it: "constructor(a: Int)" inside
  // class Foo is named Foo, and without an enclosing class it has no name.
  if (node_kind(node) != "secondary_constructor") return kotlin_declaration_name(node, source);
  auto owner = ancestors.enclosing_class();
  return owner ? kotlin_identifier_text(*owner, source) : std::nullopt;
}

}  // namespace quorvel
