#include "edges/structural/sibling.h"

#include <algorithm>
#include <memory_resource>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "edges/helpers_semantic.h"
#include "edges/weights.h"
#include "types/arena_texts.h"
#include "util/text.h"

namespace quorvel {

uint32_t group_fanout_limit() { return kGroupFanoutLimit; }

// The directory of a file as text: the path up to its last '/', invalid UTF-8
// replaced; the empty text for a file at the root.
static std::string sibling_directory(std::string_view path) {
  // Trailing separators belong to no component.
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  std::string_view dir = path.substr(0, slash);
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  if (dir.empty()) dir = "/";  // a file directly below the file-system root
  return utf8_lossy(dir);
}

std::string SiblingEdgeBuilder::name() const { return builder_name_from_type("SiblingEdgeBuilder"); }

EdgeMap SiblingEdgeBuilder::build(std::span<const Fragment> fragments, RepoRoot) const {
  EdgeMap edges;
  const EdgeTypeWeight& w = edge_type_weight("sibling");
  // The tables of every file and directory live in one arena: a build that
  // stops with them full lets go of a few large blocks, not of a block or
  // two per file.
  Arena arena;
  auto& seen = arena_table<std::pmr::unordered_set<std::string_view>>(arena);
  auto& by_directory =
      arena_table<std::pmr::unordered_map<std::pmr::string, std::pmr::vector<std::string_view>>>(arena);
  // Every walk polls the run: once it stops, the edges so far are the answer.
  FragmentPoller poller;
  size_t step = 0;
  for (const Fragment& f : fragments) {
    if (poller.should_stop_at(++step, edges)) return edges;
    if (!seen.insert(f.path()).second) continue;
    by_directory.try_emplace(std::pmr::string(sibling_directory(f.path()), &arena)).first->second.push_back(f.path());
  }
  if (poller.should_stop_at(0, edges)) return edges;
  const RepresentativeMap representatives = representative_fragment_by_path(fragments, current_run());
  const size_t limit = group_fanout_limit();
  for (auto& [dir, paths] : by_directory) {
    if (poller.should_stop_at(++step, edges)) return edges;
    if (paths.size() < 2) continue;
    std::sort(paths.begin(), paths.end());  // byte order of the path texts
    const size_t n = std::min(paths.size(), limit);
    for (size_t i = 0; i < n; ++i) {
      auto a = representatives.find(std::string(paths[i]));
      if (a == representatives.end()) continue;
      for (size_t j = i + 1; j < n; ++j) {
        auto b = representatives.find(std::string(paths[j]));
        if (b == representatives.end()) continue;
        add_edge_with_reverse(edges, a->second, b->second, w.weight, w.reverse_factor);
      }
    }
  }
  return edges;
}

std::unique_ptr<EdgeBuilder> make_sibling_edge_builder() { return std::make_unique<SiblingEdgeBuilder>(); }

}  // namespace quorvel
