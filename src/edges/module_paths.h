#pragma once
// The edge builders' path helpers: root-relative text, dotted module names,
// the candidate paths of a relative reference and their linking, and the
// related files that references name. All lower-casing is full Unicode
// lower-casing.
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "edges/base.h"
#include "edges/related_stop.h"
#include "types/fragment_id.h"

namespace quorvel {

struct ReferenceIndex;

// The dotted module name of a file ("src/app/main.py" -> "app.main",
// "pkg/sub/__init__.py" -> "pkg.sub", "src/net/mod.rs" -> "net"); possibly
// empty.
std::string module_name_for_path(std::string_view path, RepoRoot root);
inline std::string relative_module_path(std::string_view path, RepoRoot root) {
  return module_name_for_path(path, root);
}

// Candidate paths of a relative reference: against the source's directory,
// then against the root, each with every extension in order, no repeats.
std::vector<std::string> candidate_reference_paths(std::string_view source_rel, std::string_view reference,
                                                   std::span<const std::string_view> extensions);

// Links the source to the first candidate of `candidate_reference_paths` that
// names an indexed file (unless that file is the source's own); true when a
// candidate resolved, edge or not.
bool link_resolved_paths(const FragmentId& source, std::string_view reference,
                         std::span<const std::string_view> extensions, const ReferenceIndex& index, double weight,
                         double reverse_factor, EdgeMap& edges);

// The candidates (in their order, each once, changed paths skipped) that one
// of the references names: by file name, or as a whole-segment run of the
// root-relative path of at least 3 bytes. Empty once `stop` says so (the
// first form: the thread's run).
std::vector<std::string> resolve_related_files(const std::unordered_set<std::string>& references,
                                               std::span<const std::string> changed,
                                               std::span<const std::string> candidates, RepoRoot root);
std::vector<std::string> resolve_related_files(const std::unordered_set<std::string>& references,
                                               std::span<const std::string> changed,
                                               std::span<const std::string> candidates, RepoRoot root,
                                               RelatedFilesStop& stop);

}  // namespace quorvel
