// Stylesheet edges and related files.
#include "edges/semantic/css.h"

#include "edges/helpers_semantic.h"
#include "edges/semantic/capture_sets.h"
#include "edges/semantic/css_internal.h"
#include "edges/weights.h"
#include "util/paths.h"

namespace quorvel {

namespace {

// Written in lower case with the dot, since is_css_file compares them with a lower-cased extension
// and css_import_references appends them to a bare name as they stand.
constexpr std::string_view kStylesheetExtensions[] = {".css", ".scss", ".less", ".sass"};

}  // namespace

bool is_css_file(std::string_view path) {
  const std::string ext = lowercase_extension(path);
  for (std::string_view e : kStylesheetExtensions)
    if (ext == e) return true;
  return false;
}

// A target without an extension yields nine references: "theme/colors" stays first as written,
// followed by "theme/_colors.css", "theme/colors.css", "theme/_colors.scss" and so on through the
// four extensions. "theme/colors.scss" yields only itself.
std::vector<std::string> css_import_references(std::string_view target) {
  std::vector<std::string> out = {std::string(target)};
  const size_t slash = target.rfind('/');
  // The directory keeps its closing slash, so the names below are joined without a separator. With
  // no slash it is empty and the whole target is the name; with "theme/" the name is empty.
  const std::string_view dir = slash == std::string_view::npos ? std::string_view() : target.substr(0, slash + 1);
  const std::string_view name = target.substr(dir.size());
  // "sass:math" and the like are built-in modules, "" no file.
  if (name.empty() || !lowercase_extension(name).empty() || name.find(':') != std::string_view::npos) return out;
  for (std::string_view ext : kStylesheetExtensions) {
    out.push_back(std::string(dir) + "_" + std::string(name) + std::string(ext));
    out.push_back(std::string(dir) + std::string(name) + std::string(ext));
  }
  return out;
}

EdgeMap CssEdgeBuilder::build(std::span<const Fragment> fragments, RepoRoot root) const {
  const std::vector<const Fragment*> sheets = fragments_where(fragments, is_css_file);
  EdgeMap edges;
  // Without stylesheets the file index, which covers all the fragments, need not be built.
  if (sheets.empty()) return edges;
  const EdgeTypeWeight& w = edge_type_weight("css_import");
  const ReferenceIndex index = build_file_name_index(fragments, root);
  FragmentPoller poller;
  for (size_t i = 0; i < sheets.size(); ++i) {
    if (poller.should_stop_at(i, edges)) break;
    const Fragment& f = *sheets[i];
    // The targets form a set, so a sheet that imports the same target twice is linked for it once.
    for (const std::string& target : capture_group1_set(kCssImport, content_of(f)))
      for (const std::string& ref : css_import_references(target))
        link_reference(f.id, ref, index, edges, w.weight, w.reverse_factor);
  }
  return edges;
}

std::vector<std::string> CssEdgeBuilder::related_files(std::span<const std::string> changed,
                                                       std::span<const std::string> candidates, RepoRoot root,
                                                       const FileTextIndex* texts) const {
  return related_by_references(changed, candidates, root, texts, is_css_file,
                               [](const RelatedPath&, const std::string* text, std::unordered_set<std::string>& refs) {
                                 // A changed file whose text is not available adds no references.
                                 if (!text) return;
                                 for (const std::string& target : capture_group1_set(kCssImport, *text))
                                   for (std::string& ref : css_import_references(target)) refs.insert(std::move(ref));
                               });
}

std::unique_ptr<EdgeBuilder> make_css_edge_builder() { return std::make_unique<CssEdgeBuilder>(); }

}  // namespace quorvel
