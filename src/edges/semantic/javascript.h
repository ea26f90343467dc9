#pragma once
// The JavaScript/TypeScript builder (also the script parts of Vue and Svelte
// files): call and capitalised-name edges to the fragments defining those
// names, import edges between every fragment of a file and every fragment of
// each file its relative imports resolve to; and the related files of changed
// JS-like files (importers found by mention or by named import of an export,
// imports resolved exactly), two steps out.
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "edges/base.h"

namespace quorvel {

// {".ts", ".tsx", ".mts", ".cts"}: the files weighted with the TypeScript row.
const std::unordered_set<std::string_view>& ts_extensions();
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

class JavaScriptEdgeBuilder final : public EdgeBuilder {
 public:
  EdgeMap build(std::span<const Fragment> fragments, RepoRoot root) const override;
  std::vector<std::string> related_files(std::span<const std::string> changed,
                                         std::span<const std::string> candidates, RepoRoot root,
                                         const FileTextIndex* texts) const override;
  std::string name() const override { return builder_name_from_type("JavaScriptEdgeBuilder"); }
};

std::unique_ptr<EdgeBuilder> make_javascript_edge_builder();

}  // namespace quorvel
