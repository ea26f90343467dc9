/*
 * Binds grammar keys to tree-sitter languages that are ready for parsing. A constant table pairs
 * each key with a C entry point; the first lookup runs the whole table once, passes each language
 * through `with_scan_guard` and keeps the results in one process-wide registry. Both public
 * functions read that registry, so the list and the lookup by name agree.
 */
#include "parsers/grammars.h"

#include <array>
#include <string_view>
#include <utility>

#include "parsers/grammars_internal.h"
#include "parsers/scan_guard.h"

extern "C" {
// C linkage keeps these names unmangled, so they must match the grammars' exported symbols
// exactly; a grammar that isn't linked in shows up as a link error, not as a null at run time.
const TSLanguage* tree_sitter_python(void);
const TSLanguage* tree_sitter_javascript(void);
const TSLanguage* tree_sitter_typescript(void);
const TSLanguage* tree_sitter_tsx(void);
const TSLanguage* tree_sitter_go(void);
const TSLanguage* tree_sitter_rust(void);
const TSLanguage* tree_sitter_java(void);
const TSLanguage* tree_sitter_c(void);
const TSLanguage* tree_sitter_cpp(void);
const TSLanguage* tree_sitter_ruby(void);
const TSLanguage* tree_sitter_c_sharp(void);
const TSLanguage* tree_sitter_php(void);
const TSLanguage* tree_sitter_scala(void);
const TSLanguage* tree_sitter_swift(void);
const TSLanguage* tree_sitter_kotlin(void);
const TSLanguage* tree_sitter_bash(void);
const TSLanguage* tree_sitter_css(void);
const TSLanguage* tree_sitter_haskell(void);
const TSLanguage* tree_sitter_elixir(void);
const TSLanguage* tree_sitter_lua(void);
const TSLanguage* tree_sitter_r(void);
const TSLanguage* tree_sitter_ocaml(void);
const TSLanguage* tree_sitter_ocaml_interface(void);
const TSLanguage* tree_sitter_erlang(void);
const TSLanguage* tree_sitter_julia(void);
const TSLanguage* tree_sitter_zig(void);
const TSLanguage* tree_sitter_clojure_orchard(void);
const TSLanguage* tree_sitter_nix(void);
const TSLanguage* tree_sitter_groovy(void);
const TSLanguage* tree_sitter_objc(void);
const TSLanguage* tree_sitter_dart(void);
const TSLanguage* tree_sitter_graphql(void);
const TSLanguage* tree_sitter_prisma(void);
const TSLanguage* tree_sitter_svelte(void);
const TSLanguage* tree_sitter_hcl(void);
const TSLanguage* tree_sitter_html(void);
const TSLanguage* tree_sitter_json(void);
const TSLanguage* tree_sitter_yaml(void);
const TSLanguage* tree_sitter_cmake(void);
const TSLanguage* tree_sitter_make(void);
}

namespace quorvel {
namespace {

using GrammarFn = const TSLanguage* (*)(void);
// Holds the entry point rather than its result, so the table can be a compile-time constant and no
// grammar function runs before the registry is built.
struct GrammarSource {
  std::string_view name;
  GrammarFn make;
};

// Row order is the order `language_grammars` reports. Keep the size in step with the rows: too
// many don't compile, while too few leave trailing entries with a null `make`, which the registry
// would call. A key may differ from its function's name, as "clojure" does.
constexpr std::array<GrammarSource, 41> kGrammarSources = {{
    {"python", tree_sitter_python},
    {"javascript", tree_sitter_javascript},
    {"jsx", tree_sitter_javascript},
    {"typescript", tree_sitter_typescript},
    {"tsx", tree_sitter_tsx},
    {"go", tree_sitter_go},
    {"rust", tree_sitter_rust},
    {"java", tree_sitter_java},
    {"c", tree_sitter_c},
    {"cpp", tree_sitter_cpp},
    {"ruby", tree_sitter_ruby},
    {"c_sharp", tree_sitter_c_sharp},
    {"php", tree_sitter_php},
    {"scala", tree_sitter_scala},
    {"swift", tree_sitter_swift},
    {"kotlin", tree_sitter_kotlin},
    {"bash", tree_sitter_bash},
    {"css", tree_sitter_css},
    {"haskell", tree_sitter_haskell},
    {"elixir", tree_sitter_elixir},
    {"lua", tree_sitter_lua},
    {"r", tree_sitter_r},
    {"ocaml", tree_sitter_ocaml},
    {"ocaml_interface", tree_sitter_ocaml_interface},
    {"erlang", tree_sitter_erlang},
    {"julia", tree_sitter_julia},
    {"zig", tree_sitter_zig},
    {"clojure", tree_sitter_clojure_orchard},
    {"nix", tree_sitter_nix},
    {"groovy", tree_sitter_groovy},
    {"objc", tree_sitter_objc},
    {"dart", tree_sitter_dart},
    {"graphql", tree_sitter_graphql},
    {"prisma", tree_sitter_prisma},
    {"svelte", tree_sitter_svelte},
    {"hcl", tree_sitter_hcl},
    {"html", tree_sitter_html},
    {"json", tree_sitter_json},
    {"yaml", tree_sitter_yaml},
    {"cmake", tree_sitter_cmake},
    {"make", tree_sitter_make},
}};

// The scanners that write at least this many bytes for every state they
// keep and give up on a state too large for the runtime by reporting an
// empty one before writing: their count bytes (Ruby's literals and
// heredocs, C#'s quote and interpolation counts, HCL's context count) and
// Scala's three indentation fields.
constexpr std::pair<std::string_view, unsigned> kLeastScannerStates[] = {
    {"ruby", 2}, {"c_sharp", 2}, {"scala", 6}, {"hcl", 4}};

// Gives 0 for a grammar that isn't listed: "ruby" yields 2, "python" 0. The match is by key, so a
// renamed row must be renamed in both tables.
unsigned least_scanner_state(std::string_view grammar) {
  for (const auto& [name, bytes] : kLeastScannerStates)
    if (name == grammar) return bytes;
  return 0;
}

struct Registry {
  std::array<GrammarEntry, kGrammarSources.size()> entries{};
  Registry() {
    for (size_t i = 0; i < kGrammarSources.size(); ++i) {
      // Scanners run under the parse's deadline and within the runtime's
      // bounds (see scan_guard.h).
      const GrammarSource& source = kGrammarSources[i];
      // Runs once per row, not per distinct grammar, so the javascript language goes through the
      // guard twice, for "javascript" and "jsx".
      entries[i] = GrammarEntry{source.name, with_scan_guard(source.make(), least_scanner_state(source.name))};
    }
  }
};

// The local static is built on the first call, and C++ makes concurrent first callers wait until
// it is complete.
const Registry& registry() {
  static const Registry instance;
  return instance;
}

}  // namespace

// The span points into the static registry, so callers may keep it.
std::span<const GrammarEntry> language_grammars() { return registry().entries; }

// The match is exact and case-sensitive: "Python" gives null.
const TSLanguage* grammar_for_name(std::string_view name) {
  for (const GrammarEntry& entry : registry().entries) {
    if (entry.name == name) return entry.language;
  }
  return nullptr;
}

}  // namespace quorvel
