/*
 * Builds a coarser graph from a fragment graph by giving fragments a group name and merging what
 * falls into the same group. The first pass over the fragment list creates the groups and maps
 * fragment ids to group positions; the second walks the weighted adjacency and needs that map
 * complete to turn node pairs into group pairs. Positions in `groups` and `edges` tie the passes
 * together, since both indexes store them and the lookup methods read them back. The path helpers
 * supply the unique names and the shorter labels for display.
 */
#include "graph/quotient.h"

#include <algorithm>

#include "graph/quotient_internal.h"
#include "util/paths.h"
#include "util/text.h"

namespace quorvel {

namespace {

constexpr uint32_t kNoGroup = UINT32_MAX;

// Packs the source into the high 32 bits and the target into the low ones, so direction counts:
// (1, 2) gives 4294967298, while (2, 1) gives another key.
uint64_t pair_key(uint32_t source, uint32_t target) { return (static_cast<uint64_t>(source) << 32) | target; }

bool is_plain_name(std::string_view piece) {
  return !piece.empty() && piece != "." && piece != ".." && is_valid_utf8(piece);
}

// The group of a fragment whose path, made relative, is `rel`.
std::string group_name_of(const Fragment& fragment, QuotientLevel level, std::string rel) {
  switch (level) {
    case QuotientLevel::Fragment:
      return rel + ":" + std::to_string(fragment.start_line()) + "-" + std::to_string(fragment.end_line());
    case QuotientLevel::File:
      return rel;
    case QuotientLevel::Directory:
      return parent_group_name(rel);
  }
  return rel;
}

std::string directory_label(std::string_view name) {
  std::string_view trimmed = without_trailing_slashes(name);
  if (trimmed.empty()) return ".";
  std::string_view piece = file_name_at_last_slash(trimmed);
  // "src/utils" is shown as "utils", but "src/.." keeps its full text because ".." is not a plain
  // name.
  return std::string(is_plain_name(piece) ? piece : trimmed);
}

std::string group_label(const Fragment& fragment, QuotientLevel level, std::string_view name) {
  switch (level) {
    case QuotientLevel::Fragment: {
      const std::string file = display_file_name(fragment.path());
      if (fragment.label) return *fragment.label + " (" + file + ":" + std::to_string(fragment.start_line()) + ")";
      return file + ":" + std::to_string(fragment.start_line()) + "-" + std::to_string(fragment.end_line());
    }
    case QuotientLevel::File:
      return display_file_name(fragment.path());
    case QuotientLevel::Directory:
      return directory_label(name);
  }
  return std::string(name);
}

}  // namespace

std::string_view quotient_level_text(QuotientLevel level) {
  switch (level) {
    case QuotientLevel::Fragment: return "fragment";
    case QuotientLevel::File: return "file";
    case QuotientLevel::Directory: return "directory";
  }
  return "fragment";
}

std::optional<QuotientLevel> quotient_level_from_text(std::string_view text) {
  // Comparing against quotient_level_text keeps both directions in agreement. A new level must
  // also be added to this list, or its text will not be recognised.
  for (QuotientLevel level : {QuotientLevel::Fragment, QuotientLevel::File, QuotientLevel::Directory})
    if (text == quotient_level_text(level)) return level;
  return std::nullopt;
}

std::optional<EdgeCategory> dominant_category(const CategoryCounts& counts) {
  std::optional<EdgeCategory> best;
  for (size_t i = 0; i < counts.size(); ++i) {
    if (counts[i] == 0) continue;
    const auto category = static_cast<EdgeCategory>(i);
    // The `!best` test comes first because the later operands dereference `best`. It also lets the
    // first nonzero count win without a comparison.
    if (!best || counts[i] > counts[static_cast<size_t>(*best)] ||
        (counts[i] == counts[static_cast<size_t>(*best)] &&
         edge_category_text(category) < edge_category_text(*best)))
      best = category;
  }
  return best;
}

// The result points into `groups`, so adding a group may invalidate it.
const QuotientNode* QuotientGraph::find_group(std::string_view name) const {
  auto it = group_index.find(name);
  return it == group_index.end() ? nullptr : &groups[it->second];
}

// Looks up one direction only. Asking for a group paired with itself gives null, because edges
// inside a group are kept as internal weight and never enter `edge_index`.
const QuotientEdge* QuotientGraph::find_edge(std::string_view source, std::string_view target) const {
  auto s = group_index.find(source);
  auto t = group_index.find(target);
  if (s == group_index.end() || t == group_index.end()) return nullptr;
  auto it = edge_index.find(pair_key(s->second, t->second));
  return it == edge_index.end() ? nullptr : &edges[it->second];
}

std::string analytics_relative_path(std::string_view path, std::optional<std::string_view> root) {
  if (!root || root->empty()) return utf8_lossy(path);
  return relative_to_root(*root, path);
}

std::string display_file_name(std::string_view path) {
  std::string_view piece = file_name_at_last_slash(without_trailing_slashes(path));
  if (is_plain_name(piece) && piece.find('/') == std::string_view::npos) return std::string(piece);
  return utf8_lossy(path);
}

std::string parent_group_name(std::string_view rel) {
  std::string_view trimmed = without_trailing_slashes(rel);
  size_t slash = trimmed.rfind('/');
  if (slash == std::string_view::npos) return ".";
  std::string_view parent = without_trailing_slashes(trimmed.substr(0, slash));
  // The parent is empty when only slashes came before the last component, as in "/x.py", whose
  // group is "/".
  if (parent.empty()) return trimmed[0] == '/' ? "/" : ".";
  return std::string(parent);
}

std::optional<EdgeCategory> stored_category_at(const FragmentGraph& graph, size_t entry, uint32_t source,
                                               uint32_t target) {
  const std::vector<EdgeKey>& keys = graph.edge_keys;
  // A graph built from the edge stage stores its keys in the adjacency's order.
  if (entry < keys.size() && keys[entry].source == source && keys[entry].target == target)
    return keys[entry].category;
  // The fallback search needs the keys sorted by source, then target. It stops at the first key
  // not below the pair, which may be a different one: searching for (2, 5) among (2, 3) and (2, 7)
  // stops at (2, 7), hence the equality check afterwards.
  auto it = std::lower_bound(keys.begin(), keys.end(), std::make_pair(source, target),
                             [](const EdgeKey& k, const std::pair<uint32_t, uint32_t>& p) {
                               return k.source != p.first ? k.source < p.first : k.target < p.second;
                             });
  if (it == keys.end() || it->source != source || it->target != target) return std::nullopt;
  return it->category;
}

QuotientGraph build_quotient_graph(const FragmentGraph& graph, std::span<const Fragment> fragments,
                                   QuotientLevel level, std::optional<std::string_view> root,
                                   const CategoryFilter& filter) {
  QuotientGraph q;
  // Pass 1: groups, their members and tokens; a later fragment with the same
  // id takes over the assignment.
  FragmentIdMap<uint32_t> assignment;
  assignment.reserve(fragments.size());
  // The fragments of a file come together and share its path object: its
  // relative path is made once, and above the fragment level its group too.
  const Text* file = nullptr;
  std::string rel;
  uint32_t file_group = kNoGroup;
  for (const Fragment& fragment : fragments) {
    // Compares path objects, not their text. Equal paths held by different objects only cost a
    // recomputation, since the name lookup below still finds the same group.
    const bool same_file = fragment.id.path.get() == file;
    if (!same_file) {
      file = fragment.id.path.get();
      rel = analytics_relative_path(fragment.path(), root);
    }
    uint32_t group;
    // At the fragment level the line range is part of the name, so only `rel` can be reused and
    // the group must be looked up again.
    if (same_file && level != QuotientLevel::Fragment) {
      group = file_group;
    } else {
      std::string name = group_name_of(fragment, level, rel);
      if (auto it = q.group_index.find(name); it != q.group_index.end()) {
        group = it->second;
      } else {
        group = static_cast<uint32_t>(q.groups.size());
        QuotientNode node;
        node.label = group_label(fragment, level, name);
        node.name = make_shared_str(std::move(name));
        q.groups.push_back(std::move(node));
        // The index keys are views, so this one must refer to the text held by the node; the local
        // `name` has been moved from and ends with this block.
        q.group_index.emplace(*q.groups.back().name, group);
      }
    }
    file_group = group;
    assignment[fragment.id] = group;
    QuotientNode& node = q.groups[group];
    node.member_count += 1;
    node.token_count += fragment.token_count;
  }
  if (assignment.empty()) return q;

  // Pass 2: the fragment edges, summed per group pair or inside a group.
  const std::vector<FragmentId>& nodes = graph.nodes();
  // Graph nodes absent from the fragment list keep kNoGroup, and edges touching them are dropped
  // below.
  std::vector<uint32_t> node_group(nodes.size(), kNoGroup);
  for (size_t i = 0; i < nodes.size(); ++i)
    if (auto it = assignment.find(nodes[i]); it != assignment.end()) node_group[i] = it->second;

  // At the fragment level nearly every fragment edge is a group edge.
  if (level == QuotientLevel::Fragment && graph.adjacency) {
    q.edge_index.reserve(graph.adjacency->forward.targets.size());
    q.edges.reserve(graph.adjacency->forward.targets.size());
  }
  for_each_weighted_edge(graph, [&](uint32_t source, uint32_t target, double weight, EdgeCategory category) {
    const uint32_t s = source < node_group.size() ? node_group[source] : kNoGroup;
    const uint32_t t = target < node_group.size() ? node_group[target] : kNoGroup;
    if (s == kNoGroup || t == kNoGroup) return;
    // Filtering happens before the split into internal and group edges, so a rejected category
    // adds to neither.
    if (!category_admitted(filter, category)) return;
    if (s == t) {
      q.groups[s].internal_weight += weight;
      return;
    }
    // The stored value is the position the new edge will take, so the size must be read before the
    // push below. An existing key keeps its old position.
    auto [it, inserted] = q.edge_index.try_emplace(pair_key(s, t), static_cast<uint32_t>(q.edges.size()));
    if (inserted) {
      QuotientEdge edge;
      edge.source = q.groups[s].name;
      edge.target = q.groups[t].name;
      q.edges.push_back(std::move(edge));
    }
    // Taken after the push, which may move the vector's elements. Two fragment edges of weights
    // 0.5 and 0.25 between the same groups leave one edge of weight 0.75 whose counts add up to 2.
    QuotientEdge& edge = q.edges[it->second];
    edge.weight += weight;
    edge.category_counts[static_cast<size_t>(category)] += 1;
  });
  return q;
}

}  // namespace quorvel
