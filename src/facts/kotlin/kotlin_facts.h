#pragma once
// Per-file facts of a Kotlin source (package, imports, declarations,
// supertypes, name uses and local bindings) that the binding layer, the JVM
// edges and impact analysis read instead of walking syntax trees, and the
// process-wide memo that shares them by content.
//
// The records are filled by `walk_kotlin_tree` (facts/kotlin/kotlin_walker.h).
#include <tree_sitter/api.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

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

// A memo of facts by content hash (the text alone): one mutex, at most
// `capacity` entries, emptied wholesale when an insertion finds it full. A
// failure while its lock is held (an allocation during an insertion) breaks
// the memo for good: later lookups miss and stores are skipped, so callers
// build their facts afresh instead of reading a map in an unknown state.
class KotlinFactsMemo {
 public:
  explicit KotlinFactsMemo(size_t capacity) : capacity_(capacity) {}
  KotlinFactsMemo(const KotlinFactsMemo&) = delete;
  KotlinFactsMemo& operator=(const KotlinFactsMemo&) = delete;

  std::optional<KotlinFactsPtr> get(uint64_t key) const noexcept;
  // Inserts or replaces; never throws.
  void put(uint64_t key, KotlinFactsPtr facts) noexcept;
  size_t size() const noexcept;
  bool is_broken() const noexcept;
  // What a failure under the lock does: bypass the memo from now on.
  void mark_broken() noexcept;

 private:
  size_t capacity_;
  mutable std::mutex mutex_;
  std::unordered_map<uint64_t, KotlinFactsPtr> map_;
  bool broken_ = false;
};

// The facts of a tree parsed from `source` with the kotlin grammar, stored
// in the memo (by default the process-wide one) under the text's content
// hash. Never fails; the memo's lock is not held while walking.
KotlinFactsPtr kotlin_facts_from_tree(const TSTree* tree, std::string_view source);
KotlinFactsPtr kotlin_facts_from_tree(const TSTree* tree, std::string_view source, KotlinFactsMemo& memo);
// The facts of a text: from the memo, else parsed, walked and stored. None
// without a kotlin grammar or when the parse gives no tree (nothing is stored
// then, so the next call parses again).
std::optional<KotlinFactsPtr> kotlin_facts(std::string_view source);
std::optional<KotlinFactsPtr> kotlin_facts(std::string_view source, KotlinFactsMemo& memo);

}  // namespace quorvel
