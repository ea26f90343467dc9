#pragma once
// The test seams of pipeline/relevance.h: functions that its source file
// defines for its own use, declared here for the tests and benchmarks that
// check them.
#include "pipeline/relevance.h"

namespace quorvel {

// The stem of each changed path that can name a module: longer than 2 bytes,
// valid UTF-8, and not a module-index name (mod, lib, main, index, __init__).
std::vector<std::string> changed_module_stems(const std::vector<std::string>& changed_paths);

// True for a relevant path; else for a code file whose import, use, include,
// require or mod lines name a stem as a whole token. Never fails: a file
// that cannot be read is not relevant.
bool imports_changed_module(const ImportPredicateContext& context, std::string_view path);

}  // namespace quorvel
