// OpenAPI edges and related files.
#include "edges/semantic/openapi.h"

#include <memory_resource>

#include "edges/helpers_references.h"
#include "edges/helpers_semantic.h"
#include "edges/semantic/openapi_internal.h"
#include "edges/weights.h"
#include "types/arena_texts.h"
#include "types/path_set.h"
#include "util/paths.h"
#include "util/regex.h"
#include "util/text.h"

namespace quorvel {

namespace {

// A reference ends at its line, and the blanks before it are taken whole (so
// that "$ref:" and a long run of blanks is read once).
const LazyRegex kOpenapiComponentRef(R"re(\$ref:[^\S\r\n]*+['"]?#/components/(\w+)/(\w+))re");
// The group needs at least one character before "#", so a local "#/components/..." reference never
// matches. The possessive blanks matter here: if they could give one back, that blank would pass
// for a file name. `$ref: 'common.yaml#/Pet'` captures `common.yaml`.
const LazyRegex kOpenapiExternalRef(R"re(\$ref:[^\S\r\n]*+['"]?([^#'"\r\n]+)#)re");

// Shared by description_files and looks_like_openapi, so that build and related_files apply the
// same limit.
constexpr size_t kMarkerLines = 5;

// A case-sensitive substring test that accepts the marker anywhere in the line. A quoted key such
// as `"openapi":` does not count, because the quote stands between the word and the colon.
bool has_marker(std::string_view line) {
  return line.find("openapi:") != std::string_view::npos || line.find("swagger:") != std::string_view::npos;
}

using PathViews = std::pmr::unordered_set<std::string_view, PathHash, std::equal_to<>>;

// The paths of the files whose first five lines, as their fragments hold
// them, carry the marker (views of the fragments' paths), in a table placed
// in `arena`.
PathViews& description_files(std::span<const Fragment* const> fragments, std::pmr::memory_resource& arena) {
  // The table belongs to the arena and its entries point into the fragments, so the result must
  // not outlive either of them.
  PathViews& out = arena_table<PathViews>(arena);
  for (const Fragment* f : fragments) {
    // A fragment that starts past the limit cannot hold a marker line, and one whose path is
    // already in the table has nothing to add.
    if (f->start_line() > kMarkerLines || out.count(f->path())) continue;
    size_t line = f->start_line();
    for (std::string_view text : split_every(content_of(*f), '\n')) {
      if (line > kMarkerLines) break;
      if (has_marker(text)) {
        out.emplace(f->path());
        break;
      }
      ++line;
    }
  }
  return out;
}

}  // namespace

bool has_openapi_extension(std::string_view path) {
  const std::string ext = lowercase_extension(path);
  return ext == ".yml" || ext == ".yaml" || ext == ".json";
}

bool looks_like_openapi(std::string_view text) {
  const std::vector<std::string_view> lines = split_every(text, '\n');
  for (size_t i = 0; i < lines.size() && i < kMarkerLines; ++i)
    if (has_marker(lines[i])) return true;
  return false;
}

// Reads the YAML by indentation alone, with two flags for the open section. Given `components:`, `
// schemas:`, `    User:` and `      type: object`, the first two lines set the flags, the third
// adds `User`, and the fourth, at indent 6, matches no branch and changes nothing. Both flags
// start false, so a key counts only if its two headers come earlier in the same text.
std::unordered_set<std::string> openapi_schema_definitions(std::string_view text) {
  std::unordered_set<std::string> out;
  bool in_components = false, in_schemas = false;
  for (std::string_view line : split_every(text, '\n')) {
    // With CRLF line ends the "\r" would otherwise stay last and defeat the test for a closing
    // ":".
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string_view rest = trim_leading_whitespace(line);
    // Blank lines are skipped before the indent is looked at; an empty one would otherwise have
    // indent 0 and close the section.
    if (rest.empty()) continue;
    const size_t indent = line.size() - rest.size();
    if (indent == 0) {
      in_components = line.starts_with("components:");
      // Needed as well as the line above: after a new top-level key such as `paths:`, a flag left
      // set would let that section's keys at indent 4 pass for schemas.
      in_schemas = false;
    } else if (indent == 2 && in_components) {
      // A sibling key such as `  parameters:` clears the flag, so the keys below it are not
      // collected.
      in_schemas = rest.starts_with("schemas:");
    } else if (indent == 4 && in_schemas && rest.ends_with(':')) {
      const std::string_view name = trim_whitespace(rest.substr(0, rest.size() - 1));
      if (!name.empty()) out.emplace(name);
    }
  }
  return out;
}

std::unordered_set<std::string> openapi_external_refs(std::string_view text) {
  std::unordered_set<std::string> out;
  kOpenapiExternalRef->for_each(text, [&](const RegexMatch& m) {
    // The capture runs up to the "#", so blanks before it are trimmed off. The name is copied into
    // the set and does not depend on the text afterwards.
    out.emplace(trim_whitespace(m.group(text, 1)));
    return true;
  });
  return out;
}

EdgeMap OpenapiEdgeBuilder::build(std::span<const Fragment> fragments, RepoRoot root) const {
  std::vector<const Fragment*> documents = fragments_where(fragments, has_openapi_extension);
  // The set of description files lives in an arena for the call: a build
  // stopped on a huge change frees a few large blocks, not one per file.
  Arena arena;
  const PathViews& files = description_files(documents, arena);
  // Done in a second pass because the marker usually sits in one fragment of a file: the paths
  // must be complete before later fragments, which lack the marker themselves, can be kept by
  // path.
  std::erase_if(documents, [&](const Fragment* f) { return !files.count(f->path()); });
  EdgeMap edges;
  if (documents.empty()) return edges;
  // The reverse factor of the internal kind serves the external links too; just the forward weight
  // differs.
  const EdgeTypeWeight& w_internal = edge_type_weight("openapi_internal_ref");
  const double w_external = edge_type_weight("openapi_external_ref").weight;
  const double reverse = w_internal.reverse_factor;

  // Built from every fragment, not just the descriptions, so an external reference can reach a
  // file that carries no marker of its own.
  const ReferenceIndex index = build_file_name_index(fragments, root);
  NameMap schemas;
  // The definitions of all descriptions are indexed before any linking, so a reference can point
  // to a schema in a later fragment.
  for (const Fragment* f : documents) index_names(schemas, openapi_schema_definitions(content_of(*f)), f->id);
  drop_crowded_names(schemas);
  FragmentPoller poller;
  for (size_t i = 0; i < documents.size(); ++i) {
    // A stop leaves the loop but keeps the edges found so far, which are then returned.
    if (poller.should_stop_at(i, edges)) break;
    const Fragment& f = *documents[i];
    const std::string_view text = content_of(f);
    std::unordered_set<std::string> names;
    kOpenapiComponentRef->for_each(text, [&](const RegexMatch& m) {
      // Group 2 is the component's name; the kind in group 1 is not used, so
      // `#/components/responses/Error` is looked up as `Error` among the schema names. The set
      // reduces repeated references in a fragment to one lookup.
      names.emplace(m.group(text, 2));
      return true;
    });
    for (const std::string& name : names) link_to_definitions(schemas, name, f.id, edges, w_internal.weight, reverse);
    for (const std::string& ref : openapi_external_refs(text))
      link_reference(f.id, ref, index, edges, w_external, reverse);
  }
  return edges;
}

std::vector<std::string> OpenapiEdgeBuilder::related_files(std::span<const std::string> changed,
                                                           std::span<const std::string> candidates, RepoRoot root,
                                                           const FileTextIndex* texts) const {
  return related_by_references(changed, candidates, root, texts, has_openapi_extension,
                               [](const RelatedPath&, const std::string* text, std::unordered_set<std::string>& refs) {
                                 // Here the test sees the text of a whole file, where build has to
                                 // piece the answer together from fragments. A file without text
                                 // adds no references.
                                 if (!text || !looks_like_openapi(*text)) return;
                                 auto external = openapi_external_refs(*text);
                                 refs.merge(external);
                               });
}

std::unique_ptr<EdgeBuilder> make_openapi_edge_builder() { return std::make_unique<OpenapiEdgeBuilder>(); }

}  // namespace quorvel
