#pragma once
// Per-file facts of a Kotlin source (package, imports, declarations,
// supertypes, name uses and local bindings) that the binding layer, the JVM
// edges and impact analysis read instead of walking syntax trees, and the
// process-wide memo that shares them by content.
//
// The node helpers `kotlin_child_of_kind` and `kotlin_identifier_text` live
// with the fragment extraction (fragmentation/extract.h), which shares them.
#include <tree_sitter/api.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fragmentation/extract.h"

namespace quorvel {

enum class KotlinVisibility : uint8_t { Private, Protected, Internal, Public, Unspecified };

struct KotlinImport {
  std::string path;  // dotted, backquotes trimmed; a wildcard import a.b.* gives a.b
  std::optional<std::string> alias;
  uint32_t line = 0;
  bool is_wildcard = false;
};

struct KotlinInitializerCall {
  std::string callee;
  std::optional<std::string> receiver;
};

struct KotlinDeclaration {
  std::string name;       // empty when the node gives none
  std::string_view kind;  // "class", "interface", "object", "companion", "typealias", "fun", "property", "constructor"
  std::vector<std::string> scopes;  // enclosing type names, outermost first
  uint64_t start_byte = 0, end_byte = 0;
  uint32_t start_line = 0, end_line = 0;
  uint64_t signature_start = 0, signature_end = 0;
  std::string signature;
  std::vector<std::string> annotations;
  std::optional<std::string> receiver_type;
  std::optional<std::string> declared_type;
  std::optional<KotlinInitializerCall> initializer_call;
  std::optional<uint32_t> min_arity, max_arity;
  bool is_override = false;
  bool is_inner = false;
  bool is_abstract = false;
  KotlinVisibility visibility = KotlinVisibility::Unspecified;
  KotlinVisibility effective_visibility = KotlinVisibility::Unspecified;
};

struct KotlinSupertypes {
  std::string type_name;
  std::vector<std::string> supertypes;
};

enum class KotlinReferenceKind : uint8_t { Call, Access, TypeRef, CallableRef };

// What stands before a referenced name.
struct KotlinReceiver {
  struct Name { std::string name; };
  struct This {};
  struct Path { std::vector<std::string> parts; };  // outermost first
  struct CallResult { std::string callee; };
  struct Unknown {};
  struct None {};
  std::variant<Name, This, Path, CallResult, Unknown, None> value = None{};
};

struct KotlinReference {
  KotlinReceiver receiver;
  std::string name;
  uint64_t offset = 0;
  uint32_t line = 0;
  KotlinReferenceKind kind = KotlinReferenceKind::Access;
};

struct KotlinLocalBinding {
  std::string name;
  std::optional<std::string> declared_type;
  std::optional<KotlinInitializerCall> initializer_call;
  uint64_t visible_from = 0;
  uint64_t scope_start = 0, scope_end = 0;
};

struct KotlinFacts {
  std::optional<std::string> package_name;
  std::vector<KotlinImport> imports;
  std::vector<KotlinDeclaration> declarations;  // by start_byte, then end_byte descending
  std::vector<KotlinSupertypes> supertype_lists;
  std::vector<KotlinReference> references;  // by offset
  std::vector<KotlinLocalBinding> locals;
};
using KotlinFactsPtr = std::shared_ptr<const KotlinFacts>;

// "class", "object", "interface", "companion" or "typealias".
bool is_type_declaration_kind(std::string_view kind);
// The narrowest declaration of `name` whose lines contain `line`.
const KotlinDeclaration* kotlin_declaration_named_at_line(std::span<const KotlinDeclaration> declarations,
                                                          std::string_view name, uint32_t line);
// The narrowest local binding of `name` in scope at `offset`.
const KotlinLocalBinding* kotlin_scope_named_at_offset(std::span<const KotlinLocalBinding> locals,
                                                       std::string_view name, uint64_t offset);

// The dotted text of a node's direct simple_identifier children.
std::string kotlin_dotted_identifier(TSNode node, std::string_view source);

// Walks a Kotlin tree into facts. Collected so far: the package and the
// imports; declarations, supertypes, references and local bindings stay
// empty until the binding layer's walker fills them.
KotlinFacts walk_kotlin_tree(TSNode root, std::string_view source);

// The facts of a tree parsed from `source` with the kotlin grammar, stored
// in the process-wide memo under the text's content hash (the memo is emptied
// when an insertion finds 8192 or more entries). Never fails.
KotlinFactsPtr kotlin_facts_from_tree(const TSTree* tree, std::string_view source);
// The facts of a text: from the memo, else parsed and stored. None without a
// kotlin grammar or when the parse gives no tree (nothing is stored then).
std::optional<KotlinFactsPtr> kotlin_facts(std::string_view source);

// Number of texts in the memo.
size_t kotlin_facts_memo_size();

}  // namespace quorvel
