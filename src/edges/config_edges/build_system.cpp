#include "edges/config_edges/build_system.h"

#include "edges/config_edges/build_system_internal.h"
#include "edges/config_edges/common.h"
#include "edges/helpers_semantic.h"
#include "languages/languages.h"
#include "util/paths.h"
#include "util/regex.h"
#include "util/text.h"

namespace quorvel {

namespace {

using SV = std::string_view;

// Make's include line takes its words from its own line only: "\h" rather
// than "\s", so that a lone "include" does not read the next line as its
// arguments.
const LazyRegex kMakeInclude(R"re((?m)^(?:-)?include\h+(.+)$)re");
const LazyRegex kMakeRecipe(R"re((?m)^\t(.+)$)re");
// The white space before the argument is taken whole (an argument may span
// lines, so the argument's class takes line breaks): were it given back a
// character at a time, "include(" and a long run of blanks would cost the
// run's square.
const LazyRegex kCmakeInclude(R"re(include\s*\(\s*+([^)]+)\))re");
const LazyRegex kCmakeAddSubdirectory(R"re(add_subdirectory\s*\(\s*([^\)\s]+))re");
const LazyRegex kSourceFileName(R"re(\b([a-zA-Z_]\w*\.(?:c|cpp|cc|cxx|h|hpp|hxx|py|sh|go|rs|java))\b)re");

// The edges of a build fragment to what it names, and their reverse factor.
constexpr double kWeight = 0.6;
constexpr double kReverseFactor = 0.35;

void add_argument(std::unordered_set<std::string>& out, SV text) {
  const SV argument = trim_whitespace(text);
  if (!argument.empty() && argument.front() != '$') out.emplace(argument);
}

void add_source_names(std::unordered_set<std::string>& out, SV text) {
  kSourceFileName->for_each(text, [&](const RegexMatch& m) {
    out.emplace(m.group(text, 1));
    return true;
  });
}

}  // namespace

bool is_cmake_file(std::string_view path) {
  const auto name = path_file_name(path);
  if (!name) return false;
  return *name == "CMakeLists.txt" || to_lower(utf8_lossy(*name)).ends_with(".cmake");
}

bool is_build_file(std::string_view path) {
  const std::string name = lower_file_name(path);
  if (name == "makefile" || name == "gnumakefile" || name.ends_with(".mk") || name.ends_with(".mak") ||
      name.ends_with(".make"))
    return true;
  return is_cmake_file(path);
}

std::unordered_set<std::string> build_system_references(std::string_view path, std::string_view text) {
  std::unordered_set<std::string> out;
  if (is_cmake_file(path)) {
    for (const LazyRegex* pattern : {&kCmakeInclude, &kCmakeAddSubdirectory})
      (*pattern)->for_each(text, [&](const RegexMatch& m) {
        add_argument(out, m.group(text, 1));
        return true;
      });
    add_source_names(out, text);
    return out;
  }
  kMakeInclude->for_each(text, [&](const RegexMatch& m) {
    for (SV word : split_whitespace(m.group(text, 1))) add_argument(out, word);
    return true;
  });
  kMakeRecipe->for_each(text, [&](const RegexMatch& m) {
    add_source_names(out, m.group(text, 1));
    return true;
  });
  return out;
}

std::string BuildSystemEdgeBuilder::name() const { return builder_name_from_type("BuildSystemEdgeBuilder"); }

EdgeMap BuildSystemEdgeBuilder::build(std::span<const Fragment> fragments, RepoRoot root) const {
  EdgeMap edges;
  const std::vector<const Fragment*> build_fragments =
      fragments_where(fragments, [](std::string_view path) { return is_build_file(path); });
  if (build_fragments.empty()) return edges;
  const ReferenceIndex index = build_file_name_index(fragments, root);
  FragmentPoller poller;
  for (size_t i = 0; i < build_fragments.size(); ++i) {
    if (poller.should_stop_at(i, edges)) return edges;
    const Fragment* f = build_fragments[i];
    for (const std::string& reference : build_system_references(f->path(), *f->content))
      link_reference(f->id, reference, index, edges, kWeight, kReverseFactor);
  }
  return edges;
}

std::vector<std::string> BuildSystemEdgeBuilder::related_files(std::span<const std::string> changed,
                                                               std::span<const std::string> candidates,
                                                               RepoRoot root, const FileTextIndex* texts) const {
  RelatedFilesStop stop;
  std::unordered_set<std::string> references;
  for (const std::string& path : changed) {
    if (stop.should_stop()) return {};
    if (!is_build_file(path)) continue;
    if (const auto text = related_file_text(path, texts)) references.merge(build_system_references(path, *text));
  }
  return resolve_related_files(references, changed, candidates, root, stop);
}

std::unique_ptr<EdgeBuilder> make_build_system_edge_builder() { return std::make_unique<BuildSystemEdgeBuilder>(); }

}  // namespace quorvel
