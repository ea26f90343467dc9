// Nix edges and related files.
#include "edges/semantic/nix.h"

#include "edges/helpers_references.h"
#include "edges/weights.h"
#include "util/paths.h"

namespace quorvel {

namespace {

// Collects the paths that Nix text refers to and links each fragment to the files they resolve to.
// Three patterns feed one set, which build and related_files both resolve with the same suffixes.
// The first character must be a dot or a slash, so "import <nixpkgs>" yields nothing.
const LazyRegex NIX_IMPORT_REGEX(R"re(import\s+([\./][\w./-]+))re");
const LazyRegex NIX_CALL_PACKAGE_REGEX(R"re(callPackage\s+([\./][\w./-]+))re");
const LazyRegex NIX_PATH_REGEX(R"re(\./[\w./-]+)re");

// A reference as written, then as a directory holding default.nix.
constexpr std::string_view kNixPathSuffixes[] = {"", "/default.nix"};

}  // namespace

bool is_nix_path(std::string_view path) { return has_extension(path, {".nix"}); }

CaptureSet nix_referenced_paths(std::string_view text) {
  CaptureSet out = capture_group1_set(NIX_IMPORT_REGEX, text);
  insert_capture_group1(NIX_CALL_PACKAGE_REGEX, text, out);
  // This pattern has no group, so the whole match is taken. "import ./a.nix" is found by the
  // import pattern as well, and the set keeps one copy.
  NIX_PATH_REGEX->for_each(text, [&](const RegexMatch& m) {
    out.emplace(m.group(text, 0));
    return true;
  });
  return out;
}

EdgeMap NixEdgeBuilder::build(std::span<const Fragment> fragments, RepoRoot root) const {
  return link_language_fragments(fragments, is_nix_path, [&](std::span<const Fragment* const>) {
    const EdgeTypeWeight weight = edge_type_weight("nix_import");
    // Indexes all fragments, not just the Nix ones, so an expression can link to a file of another
    // kind. The returned lambda copies the shared pointer and so keeps the index alive after this
    // scope ends.
    auto files = std::make_shared<const ReferenceIndex>(build_file_name_index(fragments, root));
    return [=](const Fragment& f, EdgeMap& edges) {
      for (const std::string& r : nix_referenced_paths(*f.content))
        link_resolved_paths(f.id, r, kNixPathSuffixes, *files, weight.weight, weight.reverse_factor, edges);
    };
  });
}

std::vector<std::string> NixEdgeBuilder::related_files(std::span<const std::string> changed,
                                                       std::span<const std::string> candidates, RepoRoot root,
                                                       const FileTextIndex* texts) const {
  return related_by_resolved_paths(changed, candidates, root, texts, is_nix_path, nix_referenced_paths,
                                   kNixPathSuffixes);
}

std::unique_ptr<EdgeBuilder> make_nix_edge_builder() { return std::make_unique<NixEdgeBuilder>(); }

}  // namespace quorvel
