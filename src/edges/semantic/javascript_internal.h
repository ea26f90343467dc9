#pragma once
// The test seams of edges/semantic/javascript.h: functions that its source
// file defines for its own use, declared here for the tests and benchmarks
// that check them.
#include "edges/semantic/javascript.h"

namespace quorvel {

// A JavaScript or TypeScript extension, ".vue" or ".svelte" (any case).
bool is_js_like_path(std::string_view path);

// The module specifiers of a text: `import ... from "m"` and `export ... from
// "m"` (the clause may span lines), side-effect `import "m"`, `require("m")`
// and `import("m")`; each once.
std::unordered_set<std::string> js_import_specifiers(std::string_view text);

// The path among `known` (normalised repository paths) that a relative
// specifier names from `importer`: the path itself, then its last
// extension replaced by each of .cts .js .jsx .tsx .ts .mts .cjs .mjs, then
// index.ts, index.tsx, index.js, index.jsx under it. None for a bare or
// absolute specifier, or one climbing above the repository top.
std::optional<std::string> resolve_js_specifier(std::string_view importer, std::string_view specifier,
                                                const std::unordered_set<std::string>& known);

}  // namespace quorvel
