#pragma once
// Related-file resolution done the direct way: every reference is tested
// against every candidate. `resolve_related_files` must answer exactly as
// this does; the edge helper tests compare the two on random inputs and the
// related-files benchmark times both.
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "edges/module_paths.h"
#include "edges/module_paths_internal.h"
#include "util/paths.h"
#include "util/paths.h"
#include "util/text.h"

namespace quorvel::related_oracle {

inline bool reference_names(std::string_view reference, const std::string& name, const std::string& rel) {
  const size_t slash = reference.rfind('/');
  const std::string_view tail = slash == std::string_view::npos ? reference : reference.substr(slash + 1);
  if (!name.empty() && to_lower(tail) == name) return true;
  const std::string r = to_lower(reference);
  if (r.size() < 3) return false;
  const size_t at = rel.find(r);
  if (at == std::string::npos) return false;
  const size_t end = at + r.size();
  const bool starts_ok = at == 0 || rel[at - 1] == '/' || rel[at - 1] == '\\';
  const bool ends_ok = end == rel.size() || rel[end] == '.' || rel[end] == '/' || rel[end] == '\\';
  return starts_ok && ends_ok;
}

inline std::vector<std::string> resolve_related_files(const std::unordered_set<std::string>& references,
                                                      std::span<const std::string> changed,
                                                      std::span<const std::string> candidates, RepoRoot root) {
  std::vector<std::string> out;
  if (references.empty()) return out;
  std::unordered_set<std::string> changed_keys;
  for (const std::string& c : changed) changed_keys.insert(normalized_path(c, LeadingDot::Kept));
  std::unordered_set<std::string_view> taken;
  for (const std::string& candidate : candidates) {
    if (taken.count(candidate) || changed_keys.count(normalized_path(candidate, LeadingDot::Kept))) continue;
    const std::vector<std::string_view> parts = path_components(candidate);
    const bool ordinary = !parts.empty() && parts.back() != "/" && parts.back() != "." && parts.back() != "..";
    const std::string name = ordinary ? to_lower(parts.back()) : std::string();
    const std::string rel = root && !candidate.starts_with('/') ? to_lower(normalized_path(candidate, LeadingDot::Kept))
                                                                 : relative_path_string(candidate, root);
    for (const std::string& reference : references) {
      if (reference_names(reference, name, rel)) {
        taken.insert(candidate);
        out.push_back(candidate);
        break;
      }
    }
  }
  return out;
}

}  // namespace quorvel::related_oracle
