/*
 * Parses a Go file with tree-sitter and reduces the tree to plain facts, and finds a directory's
 * import path from go.mod files. GoWalker visits the tree depth first; on entering a function it
 * gathers that function's bindings and lays them on ScopeStack, so that each identifier or
 * selector met below can be marked as local and given a type where one is written out. Types are
 * read from syntax alone, without inference across calls. Both public lookups store their results
 * in the GoFactsCache, so a later change to a file is not seen through the same cache.
 */
#include "go_bindings/go_facts.h"

#include <algorithm>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "bindings/module_paths.h"
#include "parsers/extract.h"
#include "parsers/grammars.h"
#include "parsers/tree_sitter_strategy.h"
#include "parsers/ts_walk.h"
#include "source/source_store.h"
#include "util/paths.h"
#include "util/text.h"

namespace quorvel {
namespace {

// A function's own bindings: name -> its type, if one is known.
using GoScope = std::map<std::string, std::optional<GoTypeRef>>;

std::string go_node_text(TSNode node, std::string_view source) {
  return std::string(node_text(node, source).value_or(std::string_view()));
}

// Turns tree-sitter's null node into an empty optional, so callers can test for a missing field
// directly.
std::optional<TSNode> field(TSNode node, const char* name) {
  const TSNode child = ts_node_child_by_field_name(node, name, static_cast<uint32_t>(std::char_traits<char>::length(name)));
  if (ts_node_is_null(child)) return std::nullopt;
  return child;
}

std::vector<TSNode> go_named_children(TSNode node) {
  std::vector<TSNode> out;
  const uint32_t n = ts_node_named_child_count(node);
  out.reserve(n);
  for (uint32_t i = 0; i < n; ++i) out.push_back(ts_node_named_child(node, i));
  return out;
}

// ts_node_child_by_field_name gives just the first match, while `var a, b int` has two children
// under "name". The cursor is needed to see the field of each child, and it owns memory that must
// be released with ts_tree_cursor_delete.
std::vector<TSNode> go_children_by_field(TSNode node, std::string_view name) {
  std::vector<TSNode> out;
  if (ts_node_child_count(node) == 0) return out;
  TSTreeCursor cursor = ts_tree_cursor_new(node);
  if (ts_tree_cursor_goto_first_child(&cursor)) {
    do {
      const char* f = ts_tree_cursor_current_field_name(&cursor);
      if (f != nullptr && name == f) out.push_back(ts_tree_cursor_current_node(&cursor));
    } while (ts_tree_cursor_goto_next_sibling(&cursor));
  }
  ts_tree_cursor_delete(&cursor);
  return out;
}

// Reduces a type to the named type that carries its methods, looking through pointers, parentheses
// and type arguments: `*pkg.List[int]` becomes name List, package pkg. Slices, maps, function
// types and other forms give none.
std::optional<GoTypeRef> go_type_ref(TSNode node, std::string_view source) {
  const std::string_view kind = node_kind(node);
  if (kind == "type_identifier") return GoTypeRef{go_node_text(node, source), std::nullopt};
  if (kind == "qualified_type") {
    auto name = field(node, "name");
    if (!name) return std::nullopt;
    auto package = field(node, "package");
    return GoTypeRef{go_node_text(*name, source), package ? std::optional(go_node_text(*package, source)) : std::nullopt};
  }
  if (kind == "pointer_type" || kind == "parenthesized_type") {
    if (ts_node_named_child_count(node) == 0) return std::nullopt;
    return go_type_ref(ts_node_named_child(node, 0), source);
  }
  if (kind == "generic_type") {
    auto type = field(node, "type");
    return type ? go_type_ref(*type, source) : std::nullopt;
  }
  return std::nullopt;
}

// Reads a type from a value only where the syntax spells it out: `pkg.T{}` and `&pkg.T{}` both
// give pkg.T. A call such as `NewT()` gives none, because its result type is not visible here.
std::optional<GoTypeRef> go_literal_type(TSNode node, std::string_view source) {
  const std::string_view kind = node_kind(node);
  if (kind == "unary_expression") {
    auto op = field(node, "operator");
    auto operand = field(node, "operand");
    if (op && operand && go_node_text(*op, source) == "&") return go_literal_type(*operand, source);
    return std::nullopt;
  }
  if (kind == "composite_literal") {
    auto type = field(node, "type");
    return type ? go_type_ref(*type, source) : std::nullopt;
  }
  return std::nullopt;
}

bool is_function_kind(std::string_view kind) {
  return kind == "function_declaration" || kind == "method_declaration" || kind == "func_literal";
}

// The i-th named child of a node's `field`, when both exist.
std::optional<TSNode> nth_named_of_field(TSNode node, const char* name, size_t i) {
  auto f = field(node, name);
  if (!f || i >= ts_node_named_child_count(*f)) return std::nullopt;
  return ts_node_named_child(*f, static_cast<uint32_t>(i));
}

// The bindings a function's own subtree makes (nested function literals bind
// later, in their own scopes), in that walk's order: a later binding of a
// name replaces an earlier one.
GoScope function_bindings(TSNode function, std::string_view source) {
  GoScope scope;
  // Children are pushed left to right and popped from the back, so siblings are visited right to
  // left. When two sibling statements bind the same name, the one earlier in the source is
  // therefore stored last and stays.
  std::vector<TSNode> stack{function};
  while (!stack.empty()) {
    const TSNode node = stack.back();
    stack.pop_back();
    const std::string_view kind = node_kind(node);
    if (kind == "var_spec" || kind == "const_spec" || kind == "parameter_declaration" ||
        kind == "variadic_parameter_declaration") {
      const std::optional<TSNode> type = field(node, "type");
      const std::vector<TSNode> names = go_children_by_field(node, "name");
      for (size_t i = 0; i < names.size(); ++i) {
        std::optional<GoTypeRef> bound;
        // A written type applies to each name, so `var a, b T` gives both T. Without one, names
        // and values are paired by position: in `var a, b = T{}, 1`, a gets T and b gets no type.
        if (type) {
          bound = go_type_ref(*type, source);
        } else if (auto value = nth_named_of_field(node, "value", i)) {
          bound = go_literal_type(*value, source);
        }
        // The entry is made even when the type is unknown, since its mere presence is what marks
        // the name as local.
        scope[go_node_text(names[i], source)] = std::move(bound);
      }
    } else if (kind == "short_var_declaration" || kind == "range_clause") {
      if (auto left = field(node, "left")) {
        const std::vector<TSNode> targets = go_named_children(*left);
        for (size_t i = 0; i < targets.size(); ++i) {
          if (node_kind(targets[i]) != "identifier") continue;
          std::optional<GoTypeRef> bound;
          if (kind == "short_var_declaration") {
            // In `a, b := f()` the right side has one value, so nothing is found for b at index 1;
            // a finds the call, which has no literal type. Both are still bound, without a type.
            if (auto value = nth_named_of_field(node, "right", i)) bound = go_literal_type(*value, source);
          }
          scope[go_node_text(targets[i], source)] = std::move(bound);
        }
      }
    }
    for (TSNode child : go_named_children(node)) {
      // A nested literal is skipped here and gets its own scope when GoWalker reaches it.
      // Including it would make its variables look local to the whole outer function.
      if (node_kind(child) != "func_literal") stack.push_back(child);
    }
  }
  return scope;
}

// The bindings visible at the node being walked: a function's scope is the
// enclosing one with the function's own bindings over it. Each function lays
// its bindings over the names it binds when the walk enters it and takes them
// off when the walk leaves its subtree, so a function literal costs its own
// bindings, not a copy of every binding around it.
class ScopeStack {
 public:
  // Forgets the functions at `depth` and below (the walk left their subtrees).
  void leave_to(uint32_t depth) {
    // Frame depths grow towards the back, so the loop can stop at the first shallower frame.
    while (!frames_.empty() && frames_.back().depth >= depth) {
      for (const std::string& name : frames_.back().names) {
        // The lookup is not checked because enter pushed one binding for each name in the frame.
        // Erasing a list once it is empty keeps find from calling back() on an empty vector and
        // lets a missing key mean unbound.
        auto it = bound_.find(name);
        it->second.pop_back();
        if (it->second.empty()) bound_.erase(it);
      }
      frames_.pop_back();
    }
  }
  // Enters the function at `depth` with its own bindings.
  void enter(uint32_t depth, GoScope own) {
    // Frames of this depth or deeper must have been removed with leave_to first, otherwise the
    // depth order breaks.
    Frame frame{depth, {}};
    frame.names.reserve(own.size());
    for (auto& [name, type] : own) {
      bound_[name].push_back(std::move(type));
      frame.names.push_back(name);
    }
    frames_.push_back(std::move(frame));
  }
  // The innermost binding of `name`: absent when unbound; present (with a
  // type or none) when bound.
  const std::optional<GoTypeRef>* find(const std::string& name) const {
    // The pointer refers into a stored vector, so it must not be kept across a later enter or
    // leave_to.
    auto it = bound_.find(name);
    return it == bound_.end() ? nullptr : &it->second.back();
  }

 private:
  struct Frame {
    uint32_t depth;
    std::vector<std::string> names;
  };
  // For each name, its bindings from the outermost function to the innermost; shadowing is a push
  // and leaving a function is a pop.
  std::unordered_map<std::string, std::vector<std::optional<GoTypeRef>>> bound_;
  std::vector<Frame> frames_;
};

// A node waiting to be visited, with the context it inherits from above. Carrying the parents
// along lets handle inspect them without searching the tree again.
struct Item {
  TSNode node;
  TSNode parent;       // null for the root
  TSNode grandparent;  // null near the root
  uint32_t depth = 0;  // the root is 0
  bool in_function = false;  // below a function or method declaration or literal
  bool in_receiver = false;  // the nearest parameter_list is a method's receiver
};

bool is_null(TSNode n) { return ts_node_is_null(n); }

// Collects the facts of one tree. An object serves for a single run, because run moves the
// collected facts out at the end.
class GoWalker {
 public:
  explicit GoWalker(std::string_view source) : source_(source) {}

  GoFacts run(TSNode root) {
    // When the root is some other node, var, const and type specs are not recorded as definitions,
    // since package_level then fails for them all.
    root_is_file_ = node_kind(root) == "source_file";
    stack_.push_back(Item{root, TSNode{}, TSNode{}, 0, false, false});
    while (!stack_.empty()) {
      const Item item = stack_.back();
      stack_.pop_back();
      // Depth first: the functions at this depth or deeper are finished.
      scopes_.leave_to(item.depth);
      // This has to come before the children are pushed and visited: it enters a function's scope,
      // which the names in its body are looked up in.
      handle(item);
      const std::string_view kind = node_kind(item.node);
      const bool in_function = item.in_function || is_function_kind(kind);
      bool in_receiver = item.in_receiver;
      // The flag is decided afresh at each parameter list, so a method's ordinary parameters clear
      // it and their types still count as uses.
      if (kind == "parameter_list") {
        in_receiver = !is_null(item.parent) && node_kind(item.parent) == "method_declaration" &&
                      receiver_is(item.parent, item.node);
      }
      for (TSNode child : go_named_children(item.node)) {
        stack_.push_back(Item{child, item.node, item.parent, item.depth + 1, in_function, in_receiver});
      }
    }
    // The stack yields siblings right to left, so references are collected out of source order and
    // need sorting.
    std::stable_sort(facts_.references.begin(), facts_.references.end(), [](const GoReference& a, const GoReference& b) {
      return a.line != b.line ? a.line < b.line : a.start_byte < b.start_byte;
    });
    return std::move(facts_);
  }

 private:
  static bool receiver_is(TSNode method, TSNode list) {
    auto receiver = field(method, "receiver");
    return receiver && ts_node_eq(*receiver, list);
  }

  // True for a declaration outside functions in a tree whose root is a source file.
  bool package_level(const Item& item) const { return root_is_file_ && !item.in_function; }

  GoDefinition definition(std::string name, std::optional<std::string> receiver, TSNode node) const {
    // tree-sitter counts rows from 0, while the recorded lines start at 1. The end byte is
    // exclusive.
    return GoDefinition{std::move(name), std::move(receiver), ts_node_start_byte(node), ts_node_end_byte(node),
                        ts_node_start_point(node).row + 1, ts_node_end_point(node).row + 1};
  }

  // Tells the called expression from the arguments: in `f(x)`, f is the call's function and x is
  // not. For `pkg.F()` the function is the whole selector, so handle passes the selector node
  // here.
  static bool is_call_function(TSNode node, TSNode parent) {
    if (is_null(parent) || node_kind(parent) != "call_expression") return false;
    auto function = field(parent, "function");
    return function && ts_node_eq(*function, node);
  }

  void reference(std::string name, GoQualifier qualifier, TSNode at, bool is_call) {
    facts_.references.push_back(
        GoReference{std::move(name), std::move(qualifier), ts_node_start_byte(at), ts_node_start_point(at).row + 1, is_call});
  }

  // Filters out identifiers that introduce a name or are covered elsewhere. A selector's operand,
  // for example, is already stored as the qualifier of the selector's own reference.
  bool identifier_recorded(const Item& item) const {
    if (is_null(item.parent)) return true;
    const std::string_view p = node_kind(item.parent);
    if (p == "var_spec" || p == "const_spec" || p == "labeled_statement" || p == "selector_expression" ||
        p == "function_declaration" || p == "parameter_declaration" || p == "variadic_parameter_declaration") {
      return false;
    }
    // In `T{Name: v}` the key and the value each sit in a literal_element; only the key's has no
    // named sibling before it, so Name is dropped and v is recorded.
    if (p == "literal_element" && !is_null(item.grandparent) && node_kind(item.grandparent) == "keyed_element" &&
        ts_node_is_null(ts_node_prev_named_sibling(item.parent))) {
      return false;  // the key of a keyed element
    }
    return true;
  }

  void handle(const Item& item) {
    const TSNode node = item.node;
    const std::string_view kind = node_kind(node);
    if (kind == "package_clause") {
      if (ts_node_named_child_count(node) > 0) facts_.package = go_node_text(ts_node_named_child(node, 0), source_);
    } else if (kind == "import_spec") {
      auto path = field(node, "path");
      if (!path) return;
      std::string_view text = node_text(*path, source_).value_or(std::string_view());
      while (!text.empty() && (text.front() == '"' || text.front() == '`')) text.remove_prefix(1);
      while (!text.empty() && (text.back() == '"' || text.back() == '`')) text.remove_suffix(1);
      // The alias is kept as written, so "." and "_" arrive unchanged; go_package_qualifiers
      // depends on those two spellings.
      auto alias = field(node, "name");
      facts_.imports.push_back(GoImport{std::string(text), alias ? std::optional(go_node_text(*alias, source_)) : std::nullopt});
    } else if (kind == "var_spec" || kind == "const_spec") {
      // Variables and constants inside functions are no definitions here; function_bindings puts
      // them in scope instead.
      if (!package_level(item)) return;
      for (TSNode name : go_children_by_field(node, "name")) {
        // Each name gets the range of the whole spec, so `var a, b int` yields two definitions
        // with equal ranges.
        facts_.definitions.push_back(definition(go_node_text(name, source_), std::nullopt, node));
      }
    } else if (kind == "type_spec" || kind == "type_alias") {
      auto name = field(node, "name");
      if (!package_level(item) || !name) return;
      const std::string type_name = go_node_text(*name, source_);
      facts_.definitions.push_back(definition(type_name, std::nullopt, node));
      auto type = field(node, "type");
      // An interface's methods become definitions of their own, with the interface's name as
      // receiver, just like methods of a concrete type.
      if (!type || node_kind(*type) != "interface_type") return;
      for (TSNode elem : go_named_children(*type)) {
        if (node_kind(elem) != "method_elem") continue;
        if (auto method = field(elem, "name")) facts_.definitions.push_back(definition(go_node_text(*method, source_), type_name, elem));
      }
    } else if (kind == "function_declaration" || kind == "method_declaration") {
      // The scope is entered before the return below, so names in the body are resolved even when
      // the function itself is not recorded as a definition.
      scopes_.enter(item.depth, function_bindings(node, source_));
      if (is_null(item.parent) || node_kind(item.parent) != "source_file") return;
      auto name = field(node, "name");
      std::optional<std::string> receiver;
      // For `func (s *Stack[T]) Push()` the receiver becomes "Stack": go_type_ref drops the
      // pointer and the type parameters.
      if (auto list = field(node, "receiver"); list && ts_node_named_child_count(*list) > 0) {
        if (auto type = field(ts_node_named_child(*list, 0), "type")) {
          if (auto ref = go_type_ref(*type, source_)) receiver = ref->name;
        }
      }
      facts_.definitions.push_back(definition(name ? go_node_text(*name, source_) : std::string(), receiver, node));
    } else if (kind == "func_literal") {
      scopes_.enter(item.depth, function_bindings(node, source_));
    } else if (kind == "identifier") {
      if (!identifier_recorded(item)) return;
      std::string name = go_node_text(node, source_);
      // The lookup must come before name is moved into the reference.
      const bool local = scopes_.find(name) != nullptr;
      reference(std::move(name), GoQualifier{GoQualifier::Bare{local}}, node, is_call_function(node, item.parent));
    } else if (kind == "selector_expression") {
      auto operand = field(node, "operand");
      auto member = field(node, "field");
      if (!operand || !member) return;
      // The qualifier starts as Other and stays so when the operand is not a plain identifier. In
      // `a.b.C`, C gets Other, while the inner `a.b` is visited later as a child and gets the
      // qualifier a.
      GoQualifier q;
      if (node_kind(*operand) == "identifier") {
        std::string name = go_node_text(*operand, source_);
        const std::optional<GoTypeRef>* bound = scopes_.find(name);
        // A null pointer means the name is not bound in an enclosing function, so it may be a
        // package. A non-null pointer to an empty optional means a local whose type is unknown.
        q.value = GoQualifier::Named{std::move(name), bound ? *bound : std::nullopt, bound != nullptr};
      }
      reference(go_node_text(*member, source_), std::move(q), *member, is_call_function(node, item.parent));
    } else if (kind == "type_identifier") {
      if (item.in_receiver) return;
      const std::string_view p = is_null(item.parent) ? std::string_view() : node_kind(item.parent);
      // The qualified_type branch already records the name in `pkg.T` with its package; recording
      // it here too would add a second, bare use.
      if (p == "qualified_type" || p == "type_spec" || p == "type_alias") return;
      reference(go_node_text(node, source_), GoQualifier{GoQualifier::Bare{false}}, node, false);
    } else if (kind == "qualified_type") {
      if (item.in_receiver) return;
      auto package = field(node, "package");
      auto name = field(node, "name");
      if (!package || !name) return;
      // Stored as not local and without a receiver type, so go_call_match_strength compares the
      // package name with the file's import qualifiers.
      reference(go_node_text(*name, source_), GoQualifier{GoQualifier::Named{go_node_text(*package, source_), std::nullopt, false}},
                *name, false);
    }
  }

  // A view, so the text must outlive the walk. The facts hold their own strings and do not depend
  // on it afterwards.
  std::string_view source_;
  bool root_is_file_ = false;
  GoFacts facts_;
  std::vector<Item> stack_;
  ScopeStack scopes_;
};

}  // namespace

GoFactsCache::GoFactsCache(std::string root_dir) : GoFactsCache(std::move(root_dir), current_source_store()) {}
GoFactsCache::GoFactsCache(std::string root_dir, std::shared_ptr<SourceStore> store)
    : root(std::move(root_dir)), source_store(std::move(store)) {}

// The facts of a tree parsed from `source` with the go grammar.
static GoFacts collect_go_facts(TSNode root, std::string_view source) {
  if (ts_node_is_null(root)) return GoFacts{};
  return GoWalker(source).run(root);
}

std::optional<GoFactsPtr> go_file_facts(GoFactsCache& cache, std::string_view path) {
  const std::string key(path);
  // A stored empty optional is a remembered failure and is returned as such, without another read
  // or parse.
  if (auto it = cache.facts.find(key); it != cache.facts.end()) return it->second;
  std::optional<GoFactsPtr> result;
  if (std::optional<std::string> text = read_repo_text(cache.source_store.get(), cache.root, path)) {
    if (const TSLanguage* grammar = grammar_for_name("go")) {
      if (TreePtr tree = parse_with_cached_parser("go", grammar, *text)) {
        // The text and the tree end with this block; the result can outlive them because GoFacts
        // copies the names it keeps.
        result = std::make_shared<const GoFacts>(collect_go_facts(ts_tree_root_node(tree.get()), *text));
      }
    }
  }
  cache.facts.insert_or_assign(key, result);
  return result;
}

// Climbs from dir towards the root until a go.mod yields a module line, then appends the part of
// dir below that place. With dir "svc/api" and `module example.com/svc` in "svc/go.mod", the
// result is "example.com/svc/api".
std::optional<std::string> go_module_import_path(GoFactsCache& cache, std::string_view dir) {
  const std::string key(dir);
  if (auto it = cache.module_paths.find(key); it != cache.module_paths.end()) return it->second;
  std::optional<std::string> result;
  std::string_view at = dir;
  while (true) {
    std::optional<std::string> module;
    if (auto text = read_repo_text(cache.source_store.get(), cache.root, join_module_path(at, "go.mod"))) {
      for (std::string_view line : split_every(*text, '\n')) {
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = trim_whitespace(line);
        // The prefix "module " is 7 characters long, so the substr below starts right after it.
        if (line.size() <= 6 || !line.starts_with("module ")) continue;
        std::string_view rest = line.substr(7);
        // A trailing comment is cut before the second trim, so `module example.com/m // note`
        // leaves "example.com/m" without the space.
        if (const size_t comment = rest.find("//"); comment != std::string_view::npos) rest = rest.substr(0, comment);
        rest = trim_whitespace(rest);
        while (rest.starts_with('"')) rest.remove_prefix(1);
        while (rest.ends_with('"')) rest.remove_suffix(1);
        module = std::string(rest);
        break;
      }
    }
    if (module) {
      // at was made by shortening dir, so its size marks where the rest begins: for "svc/api" and
      // "svc" that is "/api", whose slash is then removed.
      std::string_view below = dir.substr(at.size());
      while (below.starts_with('/')) below.remove_prefix(1);
      result = below.empty() ? *module : *module + "/" + std::string(below);
      break;
    }
    // The empty path is the repository root. It is checked after the read, so a go.mod in the root
    // itself is still tried.
    if (at.empty()) break;
    at = parent_at_last_slash(at);
  }
  cache.module_paths.insert_or_assign(key, result);
  return result;
}

}  // namespace quorvel
