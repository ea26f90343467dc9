// OCaml edges and related files.
#include "edges/semantic/ocaml.h"

#include "edges/helpers_references.h"
#include "edges/semantic/ocaml_internal.h"
#include "edges/weights.h"
#include "util/paths.h"
#include "util/text.h"

namespace quorvel {

namespace {

// Links OCaml fragments through the modules they open, include or mention and through the names
// they define. Opening a module yields links on two levels: between the representatives of the two
// files, found by file name, and from the fragment itself to definitions of that module name.
// build keeps opens and plain mentions apart because their weights differ, while related_files
// takes both as one set. Only the first part of a dotted path is captured, so "open Foo.Bar"
// yields Foo.
const LazyRegex kOcamlOpen(R"re((?m)^\s*open\s+([A-Z]\w*))re");
const LazyRegex kOcamlInclude(R"re((?m)^\s*include\s+([A-Z]\w*))re");
// The capital letter is required right after the keyword, so "module type S" does not match.
const LazyRegex kOcamlModule(R"re((?m)^\s*module\s+([A-Z]\w*))re");
const LazyRegex kOcamlLet(R"re((?m)^\s*let\s+(\w+))re");
const LazyRegex kOcamlVal(R"re((?m)^\s*val\s+(\w+))re");
const LazyRegex kOcamlType(R"re((?m)^\s*type\s+(\w+))re");

// The representatives of the files a module names: foo.ml and foo.mli in any
// directory (file names compared lower-cased).
std::vector<FragmentId> module_files(const ReferenceIndex& files, std::string_view module) {
  std::vector<FragmentId> out;
  for (const char* ext : {".ml", ".mli"}) {
    // Module Foo is looked up as foo.ml and then foo.mli.
    const std::string name = to_lower(module) + ext;
    for (uint32_t position : entries_named(files, name)) out.push_back(files.entries[position].id());
  }
  return out;
}

CaptureSet ocaml_references(std::string_view text) {
  CaptureSet out = ocaml_opened_modules(text);
  insert_capture_group1(kOcamlModuleRef, text, out);
  return out;
}

}  // namespace

bool is_ocaml_path(std::string_view path) { return has_extension(path, {".ml", ".mli"}); }

CaptureSet ocaml_opened_modules(std::string_view text) {
  return capture_group1_union({&kOcamlOpen, &kOcamlInclude}, text);
}

CaptureSet ocaml_defined_names(std::string_view text) {
  return capture_group1_union({&kOcamlModule, &kOcamlLet, &kOcamlVal, &kOcamlType}, text);
}

EdgeMap OCamlEdgeBuilder::build(std::span<const Fragment> fragments, RepoRoot root) const {
  return build_defined_name_edges(fragments, root, is_ocaml_path, ocaml_defined_names, [&] {
    const double open_weight = edge_type_weight("ocaml_open").weight;
    const double module_weight = edge_type_weight("ocaml_module_ref").weight;
    const double fn_weight = edge_type_weight("ocaml_fn").weight;
    const double reverse = edge_type_weight("ocaml_open").reverse_factor;
    // Built from all the fragments, so the at() lookup below finds the path of any fragment being
    // linked. Sharing it by pointer keeps it alive inside the returned lambda.
    auto representatives = std::make_shared<const RepresentativeMap>(representative_fragment_by_path(fragments, current_run()));
    return [=](const Fragment& f, const CaptureSet& own, const NameEdgeContext& c, EdgeMap& edges) {
      const std::string_view text = *f.content;
      // A file opens a module for all its fragments: the file link joins the
      // representatives of both files.
      const FragmentId& self = representatives->at(f.path());
      for (const std::string& module : ocaml_opened_modules(text)) {
        // Implementations and interfaces count together: foo.ml and foo.mli in two directories
        // make four targets. Above kMaxNameFiles the name is too ambiguous and none of them is
        // linked, but the definition links below are still tried.
        const std::vector<FragmentId> targets = module_files(c.files, module);
        if (targets.size() <= kMaxNameFiles)
          for (const FragmentId& t : targets)
            if (t.path_str() != self.path_str()) add_edge_with_reverse(edges, self, t, open_weight, reverse);
        // Catches a module Foo declared inside another file, which no file name would reveal.
        link_listed_lower(c.definitions, module, f.id, open_weight, reverse, edges);
      }
      // Modules that the fragment defines itself are skipped here, unlike for opens.
      for (const std::string& module : capture_group1_set(kOcamlModuleRef, text))
        if (!own.count(module)) link_listed_lower(c.definitions, module, f.id, module_weight, reverse, edges);
      link_identifiers(f, own, c.definitions, fn_weight, reverse, edges);
    };
  });
}

std::vector<std::string> OCamlEdgeBuilder::related_files(std::span<const std::string> changed,
                                                         std::span<const std::string> candidates, RepoRoot root,
                                                         const FileTextIndex* texts) const {
  return related_by_references(changed, candidates, root, texts, is_ocaml_path, ocaml_references);
}

std::unique_ptr<EdgeBuilder> make_ocaml_edge_builder() { return std::make_unique<OCamlEdgeBuilder>(); }

}  // namespace quorvel
