#include "edges/semantic/swift.h"

#include "edges/helpers_fanout.h"
#include "edges/helpers_related.h"
#include "edges/helpers_semantic.h"
#include "edges/weights.h"
#include "util/regex.h"
#include "util/text.h"

namespace quorvel {

namespace {

using SV = std::string_view;

const LazyRegex kImport("(?m)^\\s*import\\s+(?:(?:class|struct|enum|protocol|func)\\s+)?(\\w+)");
const LazyRegex kTypeDecl(
    "(?m)^\\s*(?:public|open|internal|private|fileprivate)?\\s*(?:final\\s+)?(?:class|struct|protocol|enum|actor)\\s+"
    "([A-Z]\\w*)");
const LazyRegex kFuncDecl("(?m)^\\s*(?:public|open|internal|private|fileprivate|static|class)?\\s*func\\s+([a-zA-Z_]\\w*)");
const LazyRegex kConformance("(?:class|struct|enum|actor)\\s+\\w+\\s*:\\s*([\\w\\s,]+)");
const LazyRegex kExtension("(?m)^\\s*extension\\s+([A-Z]\\w*)");
const LazyRegex kTypeRef("\\b([A-Z]\\w*)\\b");

std::unordered_set<std::string> conformance_names(SV text) {
  std::unordered_set<std::string> out;
  kConformance->for_each(text, [&](const RegexMatch& m) {
    for (SV piece : split_every(m.group(text, 1), ',')) {
      piece = trim_whitespace(piece);
      if (starts_with_upper(piece)) out.emplace(piece);
    }
    return true;
  });
  return out;
}

}  // namespace

bool is_swift_path(std::string_view path) { return lowercase_extension(path) == ".swift"; }

std::unordered_set<std::string> extract_swift_imports(std::string_view text) { return capture_group1_set(*kImport, text); }

std::unordered_set<std::string> extract_swift_definitions(std::string_view text) {
  std::unordered_set<std::string> out = capture_group1_set(*kTypeDecl, text);
  out.merge(capture_group1_set(*kFuncDecl, text));
  return out;
}

EdgeMap SwiftEdgeBuilder::build(std::span<const Fragment> fragments, RepoRoot root) const {
  const LanguageDefinitions defs = index_language_definitions(
      fragments, [](const std::string& p) { return is_swift_path(p); }, extract_swift_definitions, true);
  const std::vector<const Fragment*>& swift = defs.fragments;
  if (swift.empty()) return {};
  const double import_w = edge_type_weight("swift_import").weight;
  const double conformance_w = edge_type_weight("swift_conformance").weight;
  const double extension_w = edge_type_weight("swift_extension").weight;
  const double type_w = edge_type_weight("swift_type").weight;
  const double reverse = edge_type_weight("swift_import").reverse_factor;
  const ReferenceIndex files = build_file_name_index(fragments, root);

  const DefinitionIndex& names = defs.index;
  const auto& own = defs.own;

  EdgeMap edges;
  FragmentPoller poller;
  for (size_t i = 0; i < swift.size(); ++i) {
    if (!poller.go_on(i, edges)) return edges;
    const Fragment& f = *swift[i];
    const SV text = fragment_text(f);
    for (const std::string& module : extract_swift_imports(text))
      link_reference(f.id, module, files, edges, import_w, reverse);
    for (const std::string& name : conformance_names(text)) names.link(edges, f.id, to_lower(name), conformance_w, reverse);
    for (const std::string& name : capture_group1_set(*kExtension, text))
      names.link(edges, f.id, to_lower(name), extension_w, reverse);
    for (const std::string& name : capture_group1_set(*kTypeRef, text))
      if (!own[i].count(name)) names.link(edges, f.id, to_lower(name), type_w, reverse);
  }
  return edges;
}

std::vector<std::string> SwiftEdgeBuilder::related_files(std::span<const std::string> changed,
                                                         std::span<const std::string> candidates, RepoRoot root,
                                                         const FileTextIndex* texts) const {
  return related_by_references(
      changed, candidates, root, texts, [](const std::string& p) { return is_swift_path(p); },
      [](const std::string& text, const std::string&, std::unordered_set<std::string>& out) {
        out.merge(extract_swift_imports(text));
      });
}

std::unique_ptr<EdgeBuilder> make_swift_edge_builder() { return std::make_unique<SwiftEdgeBuilder>(); }

}  // namespace quorvel
