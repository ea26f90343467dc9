#pragma once
// Which Gradle or Maven module a Kotlin file belongs to (the nearest directory
// holding a build file) and whether one module sees another through a chain
// of Gradle project dependencies. Build scripts are scanned as text, never
// evaluated; every path stays inside the repository.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bindings/call_site.h"
#include "kotlin_bindings/kotlin_cache.h"

namespace quorvel {

// The module directory of a repository-relative file ("" for the root
// module), or none outside any module.
std::optional<std::string> kotlin_module_root(KotlinFactsCache& cache, std::string_view file);

// The module directories a module's build scripts name as project(...)
// dependencies, resolved under the nearest settings directory.
std::vector<std::string> kotlin_module_dependencies(KotlinFactsCache& cache, const std::string& module_dir);

// Binds when the caller's module is the target's or reaches it within 6
// project dependencies; otherwise Maybe with "project_dependency_unknown".
GradedBinding kotlin_module_depends_on(KotlinFactsCache& cache, std::string_view caller, std::string_view target);

inline constexpr unsigned kKotlinModuleSearchLevels = 6;

}  // namespace quorvel
