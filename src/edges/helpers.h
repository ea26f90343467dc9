#pragma once
// The edge builders' shared toolkit: one representative fragment per file, the
// reference index (by lower-cased path, file name and path segment), the
// defined-name map, the two reference-linking rules (at most 8 target files
// per reference, never the source itself), regular-expression capture
// helpers, and the builders' path helpers (root-relative text, dotted module
// names, relative reference candidates, related files). The plain path text
// (components, extension, stem) is util/paths.h, included here.
//
// All lower-casing here is full Unicode lower-casing. Paths are '/'-separated
// texts compared component by component where a rule says "begins with".
// Everything is stateless and safe on any thread.
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "edges/base.h"
#include "types/fragment.h"
#include "types/fragment_id.h"
#include "util/paths.h"
#include "util/regex.h"

namespace quorvel {

// ---- Representative fragments ----

// Path text (as it stands in the id) -> the file's representative fragment:
// the largest token count, then the smaller start line, then the smaller end
// line; among complete ties the first in the list.
using RepresentativeMap = std::unordered_map<std::string, FragmentId>;
RepresentativeMap representative_fragment_by_path(std::span<const Fragment> fragments);
RepresentativeMap representative_fragment_by_path_refs(std::span<const Fragment* const> fragments);

// ---- Reference index ----

struct ReferenceEntry {
  std::string path_key;  // root-relative path, lower-cased
  FragmentId id;         // the file's representative fragment
};

// The path references with several segments that one index has resolved:
// reference text (lower-cased, without outer '/') -> the positions to link
// (empty for none or too many). A copy or a move starts empty; lookups are
// safe from several threads.
class PathReferenceMemo {
 public:
  PathReferenceMemo() = default;
  PathReferenceMemo(const PathReferenceMemo&) {}
  PathReferenceMemo& operator=(const PathReferenceMemo&) { return *this; }
  ~PathReferenceMemo() = default;

  // The memoised positions of `reference`, computed by `resolve` on first use.
  template <class Resolve>
  std::vector<uint32_t> get(const std::string& reference, Resolve&& resolve) const {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (auto it = resolved_.find(reference); it != resolved_.end()) return it->second;
    }
    std::vector<uint32_t> positions = resolve();
    std::lock_guard<std::mutex> lock(mutex_);
    resolved_.try_emplace(reference, positions);
    return positions;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::unordered_map<std::string, std::vector<uint32_t>> resolved_;
};

struct ReferenceIndex {
  // One entry per distinct path, in order of first occurrence.
  std::vector<ReferenceEntry> entries;
  std::optional<std::string> root;
  // Lower-cased file name -> ids of every fragment of a file of that name.
  std::unordered_map<std::string, std::vector<FragmentId>> by_file_name;
  // Lower-cased path segment -> ascending positions in `entries`, each once.
  std::unordered_map<std::string, std::vector<uint32_t>> by_segment;
  // Every position, ordered by `path_key`, then ascending.
  std::vector<uint32_t> by_path_key;
  // The positions whose `path_key` has a non-empty last segment, ordered by
  // that segment, then ascending.
  std::vector<uint32_t> by_last_segment;
  PathReferenceMemo path_memo;
};

ReferenceIndex build_reference_index(std::span<const Fragment> fragments, RepoRoot root);
// The same index under the name some builders know it by.
inline ReferenceIndex build_file_name_index(std::span<const Fragment> fragments, RepoRoot root) {
  return build_reference_index(fragments, root);
}

// The ascending positions of the entries whose last path segment is `name`
// (lower-cased already), and the first position whose `path_key` is `key`.
std::span<const uint32_t> entries_named(const ReferenceIndex& index, std::string_view name);
std::optional<uint32_t> entry_with_key(const ReferenceIndex& index, std::string_view key);

// Lower-cased defined name -> the fragments that define it (not
// de-duplicated).
using NameMap = std::unordered_map<std::string, std::vector<FragmentId>>;
void index_names(NameMap& name_map, std::unordered_set<std::string> names, const FragmentId& id);

// ---- Linking references ----

// By name: a reference with a '/' goes to `link_path_reference`; otherwise the
// files named exactly like it (any directory) are linked, unless there are more
// than 8 (then nothing, and no fallback); no such file falls back to the path
// rule.
void link_reference(const FragmentId& source, std::string_view reference, const ReferenceIndex& index,
                    EdgeMap& edges, double weight, double reverse_factor);
// By path: the reference, without leading and trailing '/', matched against
// whole path segments (the whole path, a tail, a leading or an inner
// directory run); 1 to 8 candidates are linked.
void link_path_reference(const FragmentId& source, std::string_view reference, const ReferenceIndex& index,
                         EdgeMap& edges, double weight, double reverse_factor);

// ---- Capture helpers ----

// The text of capture group 1 (empty when the group did not take part).
std::string capture_group1_string(std::string_view subject, const RegexMatch& match);

// Walks the non-overlapping matches of one pattern in one text, left to right.
class MatchCursor {
 public:
  MatchCursor(const Regex& regex, std::string_view subject) : regex_(&regex), subject_(subject) {}
  std::optional<RegexMatch> next();
  std::string_view subject() const { return subject_; }

 private:
  const Regex* regex_;
  std::string_view subject_;
  size_t offset_ = 0;
  bool done_ = false;
};

// The next match's (group 1, group 2) as owned texts, or none at the end.
std::optional<std::pair<std::string, std::string>> capture_pairs_next(MatchCursor& cursor);

// Whether the first code point of `text` is upper case (Unicode property).
bool starts_with_upper(std::string_view text);

// A fragment's content, empty when it has none.
inline std::string_view fragment_text(const Fragment& f) { return f.content ? std::string_view(*f.content) : std::string_view(); }

// ---- Path texts ----

// Whether a file stem stands for its directory in the language of the code
// extension (with its dot, as written) taken off it: "__init__" in Python,
// "mod" in Rust, "index" in JavaScript and TypeScript; none elsewhere, so
// Python's pkg/mod.py is the module pkg.mod.
bool is_module_index_stem(std::string_view stem, std::string_view extension);

// The path without the root's components, lower-cased, when it lies under the
// root; else the lower-cased file name (empty without one).
std::string relative_path_string(std::string_view path, RepoRoot root);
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
// root-relative path of at least 3 bytes.
std::vector<std::string> resolve_related_files(const std::unordered_set<std::string>& references,
                                               std::span<const std::string> changed,
                                               std::span<const std::string> candidates, RepoRoot root);

}  // namespace quorvel
