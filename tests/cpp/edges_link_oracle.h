/*
 * Links a source fragment to the files that a textual reference names, by looking up the
 * lower-cased last segment in the index and then checking the full path key of what is listed
 * there. A bare name is first tried as a file's whole last segment and falls back to the path
 * rules when nothing fits; a reference with a slash goes to them at once. Relative references take
 * another route: they are expanded into candidate paths, and the first one present in the index
 * wins. Edges go into the map the caller passes in, and the index must not change during a call,
 * since candidates are held as pointers into it.
 */
#pragma once
// The reference-linking rules done the direct way: every indexed file listed
// under the reference's last segment is tested, for every reference. The
// helpers must link exactly as these do; the edge tests compare the two on
// random indexes and the graph benchmark times both.
#include <string>
#include <string_view>
#include <vector>

#include "edges/module_paths.h"
#include "edges/reference_index.h"
#include "util/paths.h"
#include "util/paths.h"
#include "util/text.h"

namespace quorvel::link_oracle {

// The limit is inclusive: eight candidates are all linked, nine link none. The source counts too
// if it is among them, because it is left out only later, in link_all.
inline constexpr size_t kMaxCandidates = 8;

inline void link_all(const FragmentId& source, const std::vector<const FragmentId*>& candidates, EdgeMap& edges,
                     double weight, double reverse_factor) {
  for (const FragmentId* candidate : candidates)
    if (!(*candidate == source)) add_edge_with_reverse(edges, source, *candidate, weight, reverse_factor);
}

inline void link_path_reference(const FragmentId& source, std::string_view reference, const ReferenceIndex& index,
                                EdgeMap& edges, double weight, double reverse_factor) {
  while (!reference.empty() && reference.front() == '/') reference.remove_prefix(1);
  while (!reference.empty() && reference.back() == '/') reference.remove_suffix(1);
  // A reference made of slashes alone is empty by now and names nothing.
  if (reference.empty()) return;
  const std::string r = to_lower(reference);
  const size_t slash = r.rfind('/');
  auto it = index.by_segment.find(slash == std::string::npos ? r : r.substr(slash + 1));
  if (it == index.by_segment.end()) return;
  // The added slashes keep matches to whole segments: "b/c" fits "a/b/c", "b/c/d" and "a/b/c/d",
  // but not "ab/c".
  const std::string slash_r = "/" + r, r_slash = r + "/", inner = "/" + r + "/";
  std::vector<const FragmentId*> candidates;
  for (uint32_t position : it->second) {
    const std::string_view p = index.entries[position].path_key;
    if (p == r || p.ends_with(slash_r) || p.starts_with(r_slash) || p.find(inner) != std::string::npos)
      candidates.push_back(&index.entries[position].id());
  }
  if (candidates.empty() || candidates.size() > kMaxCandidates) return;
  link_all(source, candidates, edges, weight, reverse_factor);
}

inline void link_reference(const FragmentId& source, std::string_view reference, const ReferenceIndex& index,
                           EdgeMap& edges, double weight, double reverse_factor) {
  // The qualified name turns off argument-dependent lookup, which could bring in a function of the
  // same name from the namespaces of the arguments.
  if (reference.find('/') != std::string_view::npos)
    return link_oracle::link_path_reference(source, reference, index, edges, weight, reverse_factor);
  const std::string key = to_lower(reference);
  auto it = index.by_segment.find(key);
  if (it == index.by_segment.end()) return link_oracle::link_path_reference(source, reference, index, edges, weight, reverse_factor);
  std::vector<const FragmentId*> candidates;
  for (uint32_t position : it->second) {
    const std::string_view p = index.entries[position].path_key;
    // The character before the name must be a slash, so "util" fits "a/util" but not "myutil". The
    // size test comes first to keep the index from wrapping below zero.
    if (p == key || (p.size() > key.size() && p.ends_with(key) && p[p.size() - key.size() - 1] == '/'))
      candidates.push_back(&index.entries[position].id());
  }
  // Only a lack of matches leads to the path rules, where the name may also be a directory. Too
  // many matches end the search.
  if (candidates.empty()) return link_oracle::link_path_reference(source, reference, index, edges, weight, reverse_factor);
  if (candidates.size() > kMaxCandidates) return;
  link_all(source, candidates, edges, weight, reverse_factor);
}

inline bool link_resolved_paths(const FragmentId& source, std::string_view reference,
                                std::span<const std::string_view> extensions, const ReferenceIndex& index,
                                double weight, double reverse_factor, EdgeMap& edges) {
  std::string src_rel(source.path_str());
  if (index.root)
    if (auto stripped = path_below_root(*index.root, src_rel, LeadingDot::Kept)) src_rel = *stripped;
  for (const std::string& candidate : candidate_reference_paths(src_rel, reference, extensions)) {
    const std::string c = to_lower(candidate);
    const size_t slash = c.rfind('/');
    auto it = index.by_segment.find(slash == std::string::npos ? c : c.substr(slash + 1));
    if (it == index.by_segment.end()) continue;
    for (uint32_t position : it->second) {
      const ReferenceEntry& entry = index.entries[position];
      // The lookup compared the last segment alone, so the whole path is checked here.
      if (entry.path_key != c) continue;
      if (entry.id().path_str() != source.path_str())
        add_edge_with_reverse(edges, source, entry.id(), weight, reverse_factor);
      // A file that refers to itself gets no edge but still counts as resolved, so later
      // candidates are not tried.
      return true;
    }
  }
  return false;
}

}  // namespace quorvel::link_oracle
