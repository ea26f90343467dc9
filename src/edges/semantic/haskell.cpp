// Haskell edges and related files.
#include "edges/semantic/haskell.h"

#include "edges/helpers_references.h"
#include "edges/semantic/capture_sets.h"
#include "edges/semantic/haskell_internal.h"
#include "edges/weights.h"
#include "util/immortal.h"
#include "util/paths.h"

namespace quorvel {

namespace {

// Reads Haskell text with line patterns and turns the names found into weighted edges. `build`
// gives the shared driver a setup step that indexes files, definitions and modules, and gets back
// a function that links one fragment at a time against those finished indexes. `related_files`
// uses module names alone.
const LazyRegex kHaskellData(R"re((?m)^\s*(?:data|newtype|type)\s+([A-Z]\w+))re");
// The optional part skips a context before the class name: `class Monad m => MonadLogger m`
// captures "MonadLogger", not "Monad".
const LazyRegex kHaskellClass(R"re((?m)^\s*class\s+(?:.*?=>\s*)?([A-Z]\w+))re");
// No leading space is allowed, so indented signatures, such as those of local functions or class
// methods, do not count as definitions.
const LazyRegex kHaskellSignature(R"re((?m)^([a-z_]\w*)\s*::)re");
// Needs two capitalised names in a row, which steps over a simple context: `instance Eq a =>
// Container Box` captures "Container" and "Box".
const LazyRegex kHaskellInstance(R"re((?m)^\s*instance\s+.*?\b([A-Z]\w+)\s+([A-Z]\w+))re");
const LazyRegex kHaskellTypeName(R"re(\b([A-Z]\w+)\b)re");
// At least two characters are required, which keeps type variables such as `a` or `m` from being
// looked up.
const LazyRegex kHaskellIdentifier(R"re(\b([a-z_]\w+)\b)re");

constexpr std::string_view kHaskellKeywords =
    "module where import qualified as hiding data newtype type class instance deriving where if then else case "
    "of let in do return forall foreign default infixl infixr infix otherwise undefined error show read map "
    "filter foldl foldr head tail null length print putStrLn getLine main IO Maybe Just Nothing Either Left "
    "Right True False Bool Int Integer Float Double Char String";

bool is_haskell_keyword(std::string_view word) {
  static const Immortal<std::unordered_set<std::string_view>> words(word_set(kHaskellKeywords));
  return words->count(word) > 0;
}

// The data, newtype, type and class names and the top-level signatures a
// text defines, case kept.
CaptureSet haskell_definitions(std::string_view text) {
  // Types and functions can share one set and one index because type and class names start with a
  // capital here and signature names do not.
  return capture_group1_union({&kHaskellData, &kHaskellClass, &kHaskellSignature}, text);
}

CaptureSet haskell_modules(std::string_view text) {
  return capture_group1_union({&kHaskellImport, &kHaskellModule}, text);
}

}  // namespace

bool is_haskell_path(std::string_view path) { return has_extension(path, {".hs", ".lhs"}); }

EdgeMap HaskellEdgeBuilder::build(std::span<const Fragment> fragments, RepoRoot root) const {
  return link_language_fragments(fragments, is_haskell_path, [&](std::span<const Fragment* const> haskell) {
    const double import_weight = edge_type_weight("haskell_import").weight;
    const double type_weight = edge_type_weight("haskell_type").weight;
    const double fn_weight = edge_type_weight("haskell_fn").weight;
    const double instance_weight = edge_type_weight("haskell_instance").weight;
    // The reverse factor of `haskell_import` applies to all four kinds of edge; only the forward
    // weights differ.
    const double reverse = edge_type_weight("haskell_import").reverse_factor;
    // Both indexes are keyed by the names exactly as written.
    struct Indexes {
      ReferenceIndex files;
      NameMap definitions, modules;
    };
    // The returned function copies this pointer, so the indexes outlive the setup step and are
    // shared, not copied, between calls.
    auto x = std::make_shared<Indexes>();
    x->files = build_file_name_index(fragments, root);
    for (const Fragment* f : haskell) {
      for (const std::string& name : haskell_definitions(*f->content)) x->definitions[name].push_back(f->id);
      for (const std::string& name : capture_group1_set(kHaskellModule, *f->content))
        x->modules[name].push_back(f->id);
    }
    // Pruning waits until every Haskell fragment is indexed, as a name's list is complete only
    // then.
    drop_ambiguous_names(x->definitions);
    drop_ambiguous_names(x->modules);
    return [=](const Fragment& f, EdgeMap& edges) {
      const std::string_view text = *f.content;
      const CaptureSet own = haskell_definitions(text);
      for (const std::string& module : capture_group1_set(kHaskellImport, text)) {
        // An import is looked up both among the declared module names and in the file name index,
        // which was built from all fragments, not just the Haskell ones.
        link_listed(x->modules, module, f.id, import_weight, reverse, edges);
        link_reference(f.id, module, x->files, edges, import_weight, reverse);
      }
      kHaskellInstance->for_each(text, [&](const RegexMatch& m) {
        // Group 1 is the class and group 2 the type; both are looked up at the instance weight,
        // without the keyword and own-definition tests used for mentions below.
        for (size_t g = 1; g <= 2; ++g)
          link_listed(x->definitions, std::string(m.group(text, g)), f.id, instance_weight, reverse, edges);
        return true;
      });
      const std::pair<const LazyRegex*, double> mentions[] = {{&kHaskellTypeName, type_weight},
                                                              {&kHaskellIdentifier, fn_weight}};
      // For `lookupUser :: Key -> User` followed by `lookupUser = findUser`, "Key" and "User" are
      // looked up at the type weight and "findUser" at the function weight; "lookupUser" is
      // skipped as the fragment's own.
      for (const auto& [pattern, weight] : mentions)
        for (const std::string& name : capture_group1_set(*pattern, text))
          if (!is_haskell_keyword(name) && !own.count(name))
            link_listed(x->definitions, name, f.id, weight, reverse, edges);
    };
  });
}

std::vector<std::string> HaskellEdgeBuilder::related_files(std::span<const std::string> changed,
                                                           std::span<const std::string> candidates, RepoRoot root,
                                                           const FileTextIndex* texts) const {
  return related_by_references(changed, candidates, root, texts, is_haskell_path, haskell_modules);
}

std::unique_ptr<EdgeBuilder> make_haskell_edge_builder() { return std::make_unique<HaskellEdgeBuilder>(); }

}  // namespace quorvel
