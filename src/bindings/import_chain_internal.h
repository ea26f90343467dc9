#pragma once
// The test seams of bindings/import_chain.h: functions that its source file
// defines for its own use, declared here for the tests and benchmarks that
// check them.
#include "bindings/import_chain.h"

namespace quorvel {

// Whether the default export of `target_path` is `name` (export default
// [async] function[*] name, export default class name, export default name).
bool default_export_matches(const BindingContext& ctx, std::string_view target_path, std::string_view name);

// Memoised per file in `ctx`; a file whose walk grows past a bound reaches
// everything.
std::shared_ptr<const BindingReach> binding_reach(BindingContext& ctx, const std::string& file);

}  // namespace quorvel
