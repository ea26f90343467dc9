// Elixir edges and related files.
#include "edges/semantic/elixir.h"

#include <algorithm>

#include "edges/helpers_references.h"
#include "edges/semantic/elixir_internal.h"
#include "edges/weights.h"
#include "util/paths.h"
#include "util/text.h"

namespace quorvel {

namespace {

const LazyRegex kElixirAlias(R"re((?m)^\s*alias\s+([\w.]+))re");
const LazyRegex kElixirImport(R"re((?m)^\s*import\s+([\w.]+))re");
const LazyRegex kElixirUse(R"re((?m)^\s*use\s+([\w.]+))re");
const LazyRegex kElixirRequire(R"re((?m)^\s*require\s+([\w.]+))re");
const LazyRegex kElixirDefmodule(R"re((?m)^\s*defmodule\s+([\w.]+))re");
const LazyRegex kElixirBehaviour(R"re((?m)^\s*@behaviour\s+([\w.]+))re");
const LazyRegex kElixirModuleName(R"re(\b([A-Z]\w*(?:\.[A-Z]\w*)*)\b)re");

// Each occurrence of a directive word and a space, with the run of word
// characters and dots after it (which a module name of a directive is made
// of); a lookahead, so that an occurrence inside that run is found too.
const LazyRegex kElixirUseText(R"re(use (?=([\w.]*)))re");
const LazyRegex kElixirBehaviourText(R"re(@behaviour (?=([\w.]*)))re");

CaptureSet elixir_functions(std::string_view text) { return capture_group1_set(kElixirDef, text); }

// Whether a text holds a directive word and a space immediately followed by a
// module name: the name begins one of the runs that follow the occurrences.
// The runs are gathered once per text and sorted, so that a fragment with many
// directives is not searched once per name.
class DirectiveFollowers {
 public:
  DirectiveFollowers(const LazyRegex& occurrence, std::string_view text) {
    occurrence->for_each(text, [&](const RegexMatch& m) {
      runs_.push_back(m.group(text, 1));
      return true;
    });
    std::sort(runs_.begin(), runs_.end());
  }
  bool followed_by(std::string_view module) const {
    auto it = std::lower_bound(runs_.begin(), runs_.end(), module);
    return it != runs_.end() && it->starts_with(module);
  }

 private:
  std::vector<std::string_view> runs_;
};

}  // namespace

bool is_elixir_path(std::string_view path) { return has_extension(path, {".ex", ".exs"}); }

CaptureSet elixir_referenced_modules(std::string_view text) {
  return capture_group1_union({&kElixirAlias, &kElixirImport, &kElixirUse,
                                &kElixirRequire, &kElixirBehaviour}, text);
}

EdgeMap ElixirEdgeBuilder::build(std::span<const Fragment> fragments, RepoRoot) const {
  return link_language_fragments(fragments, is_elixir_path, [&](std::span<const Fragment* const> elixir) {
    const double use_weight = edge_type_weight("elixir_use").weight;
    const double alias_weight = edge_type_weight("elixir_alias").weight;
    const double behaviour_weight = edge_type_weight("elixir_behaviour").weight;
    const double fn_weight = edge_type_weight("elixir_fn").weight;
    const double reverse = edge_type_weight("elixir_use").reverse_factor;
    struct Indexes {
      NameMap modules, functions;
    };
    auto x = std::make_shared<Indexes>();
    for (const Fragment* f : elixir) {
      kElixirDefmodule->for_each(*f->content, [&](const RegexMatch& m) {
        const std::string_view module = m.group(*f->content, 1);
        add_pruned_name(x->modules, to_lower(after_last(module, ".")), f->id);
        add_pruned_name(x->modules, to_lower(module), f->id);
        return true;
      });
      index_names(x->functions, elixir_functions(*f->content), f->id);
    }
    drop_ambiguous_names(x->modules);
    drop_ambiguous_names(x->functions);
    return [=](const Fragment& f, EdgeMap& edges) {
      const std::string_view text = *f.content;
      const DirectiveFollowers behaviours(kElixirBehaviourText, text), uses(kElixirUseText, text);
      for (const std::string& module : elixir_referenced_modules(text)) {
        const double weight = behaviours.followed_by(module) ? behaviour_weight
                              : uses.followed_by(module)     ? use_weight
                                                             : alias_weight;
        link_listed_lower(x->modules, after_last(module, "."), f.id, weight, reverse, edges);
        link_listed_lower(x->modules, module, f.id, weight, reverse, edges);
      }
      for (const std::string& module : capture_group1_set(kElixirModuleName, text))
        link_listed_lower(x->modules, after_last(module, "."), f.id, fn_weight, reverse, edges);
      link_identifiers(f, elixir_functions(text), x->functions, fn_weight, reverse, edges);
    };
  });
}

std::vector<std::string> ElixirEdgeBuilder::related_files(std::span<const std::string> changed,
                                                          std::span<const std::string> candidates, RepoRoot root,
                                                          const FileTextIndex* texts) const {
  return related_by_references(changed, candidates, root, texts, is_elixir_path, elixir_referenced_modules);
}

std::unique_ptr<EdgeBuilder> make_elixir_edge_builder() { return std::make_unique<ElixirEdgeBuilder>(); }

}  // namespace quorvel
