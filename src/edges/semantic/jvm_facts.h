#pragma once
// What the JVM builder reads out of Java, Kotlin and Scala text: the
// patterns and the common type names, the declared type names, import names,
// package name and capitalised words of a text, and the per-build record of
// which files reach which (filled while linking declared names, read to gate
// member edges between files). Which files are JVM sources, and their
// indentation, is facts/jvm/jvm_sources.h.
#include <cstddef>
#include <memory>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "edges/base.h"
#include "types/arena_texts.h"
#include "util/regex.h"

namespace quorvel {

// The 65 standard-library type names that type references pass over.
const std::unordered_set<std::string_view>& jvm_builtin_type_names();

// Patterns of the builder's passes (group 1, and group 2 of the qualified
// reference).
extern const LazyRegex kJvmCapitalizedWordPattern;     // \b([A-Z]\w*)\b
extern const LazyRegex kJvmMemberAccessPattern;        // .name (3+ characters)
extern const LazyRegex kJvmCallPattern;                // name( not after ".", a word character or "$"
extern const LazyRegex kJvmQualifiedReferencePattern;  // Type.xy (1-2 characters)
extern const LazyRegex kJvmAnnotationPattern;          // @Name
extern const LazyRegex kJvmExtendsImplementsPattern;   // Java supertype lists
extern const LazyRegex kJvmExtendsWithPattern;         // Scala: extends X, with Y
extern const LazyRegex kKotlinSupertypePattern;        // Kotlin: the list after ":" up to "{"

// The type names a text declares, by the declaration rule of the path's
// language; empty for other paths.
std::unordered_set<std::string> jvm_declared_type_names(std::string_view text, std::string_view path);
// The import names: Java and Kotlin import paths as written (a wildcard keeps
// its ".*"); for Scala, base.selector for every selector and the base of a
// wildcard clause.
std::unordered_set<std::string> jvm_import_names(std::string_view text, std::string_view path);
// The package: for Scala the syntax tree's, else the package lines up to the
// first one with a block; for Java and Kotlin the first package line.
std::optional<std::string> jvm_package_name(std::string_view text, std::string_view path);
std::unordered_set<std::string> jvm_capitalized_words(std::string_view text);

struct PathPairHash {
  size_t operator()(const std::pair<std::string_view, std::string_view>& p) const noexcept {
    const std::hash<std::string_view> h;
    return h(p.first) * 0x9E3779B97F4A7C15ULL ^ h(p.second);
  }
};

// Which files reach which, for one build. Paths are those of the fragments
// (the views point into the fragments' shared path strings); package names
// are texts in the arena. The tables are placed in the arena and never
// destroyed: a build stopped on a huge change frees a few large blocks, not
// several per file.
struct JvmLinkState {
  using Texts = std::pmr::unordered_set<std::string_view>;

  // On an arena of its own, or on `arena`, which must outlive the state.
  JvmLinkState() : own_arena(std::make_unique<Arena>()), arena(*own_arena) {}
  explicit JvmLinkState(std::pmr::memory_resource& on) : arena(on) {}
  JvmLinkState(const JvmLinkState&) = delete;
  JvmLinkState& operator=(const JvmLinkState&) = delete;

  std::unique_ptr<Arena> own_arena;  // declared first: it outlives the tables
  std::pmr::memory_resource& arena;
  std::pmr::unordered_map<std::string_view, std::string_view>& file_packages =
      arena_table<std::pmr::unordered_map<std::string_view, std::string_view>>(arena);
  std::pmr::unordered_map<std::string_view, PathViewSet>& import_linked_files =
      arena_table<std::pmr::unordered_map<std::string_view, PathViewSet>>(arena);
  // Packages that a file imports with a wildcard.
  std::pmr::unordered_map<std::string_view, Texts>& file_imports =
      arena_table<std::pmr::unordered_map<std::string_view, Texts>>(arena);
  std::pmr::unordered_map<std::string_view, PathViewSet>& type_linked_files =
      arena_table<std::pmr::unordered_map<std::string_view, PathViewSet>>(arena);
  std::pmr::unordered_set<std::pair<std::string_view, std::string_view>, PathPairHash>& inheritance_pairs =
      arena_table<std::pmr::unordered_set<std::pair<std::string_view, std::string_view>, PathPairHash>>(arena);
};

// Name -> the fragments that declare it, and the files they lie in (keys that
// outlive the table).
using DeclaringFragments = std::unordered_map<std::string, std::vector<FragmentId>>;
using DeclaringFiles = std::pmr::unordered_map<std::string_view, PathViewSet>;

// The most files one declared name may lie in and still be linked.
inline constexpr size_t kJvmMaxDeclaringFiles = 8;

// Links `source` to every fragment declaring `name` (as given: the caller
// lower-cases it), other than itself, and records the target files as
// imported (`import_relation`) or type-linked; nothing when the name lies in
// more than 8 files.
void link_jvm_type_name(EdgeMap& edges, JvmLinkState& state, const Fragment& source, std::string_view name,
                        bool import_relation, double weight, double reverse_factor,
                        const DeclaringFragments& declaring_fragments, const DeclaringFiles& declaring_files);

// Whether file `a` reaches file `b`: by an import or type link, by importing
// b's package with a wildcard, or by an inheritance link between them.
bool jvm_files_linked(const JvmLinkState& state, std::string_view a, std::string_view b);

}  // namespace quorvel
