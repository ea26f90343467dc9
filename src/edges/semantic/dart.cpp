/*
 * Links Dart fragments on two kinds of evidence: the quoted URIs of directives, resolved to files,
 * and names, looked up in a table of what the Dart fragments define. The build fills that table
 * and the file index and drops ambiguous names before it returns the function that links one
 * fragment, so that function works on a complete table. Names that a fragment defines itself do
 * not lead to other fragments. The search for related files relies on the directives alone.
 */
#include "edges/semantic/dart.h"

#include <array>

#include "edges/helpers_fanout.h"
#include "edges/helpers_references.h"
#include "edges/helpers_semantic.h"
#include "edges/semantic/dart_internal.h"
#include "edges/weights.h"
#include "util/immortal.h"
#include "util/paths.h"
#include "util/regex.h"

namespace quorvel {

namespace {

using SV = std::string_view;

// Reading stops at the closing quote, so a following `as` or `show` clause plays no part, and a
// quote left open cannot run on into the next line.
const LazyRegex kImport("(?m)^\\s*import\\s+['\"]([^'\"\\r\\n]+)['\"]");
const LazyRegex kExport("(?m)^\\s*export\\s+['\"]([^'\"\\r\\n]+)['\"]");
const LazyRegex kPart("(?m)^\\s*part\\s+['\"]([^'\"\\r\\n]+)['\"]");
// kPart wants the quote straight after `part`, so a `part of 'x.dart'` line is matched here only.
// A `part of` that names a library without quotes matches neither.
const LazyRegex kPartOf("(?m)^\\s*part\\s+of\\s+['\"]([^'\"\\r\\n]+)['\"]");
const LazyRegex kClass("(?m)^\\s*(?:abstract\\s+)?class\\s+(\\w+)");
const LazyRegex kMixin("(?m)^\\s*mixin\\s+(\\w+)");
const LazyRegex kExtension("(?m)^\\s*extension\\s+(\\w+)");
// The words before the name may run on over line breaks.
const LineStartPattern kCallableDecl("(?m)^\\s*(?:\\w+\\s+)*(\\w+)\\s*[<(]", "[\\w\\s]*+");
// The first letter must be lower-case or an underscore. A capitalised name before a parenthesis,
// such as a constructor call, is left to kTypeRef, so a name gets either the call weight or the
// type weight.
const LazyRegex kCall("\\b([a-z_]\\w+)\\s*\\(");
const LazyRegex kTypeRef("\\b([A-Z]\\w+)\\b");

constexpr SV kKeywords =
    "if else for while do switch case break continue return var final const void null true false new this super "
    "class extends implements with abstract import export library part typedef enum mixin extension async await "
    "yield try catch finally throw rethrow assert in is as dynamic Function String int double bool List Map Set "
    "Future Stream Iterable Object Null Never Type print";

// Links a directive's URI: a dart: library names no file; a package: URI
// names a file under a package's lib directory; a URI starting with ./ or ../
// is resolved against the importing file's directory (only: written from the
// root, the path names that one file); any other URI goes to the shared
// reference rule (by file name, or by path tail).
void link_directive(const FragmentId& source, const std::string& uri, const ReferenceIndex& files, EdgeMap& edges,
                    double weight, double reverse) {
  if (uri.starts_with("dart:")) return;
  if (uri.starts_with("package:")) {
    const SV rest = SV(uri).substr(8);
    const size_t slash = rest.find('/');
    // "package:app/src/a.dart" becomes "lib/src/a.dart": the package name is dropped. A URI with
    // no slash, or with nothing after it, names no file and gets no edge.
    if (slash == SV::npos || slash + 1 == rest.size()) return;
    link_path_reference(source, "lib/" + std::string(rest.substr(slash + 1)), files, edges, weight, reverse);
    return;
  }
  if (uri.starts_with("./") || uri.starts_with("../")) {
    // The importer's path is cut down to its part below the root, when the index has a root and
    // the path lies under it; else it is used as it is.
    std::string importer(source.path_str());
    if (files.root)
      if (std::optional<std::string> under = path_below_root(*files.root, importer, LeadingDot::Kept)) importer = std::move(*under);
    std::string from_root(1, '/');
    from_root += join_root(parent_path_text(importer), uri);
    static constexpr std::array<SV, 1> kAsWritten = {""};
    link_resolved_paths(source, from_root, kAsWritten, files, weight, reverse, edges);
    return;
  }
  link_reference(source, uri, files, edges, weight, reverse);
}

}  // namespace

bool is_dart_path(std::string_view path) { return lowercase_extension(path) == ".dart"; }

const std::unordered_set<std::string_view>& dart_keywords() {
  // The set holds views into kKeywords, which has static storage, so they stay valid for the whole
  // run.
  static const Immortal<std::unordered_set<std::string_view>> words(word_set(kKeywords));
  return *words;
}

std::unordered_set<std::string> dart_directive_uris(std::string_view text) {
  return capture_group1_union({&kImport, &kExport, &kPart, &kPartOf}, text);
}

std::unordered_set<std::string> dart_definitions(std::string_view text) {
  CaptureSet out = capture_group1_union({&kClass, &kMixin, &kExtension}, text);
  const auto& keywords = dart_keywords();
  // The callable pattern also fits control flow: a line starting with "if (ready)" yields "if".
  // Without this test such words would enter the definitions table.
  for (const std::string& name : kCallableDecl.group1_set(text))
    if (!keywords.contains(name)) out.insert(name);
  return out;
}

EdgeMap DartEdgeBuilder::build(std::span<const Fragment> fragments, RepoRoot root) const {
  return link_language_fragments(fragments, is_dart_path, [&](std::span<const Fragment* const> dart) {
    const double import_w = edge_type_weight("dart_import").weight;
    const double type_w = edge_type_weight("dart_type").weight;
    const double fn_w = edge_type_weight("dart_fn").weight;
    const double identifier_w = edge_type_weight("dart_inheritance").weight;
    // The names' edges share the reverse factor of dart_import; only the forward weights differ by
    // kind.
    const double reverse = edge_type_weight("dart_import").reverse_factor;
    // Names keep their letter case here.
    auto context = std::make_shared<NameEdgeContext>();
    context->files = build_file_name_index(fragments, root);
    for (const Fragment* f : dart)
      for (const std::string& name : dart_definitions(fragment_text(*f)))
        add_pruned_name(context->definitions, name, f->id);
    // Pruning waits until the names of all the Dart fragments are in, since a name's ambiguity
    // shows only then.
    drop_ambiguous_names(context->definitions);
    // Captures by value because the function outlives this scope: it keeps copies of the weights
    // and a share in the context. Capturing by reference would leave it with dangling locals.
    return [=](const Fragment& f, EdgeMap& edges) {
      const SV text = fragment_text(f);
      // A name defined in this very fragment is taken to mean that definition, so it is not linked
      // to fragments elsewhere that define the same name.
      const CaptureSet own = dart_definitions(text);
      const auto& keywords = dart_keywords();
      auto link_names = [&](const CaptureSet& names, double weight) {
        for (const std::string& name : names)
          if (!own.count(name) && !keywords.contains(name))
            link_listed(context->definitions, name, f.id, weight, reverse, edges);
      };
      for (const std::string& uri : dart_directive_uris(text))
        link_directive(f.id, uri, context->files, edges, import_w, reverse);
      link_names(capture_group1_set(kTypeRef, text), type_w);
      link_names(capture_group1_set(kCall, text), fn_w);
      link_identifiers(f, own, context->definitions, identifier_w, reverse, edges);
    };
  });
}

std::vector<std::string> DartEdgeBuilder::related_files(std::span<const std::string> changed,
                                                        std::span<const std::string> candidates, RepoRoot root,
                                                        const FileTextIndex* texts) const {
  return related_by_references(changed, candidates, root, texts, is_dart_path, dart_directive_uris);
}

std::unique_ptr<EdgeBuilder> make_dart_edge_builder() { return std::make_unique<DartEdgeBuilder>(); }

}  // namespace quorvel
