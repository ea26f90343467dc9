// Path helpers of the edge builders: root-relative text, dotted module
// names, relative reference candidates, the first-resolved-path link and
// related-file resolution.
#include <algorithm>
#include <functional>
#include <memory_resource>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "edges/module_paths.h"
#include "edges/module_paths_internal.h"
#include "edges/reference_index.h"
#include "languages/languages.h"
#include "types/arena_texts.h"
#include "util/paths.h"
#include "util/text.h"

namespace quorvel {

namespace {

bool is_segment_boundary_before(char c) { return c == '/' || c == '\\'; }
bool is_segment_boundary_after(char c) { return c == '.' || c == '/' || c == '\\'; }

// The references of one related-files search, indexed once so that each
// candidate costs a few look-ups instead of one test per reference. A
// reference names a candidate (file name `name`, root-relative lower-cased
// text `rel`) when its lower-cased last segment equals the name, or when the
// lower-cased reference (3 bytes or more) first occurs in rel as a run that
// starts and ends at segment boundaries.
class ReferenceLookup {
 public:
  // Left unfinished once `stop` says so. The tables and their texts live in
  // `arena`, which outlives the lookup.
  ReferenceLookup(const std::unordered_set<std::string>& references, std::pmr::memory_resource& arena,
                  RelatedFilesStop& stop)
      : tails_(arena_table<std::pmr::unordered_set<std::string_view>>(arena)),
        texts_(arena_table<std::pmr::vector<std::string_view>>(arena)) {
    for (const std::string& reference : references) {
      if (stop.should_stop()) return;
      const size_t slash = reference.rfind('/');
      const std::string tail = to_lower(slash == std::string::npos ? std::string_view(reference)
                                                                   : std::string_view(reference).substr(slash + 1));
      if (!tails_.count(tail)) tails_.insert(keep_text(arena, tail));
      if (const std::string r = to_lower(reference); r.size() >= 3) texts_.push_back(keep_text(arena, r));
    }
    if (!sort_unless_stopped(texts_, std::less<>(), [&](size_t items) { return stop.should_stop(items); })) return;
    texts_.erase(std::unique(texts_.begin(), texts_.end()), texts_.end());
  }

  bool names(const std::string& name, const std::string& rel) const {
    if (!name.empty() && tails_.count(name)) return true;
    for (size_t start = 0; start < rel.size(); ++start)
      if ((start == 0 || is_segment_boundary_before(rel[start - 1])) && runs_from(rel, start)) return true;
    return false;
  }

 private:
  // Whether a reference equals rel[start, end) for an end at a segment
  // boundary, and rel's first occurrence of it is at start. The sorted
  // references sharing the run read so far narrow one byte at a time.
  bool runs_from(const std::string& rel, size_t start) const {
    auto lo = texts_.begin(), hi = texts_.end();
    for (size_t depth = 0;; ++depth) {
      const size_t end = start + depth;
      // Within [lo, hi) every text begins with rel[start, end); the one equal
      // to it, if any, sorts first.
      if (lo != hi && lo->size() == depth &&
          (end == rel.size() || is_segment_boundary_after(rel[end])) && rel.find(*lo) == start)
        return true;
      if (end == rel.size()) return false;
      const int next = static_cast<unsigned char>(rel[end]);
      auto byte_at = [depth](std::string_view t) { return t.size() > depth ? static_cast<unsigned char>(t[depth]) : -1; };
      lo = std::partition_point(lo, hi, [&](std::string_view t) { return byte_at(t) < next; });
      hi = std::partition_point(lo, hi, [&](std::string_view t) { return byte_at(t) == next; });
      if (lo == hi) return false;
    }
  }

  std::pmr::unordered_set<std::string_view>& tails_;
  std::pmr::vector<std::string_view>& texts_;  // sorted, each once
};

}  // namespace

// Whether a file stem stands for its directory in the language of the code
// extension (with its dot, as written) taken off it: "__init__" in Python,
// "mod" in Rust, "index" in JavaScript and TypeScript; none elsewhere, so
// Python's pkg/mod.py is the module pkg.mod.
static bool is_module_index_stem(std::string_view stem, std::string_view extension) {
  if (python_extensions().count(extension)) return stem == "__init__";
  if (rust_extensions().count(extension)) return stem == "mod";
  if (js_ts_extensions().count(extension)) return stem == "index";
  return false;
}

std::string relative_path_string(std::string_view path, RepoRoot root) {
  if (root) {
    if (auto stripped = path_below_root(*root, path, LeadingDot::Kept)) return to_lower(*stripped);
  }
  auto name = path_file_name(path);
  return name ? to_lower(*name) : std::string();
}

std::string module_name_for_path(std::string_view path, RepoRoot root) {
  std::vector<std::string_view> parts = path_components(path);
  if (root && !path.empty() && path.front() == '/') {
    const auto r = path_components(*root);
    if (r.size() <= parts.size() && std::equal(r.begin(), r.end(), parts.begin()))
      parts.erase(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(r.size()));
  }
  parts.erase(std::remove_if(parts.begin(), parts.end(), [](std::string_view p) { return !is_valid_utf8(p); }),
              parts.end());
  auto marker = std::find_if(parts.begin(), parts.end(),
                             [](std::string_view p) { return p == "src" || p == "lib" || p == "packages"; });
  if (marker != parts.end()) {
    const bool jvm_layout = *marker == "src" && parts.end() - marker >= 4 &&
                            (marker[2] == "java" || marker[2] == "kotlin" || marker[2] == "scala" ||
                             marker[2] == "groovy");
    parts.erase(parts.begin(), marker + (jvm_layout ? 3 : 1));
  }
  if (parts.empty()) return {};
  std::string_view& last = parts.back();
  std::string_view extension;
  if (size_t dot = last.rfind('.'); dot != std::string_view::npos && code_extensions().count(last.substr(dot))) {
    extension = last.substr(dot);
    last = last.substr(0, dot);
  }
  if (is_module_index_stem(last, extension)) parts.pop_back();
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '.';
    out.append(parts[i]);
  }
  return out;
}

std::vector<std::string> candidate_reference_paths(std::string_view source_rel, std::string_view reference,
                                                   std::span<const std::string_view> extensions) {
  const size_t slash = source_rel.rfind('/');
  const std::string_view dir = slash == std::string_view::npos ? std::string_view() : source_rel.substr(0, slash);
  std::string_view ref = reference;
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!ref.empty() && is_space(ref.front())) ref.remove_prefix(1);
  while (!ref.empty() && is_space(ref.back())) ref.remove_suffix(1);

  std::vector<std::string> out;
  for (std::string_view base : {dir, std::string_view()}) {
    std::string joined;
    if (!base.empty() && !ref.starts_with('/')) {
      joined = std::string(base) + "/" + std::string(ref);
    } else {
      std::string_view trimmed = ref;
      while (!trimmed.empty() && trimmed.front() == '/') trimmed.remove_prefix(1);
      joined = std::string(trimmed);
    }
    const std::optional<std::string> resolved = normalize_module_path_strict(joined);
    if (!resolved || resolved->empty()) continue;
    const std::string& n = *resolved;
    for (std::string_view ext : extensions) {
      std::string candidate = n + std::string(ext);
      if (std::find(out.begin(), out.end(), candidate) == out.end()) out.push_back(std::move(candidate));
    }
  }
  return out;
}

bool link_resolved_paths(const FragmentId& source, std::string_view reference,
                         std::span<const std::string_view> extensions, const ReferenceIndex& index, double weight,
                         double reverse_factor, EdgeMap& edges) {
  std::string src_rel(source.path_str());
  if (index.root) {
    if (auto stripped = path_below_root(*index.root, src_rel, LeadingDot::Kept)) src_rel = *stripped;
  }
  for (const std::string& candidate : candidate_reference_paths(src_rel, reference, extensions)) {
    const std::string c = to_lower(candidate);
    // A candidate without a file name names no indexed file.
    if (c.empty() || c.back() == '/') continue;
    const std::optional<uint32_t> position = entry_with_key(index, c);
    if (!position) continue;
    const ReferenceEntry& entry = index.entries[*position];
    if (entry.id().path_str() != source.path_str())
      add_edge_with_reverse(edges, source, entry.id(), weight, reverse_factor);
    return true;
  }
  return false;
}

std::vector<std::string> resolve_related_files(const std::unordered_set<std::string>& references,
                                               std::span<const std::string> changed,
                                               std::span<const std::string> candidates, RepoRoot root) {
  RelatedFilesStop stop;
  return resolve_related_files(references, changed, candidates, root, stop);
}

std::vector<std::string> resolve_related_files(const std::unordered_set<std::string>& references,
                                               std::span<const std::string> changed,
                                               std::span<const std::string> candidates, RepoRoot root,
                                               RelatedFilesStop& stop) {
  std::vector<std::string> out;
  if (references.empty()) return out;
  // The tables by path and by reference live in an arena, their texts kept
  // there (or viewing the candidates): a search stopped on a huge change
  // frees a few large blocks, not a node and a text per path.
  Arena arena;
  auto& changed_keys = arena_table<std::pmr::unordered_set<std::string_view>>(arena);
  if (!keep_paths_unless_stopped(arena, changed_keys, changed,
                                 [](const std::string& c) { return normalized_path(c, LeadingDot::Kept); }, stop))
    return {};
  const ReferenceLookup lookup(references, arena, stop);
  auto& taken = arena_table<std::pmr::unordered_set<std::string_view>>(arena);
  for (const std::string& candidate : candidates) {
    if (stop.should_stop()) return {};
    if (taken.count(candidate) || changed_keys.count(normalized_path(candidate, LeadingDot::Kept))) continue;
    auto file_name = path_file_name(candidate);
    const std::string name = file_name ? to_lower(*file_name) : std::string();
    // A relative candidate is already relative to the root.
    const std::string rel = root && !candidate.starts_with('/') ? to_lower(normalized_path(candidate, LeadingDot::Kept))
                                                                 : relative_path_string(candidate, root);
    if (lookup.names(name, rel)) {
      taken.insert(candidate);
      out.push_back(candidate);
    }
  }
  return out;
}

}  // namespace quorvel
