#pragma once
// Whether the uses of a changed Kotlin declaration's names in a range of a
// caller file's lines reach it, and how surely: each use is graded from
// shadowing, visibility, the target's kind, the receiver and its static type
// (with the Gradle module structure for same-package and internal access),
// and the grades are folded into one call-site match.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bindings/call_site.h"
#include "kotlin_bindings/kotlin_types.h"

namespace quorvel {

// The declaration named `name` whose lines contain `line` in the file's
// facts, as a target; none without facts or such a declaration.
std::optional<KotlinTarget> kotlin_declaration_at_line(KotlinFactsCache& cache, std::string_view path,
                                                       std::string_view name, uint32_t line);

// The names under which the target can be used in a file with these imports:
// its name, its class for a constructor, and the aliases of imports of it.
std::vector<std::string> kotlin_call_names(const std::vector<KotlinImport>& imports, const KotlinTarget& target);

// The target's package, scopes and name joined with ".".
std::string kotlin_qualified_name(const KotlinTarget& target);
// The type that owns a member target; none for a top-level target.
std::optional<KotlinTypeRef> kotlin_owner_type(const KotlinTarget& target);

// Ungraded when nothing in lines [first_line, last_line] was graded.
CallSiteMatch kotlin_call_site_match(KotlinFactsCache& cache, std::string_view caller_path, uint32_t first_line,
                                     uint32_t last_line, const KotlinTarget& target);

GradedBinding grade_kotlin_call(KotlinFactsCache& cache, std::string_view caller_path, const KotlinFacts& caller,
                                const KotlinReference& reference, const KotlinTarget& target);

// How a name used without receiver in the caller reaches the target.
GradedBinding kotlin_name_binding(KotlinFactsCache& cache, std::string_view caller_path, const KotlinFacts& caller,
                                  std::string_view name, const KotlinTarget& target);

}  // namespace quorvel
