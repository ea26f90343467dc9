#include "graph/filters.h"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "languages/languages.h"
#include "resource/env.h"
#include "resource/settings.h"
#include "util/order.h"
#include "util/paths.h"
#include "util/text.h"

namespace quorvel {

namespace {

// Edges lighter than this are not followed by the weighted admission pass.
constexpr double kAdmissionWeightFloor = 0.05;

bool admission_switched_off() {
  auto value = env_text("QUORVEL_FILE_ADMISSION");
  return value && *value == "0";
}

bool is_linking_category(EdgeCategory c) {
  return c == EdgeCategory::Semantic || c == EdgeCategory::Config || c == EdgeCategory::ConfigGeneric ||
         c == EdgeCategory::Document || c == EdgeCategory::TestEdge;
}

// The seeds and everything within two hops of them over the selected edges.
template <class Select>
FragmentIdSet two_hop_reach(const EdgeStageResult& result, const FragmentIdMap<double>& seeds, Select&& select) {
  const size_t n = result.nodes.size();
  // Each node's neighbours over the selected edges, in edge order, in one
  // array: (starts[i], starts[i + 1]) holds node i's.
  std::vector<size_t> starts(n + 1, 0);
  for (const WeightedEdge& e : result.edges) {
    if (!select(e)) continue;
    ++starts[e.source + 1];
    ++starts[e.target + 1];
  }
  for (size_t i = 0; i < n; ++i) starts[i + 1] += starts[i];
  std::vector<uint32_t> adjacent(starts[n]);
  {
    std::vector<size_t> next(starts.begin(), starts.end() - 1);
    for (const WeightedEdge& e : result.edges) {
      if (!select(e)) continue;
      adjacent[next[e.source]++] = e.target;
      adjacent[next[e.target]++] = e.source;
    }
  }
  std::vector<bool> visited(n, false);
  FragmentIdSet reach;
  std::vector<uint32_t> frontier;
  for (uint32_t i = 0; i < n; ++i) {
    if (!seeds.count(result.nodes[i])) continue;
    visited[i] = true;
    reach.insert(result.nodes[i]);
    frontier.push_back(i);
  }
  for (int hop = 0; hop < 2 && !frontier.empty(); ++hop) {
    std::vector<uint32_t> next;
    for (uint32_t node : frontier) {
      for (size_t k = starts[node]; k < starts[node + 1]; ++k) {
        const uint32_t neighbour = adjacent[k];
        if (visited[neighbour]) continue;
        visited[neighbour] = true;
        reach.insert(result.nodes[neighbour]);
        next.push_back(neighbour);
      }
    }
    frontier = std::move(next);
  }
  return reach;
}

double score_of(const FragmentIdMap<double>& scores, const FragmentId& id) {
  auto it = scores.find(id);
  return it == scores.end() ? 0.0 : it->second;
}

bool by_path_and_lines(const Fragment& a, const Fragment& b) {
  if (a.path() != b.path()) return a.path() < b.path();
  if (a.start_line() != b.start_line()) return a.start_line() < b.start_line();
  return a.end_line() < b.end_line();
}

bool is_signature(FragmentKind kind) { return kind >= FragmentKind::FunctionSignature; }

// Code files tied to the core files only by at most one weak configuration-key
// reference, and not named like a core file.
std::unordered_set<std::string> weakly_linked_files(const FragmentIdSet& core, const FragmentGraph& graph) {
  std::unordered_set<std::string> core_paths;
  std::unordered_set<std::string> core_stems;
  for (const FragmentId& id : core) {
    core_paths.insert(id.path_str());
    if (path_file_name(id.path_str())) core_stems.insert(to_lower(file_stem_string(id.path_str())));
  }
  std::unordered_set<std::string> linked;
  std::unordered_map<std::string, uint64_t> generic;
  const auto& nodes = graph.nodes();
  // Whether each node lies in a core file, looked up once per run of nodes
  // of one path rather than twice per edge.
  std::vector<bool> in_core(nodes.size(), false);
  for (size_t i = 0; i < nodes.size(); ++i)
    in_core[i] = i > 0 && nodes[i].path_str() == nodes[i - 1].path_str() ? in_core[i - 1]
                                                                         : core_paths.count(nodes[i].path_str()) > 0;
  for (const EdgeKey& key : graph.edge_keys) {
    const bool s_core = in_core[key.source];
    const bool t_core = in_core[key.target];
    if (s_core == t_core) continue;
    const std::string& s = nodes[key.source].path_str();
    const std::string& t = nodes[key.target].path_str();
    const std::string& outside = s_core ? t : s;
    if (key.category == EdgeCategory::Semantic || key.category == EdgeCategory::Config)
      linked.insert(outside);
    else if (key.category == EdgeCategory::ConfigGeneric)
      ++generic[outside];
  }
  std::unordered_set<std::string> weak;
  for (const auto& [path, count] : generic) {
    if (linked.count(path) || count > 1) continue;
    if (!is_code_extension(lowercase_extension(path))) continue;
    if (core_stems.count(to_lower(file_stem_string(path)))) continue;
    weak.insert(path);
  }
  return weak;
}

}  // namespace

AdmissionReach file_admission_sets(const EdgeStageResult& result, const FragmentIdMap<double>& seeds) {
  AdmissionReach admission;
  if (!admission_switched_off())
    admission.strong_reach = two_hop_reach(result, seeds, [](const WeightedEdge& e) { return e.strong; });
  if (!admission_switched_off())
    admission.weighted_reach = two_hop_reach(result, seeds, [](const WeightedEdge& e) {
      return e.weight > kAdmissionWeightFloor && is_linking_category(e.category);
    });
  return admission;
}

std::vector<Fragment> filter_candidates(std::span<const Fragment> fragments, const FragmentIdSet& core,
                                        const FragmentIdMap<double>& scores, const FragmentGraph& graph) {
  const std::unordered_set<std::string> weak = weakly_linked_files(core, graph);
  std::vector<Fragment> kept;
  kept.reserve(fragments.size());
  for (const Fragment& f : fragments)
    if (!weak.count(f.path())) kept.push_back(f);
  kept = retain_scored_fragments(std::move(kept), core, scores);

  if (!kept.empty() && !core.empty()) {
    std::unordered_map<std::string, std::vector<std::pair<uint32_t, uint32_t>>> core_spans;
    for (const Fragment& f : kept)
      if (core.count(f.id)) core_spans[f.path()].emplace_back(f.start_line(), f.end_line());
    if (!core_spans.empty()) {
      std::erase_if(kept, [&](const Fragment& f) {
        if (core.count(f.id) || is_signature(f.kind)) return false;
        auto it = core_spans.find(f.path());
        if (it == core_spans.end()) return false;
        return std::any_of(it->second.begin(), it->second.end(), [&](const auto& span) {
          const bool inside = span.first <= f.start_line() && f.end_line() <= span.second;
          const bool same = span.first == f.start_line() && span.second == f.end_line();
          return inside && !same;
        });
      });
    }
  }
  return cap_fragments_per_file(std::move(kept), core, scores);
}

std::vector<Fragment> retain_scored_fragments(std::vector<Fragment> fragments, const FragmentIdSet& core,
                                              const FragmentIdMap<double>& scores) {
  std::erase_if(fragments, [&](const Fragment& f) {
    if (core.count(f.id)) return false;
    auto it = scores.find(f.id);
    return it == scores.end() || !(it->second > 0.0);
  });
  return fragments;
}

bool candidate_order(const Fragment& a, const Fragment& b, const FragmentIdMap<double>& scores) {
  if (int c = total_order_cmp(score_of(scores, a.id), score_of(scores, b.id)); c != 0) return c > 0;
  return by_path_and_lines(a, b);
}

std::vector<Fragment> cap_fragments_per_file(std::vector<Fragment> fragments, const FragmentIdSet& core,
                                             const FragmentIdMap<double>& scores) {
  const uint64_t cap = filtering_settings().per_file_cap;
  std::unordered_set<std::string> protected_paths;
  for (const FragmentId& id : core) protected_paths.insert(id.path_str());

  std::vector<Fragment> out;
  out.reserve(fragments.size());
  std::unordered_map<std::string, std::vector<Fragment>> groups;
  for (Fragment& f : fragments) {
    if (protected_paths.count(f.path()))
      out.push_back(std::move(f));
    else
      groups[f.path()].push_back(std::move(f));
  }
  for (auto& [path, group] : groups) {
    if (group.size() > cap) {
      std::sort(group.begin(), group.end(),
                [&](const Fragment& a, const Fragment& b) { return candidate_order(a, b, scores); });
      group.resize(cap);
    }
    for (Fragment& f : group) out.push_back(std::move(f));
  }
  std::stable_sort(out.begin(), out.end(), by_path_and_lines);
  return out;
}

}  // namespace quorvel
