/*
 * Scans Swift source with regular expressions, not a parser, and turns the names found into
 * weighted edges between fragments. `build` hands a file filter, a definition extractor and a
 * linker factory to the shared `build_defined_name_edges`; the linker then makes four passes over
 * a fragment's text: imports, conformances, extensions and capitalised words. Imports are looked
 * up among files, the other three among definitions. `related_files` relies on the import
 * extractor alone.
 */
#include "edges/semantic/swift.h"

#include "edges/helpers_fanout.h"
#include "edges/helpers_references.h"
#include "edges/helpers_semantic.h"
#include "edges/weights.h"
#include "util/paths.h"
#include "util/regex.h"
#include "util/text.h"

namespace quorvel {

namespace {

using SV = std::string_view;

// Captures only the first path component: `import struct Foundation.Date` skips `struct` and
// yields `Foundation`.
const LazyRegex kImport("(?m)^\\s*import\\s+(?:(?:class|struct|enum|protocol|func)\\s+)?(\\w+)");
// At most one modifier before the keyword (and final). The white space before
// and between them may be any run (line breaks included), read once: each
// modifier takes the white space after it, and none may start with white
// space.
const LineStartPattern kTypeDecl(
    "(?m)^\\s*+(?:(?:public|open|internal|private|fileprivate)\\s*+)?(?:final\\s+)?"
    "(?:class|struct|protocol|enum|actor)\\s+([A-Z]\\w*)",
    "\\s*+");
// Unlike type names, function names may start in lower case; operator functions such as `==` do
// not match.
const LineStartPattern kFuncDecl(
    "(?m)^\\s*+(?:(?:public|open|internal|private|fileprivate|static|class)\\s*+)?func\\s+([a-zA-Z_]\\w*)", "\\s*+");
// The captured list may span lines and ends at the first character that is not a word character,
// white space or comma, usually the opening brace.
const LazyRegex kConformance("(?:class|struct|enum|actor)\\s+\\w+\\s*:\\s*([\\w\\s,]+)");
const LazyRegex kExtension("(?m)^\\s*extension\\s+([A-Z]\\w*)");
const LazyRegex kTypeRef("\\b([A-Z]\\w*)\\b");

std::unordered_set<std::string> conformance_names(SV text) {
  std::unordered_set<std::string> out;
  kConformance->for_each(text, [&](const RegexMatch& m) {
    // For `class A: B, C {` the capture is `B, C ` with its trailing space, so each piece is
    // trimmed before the capital is tested.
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

std::unordered_set<std::string> extract_swift_imports(std::string_view text) { return capture_group1_set(kImport, text); }

std::unordered_set<std::string> extract_swift_definitions(std::string_view text) {
  std::unordered_set<std::string> out = kTypeDecl.group1_set(text);
  // Types and functions share one set, so a name declared as both counts once.
  out.merge(kFuncDecl.group1_set(text));
  return out;
}

EdgeMap SwiftEdgeBuilder::build(std::span<const Fragment> fragments, RepoRoot root) const {
  return build_defined_name_edges(fragments, root, is_swift_path, extract_swift_definitions, [] {
    const double import_w = edge_type_weight("swift_import").weight;
    const double conformance_w = edge_type_weight("swift_conformance").weight;
    const double extension_w = edge_type_weight("swift_extension").weight;
    const double type_w = edge_type_weight("swift_type").weight;
    // The import kind's reverse factor serves all four kinds; changing it alters every back edge
    // made here.
    const double reverse = edge_type_weight("swift_import").reverse_factor;
    // Captures the weights by value because the enclosing factory has returned by the time this
    // runs.
    return [=](const Fragment& f, const CaptureSet& own, const NameEdgeContext& c, EdgeMap& edges) {
      const SV text = fragment_text(f);
      for (const std::string& module : extract_swift_imports(text))
        link_reference(f.id, module, c.files, edges, import_w, reverse);
      for (const std::string& name : conformance_names(text))
        link_listed_lower(c.definitions, name, f.id, conformance_w, reverse, edges);
      for (const std::string& name : capture_group1_set(kExtension, text))
        link_listed_lower(c.definitions, name, f.id, extension_w, reverse, edges);
      // Conformed and extended names match this pattern too, so they are looked up again at the
      // type weight unless `own` holds them.
      for (const std::string& name : capture_group1_set(kTypeRef, text))
        if (!own.count(name)) link_listed_lower(c.definitions, name, f.id, type_w, reverse, edges);
    };
  });
}

std::vector<std::string> SwiftEdgeBuilder::related_files(std::span<const std::string> changed,
                                                         std::span<const std::string> candidates, RepoRoot root,
                                                         const FileTextIndex* texts) const {
  return related_by_references(changed, candidates, root, texts, is_swift_path, extract_swift_imports);
}

std::unique_ptr<EdgeBuilder> make_swift_edge_builder() { return std::make_unique<SwiftEdgeBuilder>(); }

}  // namespace quorvel
