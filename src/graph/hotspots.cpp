#include "graph/hotspots.h"

#include <algorithm>
#include <memory_resource>
#include <unordered_map>
#include <unordered_set>

#include "types/arena_texts.h"
#include "util/order.h"
#include "util/rounding.h"

namespace quorvel {

std::vector<Hotspot> compute_hotspots(const ProjectGraph& project, uint64_t top, const CategoryFilter& filter) {
  const std::optional<std::string_view> root = project.root_text();
  // Files, numbered in the order the fragment list first names them. The
  // tables by file and their paths live in an arena: a graph of a million
  // files frees a few large blocks, not a node and a path per file.
  Arena arena;
  std::vector<std::string_view> files;  // kept in the arena
  auto& file_index = arena_table<std::pmr::unordered_map<std::string_view, uint32_t>>(arena);
  // Paths are shared per file.
  auto& by_path_object = arena_table<std::pmr::unordered_map<const Text*, uint32_t>>(arena);
  auto file_of = [&](const FragmentId& id) {
    if (auto it = by_path_object.find(id.path.get()); it != by_path_object.end()) return it->second;
    const std::string rel = analytics_relative_path(id.path_str(), root);
    auto it = file_index.find(rel);
    if (it == file_index.end()) {
      it = file_index.try_emplace(keep_text(arena, rel), static_cast<uint32_t>(files.size())).first;
      files.push_back(it->first);
    }
    by_path_object.emplace(id.path.get(), it->second);
    return it->second;
  };
  for (const Fragment& fragment : project.fragments) file_of(fragment.id);

  // Links: the distinct other files each file's fragments have an edge to.
  const std::vector<FragmentId>& nodes = project.graph.nodes();
  std::vector<uint32_t> node_file(nodes.size());
  for (size_t i = 0; i < nodes.size(); ++i) node_file[i] = file_of(nodes[i]);
  auto& links = arena_table<std::pmr::unordered_set<uint64_t>>(arena);
  std::vector<uint32_t> out_degree(files.size(), 0);
  for (const EdgeKey& key : project.graph.edge_keys) {
    if (!category_admitted(filter, key.category)) continue;
    const uint32_t s = node_file[key.source];
    const uint32_t t = node_file[key.target];
    if (s == t) continue;
    if (links.insert((static_cast<uint64_t>(s) << 32) | t).second) out_degree[s] += 1;
  }
  if (links.empty()) return {};
  const uint32_t max = *std::max_element(out_degree.begin(), out_degree.end());

  std::vector<Hotspot> records;
  records.reserve(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    const double score = static_cast<double>(out_degree[i]) / static_cast<double>(max) * 0.5;
    records.push_back({std::string(files[i]), round_places(score, 4), out_degree[i]});
  }
  std::sort(records.begin(), records.end(), [](const Hotspot& a, const Hotspot& b) {
    if (int c = total_order_cmp(a.score, b.score)) return c > 0;
    return a.path < b.path;
  });
  if (records.size() > top) records.resize(static_cast<size_t>(top));
  return records;
}

}  // namespace quorvel
