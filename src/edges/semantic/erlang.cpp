// Erlang edges and related files.
#include "edges/semantic/erlang.h"

#include "edges/helpers_references.h"
#include "edges/semantic/erlang_internal.h"
#include "edges/weights.h"
#include "util/paths.h"

namespace quorvel {

namespace {

// The attribute patterns are anchored to the line start with no leading blanks allowed, so an
// indented or commented-out attribute gives no name. build indexes the names this one captures,
// and the four patterns below supply the references looked up against its indexes.
const LazyRegex kErlangModule(R"re((?m)^-module\((\w+)\))re");
// The path may not cross a line end, so an unclosed quote cannot swallow later lines.
const LazyRegex kErlangInclude(R"re((?m)^-include(?:_lib)?\(\s*"([^"\r\n]+)")re");
const LazyRegex kErlangBehaviour(R"re((?m)^-behaviou?r\((\w+)\))re");
const LazyRegex kErlangImport(R"re((?m)^-import\((\w+),)re");
// The module must start in lower case: lists:map( yields lists, while a call through a variable,
// Mod:run(, yields nothing.
const LazyRegex kErlangRemoteCall(R"re(\b([a-z]\w*):(\w+)\s*\()re");

CaptureSet erlang_functions(std::string_view text) { return capture_group1_set(kErlangFunction, text); }

}  // namespace

bool is_erlang_path(std::string_view path) { return has_extension(path, {".erl", ".hrl"}); }

// Merges paths and module names into one set, losing which pattern found each; build therefore
// runs the patterns separately to weight them.
CaptureSet erlang_references(std::string_view text) {
  return capture_group1_union({&kErlangInclude, &kErlangBehaviour, &kErlangImport,
                                &kErlangRemoteCall}, text);
}

EdgeMap ErlangEdgeBuilder::build(std::span<const Fragment> fragments, RepoRoot root) const {
  return link_language_fragments(fragments, is_erlang_path, [&](std::span<const Fragment* const> erlang) {
    const double include_weight = edge_type_weight("erlang_include").weight;
    const double behaviour_weight = edge_type_weight("erlang_behaviour").weight;
    const double call_weight = edge_type_weight("erlang_call").weight;
    const double reverse = edge_type_weight("erlang_include").reverse_factor;
    struct Indexes {
      ReferenceIndex files;
      NameMap modules, functions;
    };
    // Shared ownership keeps the indexes alive for the returned function, which outlives this
    // scope and captures by value: it copies the pointer, not the tables.
    auto x = std::make_shared<Indexes>();
    // Built from all fragments, not just the Erlang ones.
    x->files = build_file_name_index(fragments, root);
    for (const Fragment* f : erlang) {
      index_names(x->modules, capture_group1_set(kErlangModule, *f->content), f->id);
      index_names(x->functions, erlang_functions(*f->content), f->id);
    }
    // Runs after the loop, since a name's ambiguity is known only once every fragment is indexed.
    drop_ambiguous_names(x->modules);
    drop_ambiguous_names(x->functions);
    return [=](const Fragment& f, EdgeMap& edges) {
      const std::string_view text = *f.content;
      for (const std::string& path : capture_group1_set(kErlangInclude, text))
        link_reference(f.id, path, x->files, edges, include_weight, reverse);
      // Imports have no edge kind of their own and take the include weight.
      const std::pair<const LazyRegex*, double> module_links[] = {
          {&kErlangBehaviour, behaviour_weight},
          {&kErlangImport, include_weight},
          {&kErlangRemoteCall, call_weight},
      };
      for (const auto& [pattern, weight] : module_links)
        for (const std::string& module : capture_group1_set(*pattern, text))
          link_listed_lower(x->modules, module, f.id, weight, reverse, edges);
      link_identifiers(f, erlang_functions(text), x->functions, call_weight, reverse, edges);
    };
  });
}

std::vector<std::string> ErlangEdgeBuilder::related_files(std::span<const std::string> changed,
                                                          std::span<const std::string> candidates, RepoRoot root,
                                                          const FileTextIndex* texts) const {
  return related_by_references(changed, candidates, root, texts, is_erlang_path, erlang_references);
}

std::unique_ptr<EdgeBuilder> make_erlang_edge_builder() { return std::make_unique<ErlangEdgeBuilder>(); }

}  // namespace quorvel
