#pragma once
// The test seams of kotlin_bindings/kotlin_modules.h: functions that its
// source file defines for its own use, declared here for the tests and
// benchmarks that check them.
#include "kotlin_bindings/kotlin_modules.h"

namespace quorvel {

// The module directories a module's build scripts name as project(...)
// dependencies, resolved under the nearest settings directory, each once
// (where it is first named).
std::vector<std::string> kotlin_module_dependencies(KotlinFactsCache& cache, const std::string& module_dir);

}  // namespace quorvel
