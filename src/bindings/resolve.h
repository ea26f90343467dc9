#pragma once
// Which repository file a module specifier written in an importing file
// names: JavaScript/TypeScript (relative paths, tsconfig `paths` and
// `baseUrl`, workspace packages, extension and index probing) and Python
// (leading dots, absolute modules searched as path suffixes). Existence is
// membership in the context's file set. Memoised per (importer, specifier).
#include <optional>
#include <string>
#include <string_view>

#include "bindings/binding_context.h"

namespace quorvel {

// The 16 suffixes tried after a base path, in order (the empty one first).
extern const std::string_view kModuleSuffixes[16];

// Never fails.
ImportResolution resolve_import(BindingContext& ctx, std::string_view importer, std::string_view specifier);

// Whether `specifier`, written in `importer`, resolves to exactly `target`.
bool import_resolves_to(BindingContext& ctx, std::string_view importer, std::string_view specifier,
                        std::string_view target);

// The first of `base` + each module suffix that is a known file, then, for a
// base ending in .js, .jsx or .mjs, its stem with .ts, .tsx and .mts.
std::optional<std::string> find_module_file(const BindingContext& ctx, std::string_view base);

}  // namespace quorvel
