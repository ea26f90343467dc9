#pragma once
// Which Kotlin type declaration a name written in a file denotes (same file,
// explicit import, same package, wildcard import), whether one type reaches
// another through declared supertypes, and where a member of a type or of an
// ancestor is declared. Candidate files come from one `git grep` per cache
// that indexes every declared type name; every search is depth-bounded.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kotlin_bindings/kotlin_cache.h"

namespace quorvel {

struct KotlinTypeRef {
  std::string path;  // the declaring file; empty for a type known only by name
  std::string name;
  std::vector<std::string> scopes;  // enclosing types, outermost first
  bool operator==(const KotlinTypeRef&) const = default;
};

inline constexpr unsigned kKotlinTypeSearchDepth = 7;
inline constexpr size_t kKotlinTypeIndexFilesPerName = 24;

std::optional<KotlinTypeRef> resolve_kotlin_type_name(KotlinFactsCache& cache, std::string_view from_path,
                                                      const KotlinFacts& facts, std::string_view name);
// resolve_kotlin_type_name, else the unresolved reference (empty path).
KotlinTypeRef kotlin_type_or_unresolved(KotlinFactsCache& cache, std::string_view from_path, const KotlinFacts& facts,
                                        std::string_view name);
bool kotlin_is_subtype(KotlinFactsCache& cache, const KotlinTypeRef& sub, const KotlinTypeRef& sup, unsigned depth = 0);
// The file and a copy of the member named `name` of `owner` or of an ancestor.
std::optional<std::pair<std::string, KotlinDeclaration>> kotlin_find_member(KotlinFactsCache& cache,
                                                                            const KotlinTypeRef& owner,
                                                                            std::string_view name, unsigned depth = 0);

// The visible name of an import: its alias, else the text after the last '.'.
std::string_view kotlin_import_visible_name(const KotlinImport& import);
// Whether a text begins with an upper-case letter (ASCII or Unicode).
bool starts_upper(std::string_view text);

}  // namespace quorvel
