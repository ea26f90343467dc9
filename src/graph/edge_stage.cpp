#include "graph/edge_stage.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_sort.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <stdexcept>

#include "edges/helpers.h"
#include "graph/by_source.h"
#include "languages/languages.h"
#include "resource/env.h"
#include "resource/settings.h"
#include "util/paths.h"

namespace quorvel {

namespace {

// Raw builder weights above this make an edge of a semantic, config or test
// builder strong.
constexpr double kStrongThreshold = 0.3;

// Extensions whose files keep fallback edges even where semantic builders
// cover their language: data and schema files that those builders do not
// read.
constexpr std::string_view kDataKeys[] = {".tf",   ".css",  ".hcl",   ".sql",    ".yml",    ".xml",
                                          ".scss", ".sass", ".less",  ".yaml",   ".json",   ".toml",
                                          ".proto", ".tfvars", ".prisma", ".graphql"};

constexpr uint64_t pack(uint32_t source, uint32_t target) {
  return (static_cast<uint64_t>(source) << 32) | target;
}

bool is_structured_kind(FragmentKind kind) {
  return kind < FragmentKind::Section && kind != FragmentKind::Variable;
}

// Whether a path's key is its extension: its file name holds a "." after its
// first character.
bool key_is_extension(std::string_view path) {
  auto name = path_file_name(path);
  return name && name->find('.', 1) != std::string_view::npos;
}

// Weights that do not compare (NaN) sort as the lowest, so that the orders
// stay strict; builders' maps never store NaN anyway.
double sort_weight(double w) { return std::isnan(w) ? -std::numeric_limits<double>::infinity() : w; }

// Source ascending, weight descending, target ascending.
bool by_source_weight_target(const WeightedEdge& a, const WeightedEdge& b) {
  if (a.source != b.source) return a.source < b.source;
  const double wa = sort_weight(a.weight), wb = sort_weight(b.weight);
  if (wa != wb) return wa > wb;
  return a.target < b.target;
}

bool by_target(const WeightedEdge& a, const WeightedEdge& b) { return a.target < b.target; }
uint32_t source_of(const WeightedEdge& e) { return e.source; }

// One past the largest source of the edges (0 for none).
size_t node_bound(const std::vector<WeightedEdge>& edges) {
  uint32_t most = 0;
  for (const WeightedEdge& e : edges) most = std::max(most, e.source + 1);
  return most;
}

void write_trace_line(std::string_view group, size_t position, double seconds, size_t edges) {
  char line[256];
  const int n = std::snprintf(line, sizeof line, "builder %.*s[%zu]: %.1fs, %zu edges\n",
                              static_cast<int>(group.size()), group.data(), position, seconds, edges);
  if (n > 0) std::fwrite(line, 1, std::min(static_cast<size_t>(n), sizeof line - 1), stderr);
}

// Runs the pair at `position` on the calling worker thread.
std::vector<IndexedEdge> run_one(const BuilderPair& pair, size_t position, std::span<const Fragment> fragments,
                                 RepoRoot root, const NodeNumbering& numbering,
                                 const FragmentIdMap<uint32_t>& node_index, const RunPtr& run, bool trace) {
  if (run) {
    if (!run->poll()) return {};
    if (run->edge_contributions() > run->limits().max_edge_contributions) return {};
  }
  CurrentRunGuard installed(run);
  const NodeNumberingGuard numbered(&numbering);
  const auto start = std::chrono::steady_clock::now();
  EdgeMap map = pair.builder->build(fragments, root);
  const auto elapsed = std::chrono::steady_clock::now() - start;

  const uint64_t n = map.size();
  const uint64_t reported = thread_reported_contributions();
  reset_thread_reported_contributions();
  if (run && n > reported) {
    if (run->add_edge_contributions(n - reported) > run->limits().max_edge_contributions)
      run->note_limit(LimitReason::EdgeContributionLimit);
  }
  if (trace) {
    const double seconds = elapsed.count() < 0 ? 0.0 : std::chrono::duration<double>(elapsed).count();
    write_trace_line(pair.group, position, seconds, n);
  }

  // The map's numbers are node numbers when it rests on this stage's
  // numbering; its own numbers (and all numbers of a map made elsewhere) are
  // looked up by id, its own ones once each. Ids that are no node are
  // dropped.
  constexpr uint32_t kNotNode = std::numeric_limits<uint32_t>::max();
  auto lookup = [&](uint32_t number) {
    auto it = node_index.find(map.id_of(number));
    return it == node_index.end() ? kNotNode : it->second;
  };
  const size_t first_own = map.numbering() ? map.numbering()->size() : 0;
  const bool direct = map.numbering() == &numbering;
  std::vector<uint32_t> own_nodes(map.own_id_count());
  for (size_t k = 0; k < own_nodes.size(); ++k) own_nodes[k] = lookup(static_cast<uint32_t>(first_own + k));
  auto node_of = [&](uint32_t number) {
    if (number >= first_own) return own_nodes[number - first_own];
    return direct ? number : lookup(number);
  };
  std::vector<IndexedEdge> edges;
  const std::span<const EdgeMap::Entry> entries = map.entries();
  if (direct && own_nodes.empty()) {
    // Node numbers throughout: one edge per entry, in parallel.
    edges.resize(entries.size());
    tbb::parallel_for(tbb::blocked_range<size_t>(0, entries.size(), 8192), [&](const tbb::blocked_range<size_t>& r) {
      for (size_t i = r.begin(); i != r.end(); ++i) edges[i] = {entries[i].weight, entries[i].source, entries[i].target};
    });
    return edges;
  }
  edges.reserve(entries.size());
  for (const EdgeMap::Entry& e : entries) {
    const uint32_t s = node_of(e.source), t = node_of(e.target);
    if (s != kNotNode && t != kNotNode) edges.push_back({e.weight, s, t});
  }
  return edges;
}

// Calls f(list, position in list, position in the concatenation) for every
// element of the lists, in parallel.
template <class Lists, class F>
void fill_by_list(const Lists& lists, F&& f) {
  std::vector<size_t> starts(lists.size() + 1, 0);
  for (size_t b = 0; b < lists.size(); ++b) starts[b + 1] = starts[b] + lists[b].size();
  tbb::parallel_for(tbb::blocked_range<size_t>(0, starts.back(), 8192), [&](const tbb::blocked_range<size_t>& r) {
    // The list that holds position r.begin().
    size_t b = static_cast<size_t>(std::upper_bound(starts.begin(), starts.end(), r.begin()) - starts.begin()) - 1;
    for (size_t at = r.begin(); at != r.end(); ++at) {
      while (at >= starts[b + 1]) ++b;
      f(b, at - starts[b], at);
    }
  });
}

struct MergedPairs {
  std::vector<EdgeKey> keys;
  std::vector<uint32_t> in_degrees;
  std::vector<uint32_t> out_degrees;
  std::vector<uint32_t> semantic_out_degrees;
  std::vector<CategoryCount> category_counts;
};

// Distinct pairs with the category of their first builder, degrees and the
// per-category table.
MergedPairs merge_pairs(std::span<const std::vector<IndexedEdge>> lists, std::span<const BuilderInfo> table,
                        const std::vector<FragmentId>& nodes) {
  const size_t n = nodes.size();
  MergedPairs m;
  m.in_degrees.assign(n, 0);
  m.out_degrees.assign(n, 0);
  m.semantic_out_degrees.assign(n, 0);

  // Nodes are sorted by path, so equal paths are consecutive: number them.
  std::vector<uint32_t> path_number(n, 0);
  for (size_t i = 1; i < n; ++i)
    path_number[i] = path_number[i - 1] + (nodes[i].path_str() != nodes[i - 1].path_str() ? 1 : 0);

  std::array<bool, kEdgeCategoryCount> present{};
  std::array<uint64_t, kEdgeCategoryCount> emitted{};
  std::array<uint64_t, kEdgeCategoryCount> distinct{};
  size_t total = 0;
  for (size_t b = 0; b < lists.size(); ++b) {
    const auto c = static_cast<size_t>(table[b].category);
    present[c] = true;
    emitted[c] += lists[b].size();
    total += lists[b].size();
  }

  // Every copy as (pair, builder position), sorted: the first copy of a pair
  // is the one of the earliest builder in list order, which fixes the pair's
  // category. (A sort rather than a hash set of seen pairs: the same result,
  // and it parallelises.) The copies are grouped by source in list order,
  // then each source's copies sorted by target, stably.
  struct Copy {
    uint64_t pair;
    uint32_t builder;
  };
  std::vector<Copy> copies(total);
  fill_by_list(lists, [&](size_t b, size_t i, size_t at) {
    copies[at] = {pack(lists[b][i].source, lists[b][i].target), static_cast<uint32_t>(b)};
  });
  const std::vector<size_t> starts =
      group_by_source(copies, n, [](const Copy& c) { return static_cast<uint32_t>(c.pair >> 32); });
  each_source_run(starts, [&](size_t, size_t begin, size_t end) {
    std::stable_sort(copies.begin() + static_cast<std::ptrdiff_t>(begin),
                     copies.begin() + static_cast<std::ptrdiff_t>(end),
                     [](const Copy& a, const Copy& b) { return a.pair < b.pair; });
  });

  // (source, path of target) of the pairs that semantic builders claimed.
  std::vector<uint64_t> semantic_paths;
  for (size_t i = 0; i < copies.size(); ++i) {
    if (i > 0 && copies[i].pair == copies[i - 1].pair) continue;
    const auto source = static_cast<uint32_t>(copies[i].pair >> 32);
    const auto target = static_cast<uint32_t>(copies[i].pair);
    const EdgeCategory category = table[copies[i].builder].category;
    ++distinct[static_cast<size_t>(category)];
    ++m.in_degrees[target];
    ++m.out_degrees[source];
    m.keys.push_back({source, target, category});
    if (category == EdgeCategory::Semantic) semantic_paths.push_back(pack(source, path_number[target]));
  }
  std::vector<Copy>().swap(copies);
  tbb::parallel_sort(semantic_paths.begin(), semantic_paths.end());
  for (size_t i = 0; i < semantic_paths.size(); ++i)
    if (i == 0 || semantic_paths[i] != semantic_paths[i - 1]) ++m.semantic_out_degrees[semantic_paths[i] >> 32];

  for (size_t c = 0; c < present.size(); ++c)
    if (present[c]) m.category_counts.push_back({emitted[c], static_cast<EdgeCategory>(c), distinct[c]});
  std::sort(m.category_counts.begin(), m.category_counts.end(), [](const CategoryCount& a, const CategoryCount& b) {
    return edge_category_text(a.category) < edge_category_text(b.category);
  });
  return m;
}

}  // namespace

const std::array<double, kEdgeCategoryCount>& category_multipliers() {
  static const std::array<double, kEdgeCategoryCount> multipliers = [] {
    std::array<double, kEdgeCategoryCount> m{};
    m.fill(1.0);
    return m;
  }();
  return multipliers;
}

uint64_t max_edges_per_node() { return env_usize_nonzero("QUORVEL_MAX_EDGES_PER_NODE", 64); }

EdgeCategory builder_category(const BuilderPair& pair) {
  if (auto own = pair.builder->category()) return edge_category_from_name(*own);
  return edge_category_from_name(pair.group);
}

void number_nodes(std::span<const Fragment> fragments, std::vector<FragmentId>& nodes,
                  FragmentIdMap<uint32_t>& node_index) {
  nodes.clear();
  nodes.reserve(fragments.size());
  for (const Fragment& f : fragments) nodes.push_back(f.id);
  std::sort(nodes.begin(), nodes.end());
  nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());
  // Node indexes are 32-bit throughout the graph.
  if (nodes.size() >= std::numeric_limits<uint32_t>::max())
    throw std::length_error("too many fragments for one graph");
  node_index.clear();
  node_index.reserve(nodes.size());
  for (size_t i = 0; i < nodes.size(); ++i) node_index.emplace(nodes[i], static_cast<uint32_t>(i));
}

std::vector<std::vector<IndexedEdge>> run_edge_builders(std::span<const BuilderPair> pairs,
                                                        std::span<const Fragment> fragments, RepoRoot root,
                                                        std::span<const FragmentId> nodes,
                                                        const FragmentIdMap<uint32_t>& node_index,
                                                        const RunPtr& run) {
  std::vector<std::vector<IndexedEdge>> lists(pairs.size());
  const NodeNumbering numbering(fragments, nodes, node_index);
  const bool trace = env_is_set("QUORVEL_TRACE_BUILDERS");
  tbb::parallel_for(
      tbb::blocked_range<size_t>(0, pairs.size(), 1),
      [&](const tbb::blocked_range<size_t>& range) {
        for (size_t p = range.begin(); p != range.end(); ++p) {
          // Isolated, so that a builder's own parallel work cannot pick up
          // another builder's task on this thread while the thread holds the
          // first builder's run and reported-contribution count.
          tbb::this_task_arena::isolate(
              [&] { lists[p] = run_one(pairs[p], p, fragments, root, numbering, node_index, run, trace); });
        }
      },
      tbb::simple_partitioner());
  return lists;
}

// ---- Fallback filter ----

FallbackFilter::FallbackFilter(std::span<const Fragment> fragments, const std::vector<FragmentId>& nodes,
                               std::span<const std::vector<IndexedEdge>> lists, std::span<const BuilderInfo> table) {
  std::vector<bool> covered(nodes.size(), false);
  for (size_t b = 0; b < lists.size(); ++b) {
    if (table[b].fallback || table[b].category != EdgeCategory::Semantic) continue;
    for (const IndexedEdge& e : lists[b]) covered[e.source] = covered[e.target] = true;
  }
  for (size_t i = 0; i < nodes.size(); ++i)
    if (covered[i]) covered_paths_.insert(nodes[i].path_str());

  for (const Fragment& f : fragments) {
    if (f.start_line() == 1 && !key_is_extension(f.path()) && !detected_langs_.count(f.path())) {
      if (auto lang = detect_language(f.path(), f.content ? std::string_view(*f.content) : std::string_view()))
        detected_langs_.emplace(f.path(), *lang);
    }
    if (is_structured_kind(f.kind)) structured_paths_.insert(f.path());
  }
  for (const std::string& path : covered_paths_)
    if (auto key = key_of(path)) covered_keys_.insert(std::move(*key));
}

std::optional<std::string> FallbackFilter::key_of(const std::string& path) const {
  if (key_is_extension(path)) return lowercase_extension(path);
  if (auto lang = language_for_path(path)) return std::string(*lang);
  if (auto it = detected_langs_.find(path); it != detected_langs_.end()) return std::string(it->second);
  return std::nullopt;
}

bool FallbackFilter::endpoint_allowed(const std::string& path) const {
  if (covered_paths_.count(path)) return false;
  const auto key = key_of(path);
  if (!key) return true;
  if (std::find(std::begin(kDataKeys), std::end(kDataKeys), *key) != std::end(kDataKeys)) return true;
  if (covered_keys_.count(*key)) return !structured_paths_.count(path);
  return true;
}

void FallbackFilter::filter(std::vector<IndexedEdge>& edges, const std::vector<FragmentId>& nodes) const {
  // Each node's answer is worked out once.
  std::vector<int8_t> answer(nodes.size(), -1);
  auto allowed = [&](uint32_t node) {
    if (answer[node] < 0) answer[node] = endpoint_allowed(nodes[node].path_str()) ? 1 : 0;
    return answer[node] == 1;
  };
  std::erase_if(edges, [&](const IndexedEdge& e) { return !allowed(e.source) && !allowed(e.target); });
}

// ---- Weighting ----

double in_degree_p95(std::span<const uint32_t> in_degrees) {
  std::vector<uint32_t> values;
  for (uint32_t d : in_degrees)
    if (d != 0) values.push_back(d);
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  const auto rank = static_cast<size_t>(std::ceil(0.95 * static_cast<double>(n)));
  const size_t index = std::min(rank == 0 ? 0 : rank - 1, n - 1);
  return static_cast<double>(values[index]);
}

std::vector<WeightedEdge> weight_edges(std::span<const IndexedEdge> edges, const BuilderInfo& builder,
                                       const WeightingContext& context) {
  const uint64_t fanout_threshold = shared_settings().semantic_fanout_threshold;
  const bool strong_builder = builder.category == EdgeCategory::Semantic ||
                              builder.category == EdgeCategory::Config ||
                              builder.category == EdgeCategory::TestEdge;
  std::vector<WeightedEdge> out(edges.size());
  auto weigh = [&](const IndexedEdge& e) -> WeightedEdge {
    EdgeCategory k = builder.category;
    const auto first = context.keys.begin() + static_cast<std::ptrdiff_t>(context.key_starts[e.source]);
    const auto last = context.keys.begin() + static_cast<std::ptrdiff_t>(context.key_starts[e.source + 1]);
    auto it = std::lower_bound(first, last, e.target, [](const EdgeKey& key, uint32_t t) { return key.target < t; });
    if (it != last && it->target == e.target) k = it->category;

    double w = builder.multiplier * e.weight;
    if (k == EdgeCategory::Semantic) {
      const uint32_t s = context.semantic_out_degrees[e.source];
      if (s >= fanout_threshold) w /= std::sqrt(static_cast<double>(s));
    } else {
      const uint32_t d = context.in_degrees[e.target];
      if (static_cast<double>(d) > context.p95 && k != EdgeCategory::Structural && k != EdgeCategory::TestEdge)
        w /= std::max(std::log1p(static_cast<double>(d)), 1.0);
    }
    return {w, e.source, e.target, k, strong_builder && e.weight > kStrongThreshold};
  };
  tbb::parallel_for(tbb::blocked_range<size_t>(0, edges.size(), 4096), [&](const tbb::blocked_range<size_t>& r) {
    for (size_t i = r.begin(); i != r.end(); ++i) out[i] = weigh(edges[i]);
  });
  // The per-source selection: the highest weights, the lower target first
  // among equals; the pairs of one builder are distinct, so this order is
  // total and the selection does not depend on the order of the map. Then
  // the kept edges of the source by target.
  const std::vector<size_t> starts = group_by_source(out, node_bound(out), source_of);
  std::vector<size_t> kept(starts.size() - 1, 0);
  each_source_run(starts, [&](size_t s, size_t begin, size_t end) {
    const auto first = out.begin() + static_cast<std::ptrdiff_t>(begin);
    std::sort(first, out.begin() + static_cast<std::ptrdiff_t>(end), by_source_weight_target);
    kept[s] = static_cast<size_t>(std::min<uint64_t>(end - begin, context.cap));
    std::sort(first, first + static_cast<std::ptrdiff_t>(kept[s]), by_target);
  });
  keep_run_prefixes(out, starts, kept);
  return out;
}

std::vector<WeightedEdge> merge_and_cap(std::vector<std::vector<WeightedEdge>> per_builder, uint64_t cap) {
  // The copies in flat-list order, grouped by source (keeping that order).
  size_t total = 0;
  for (const auto& list : per_builder) total += list.size();
  std::vector<WeightedEdge> edges(total);
  fill_by_list(per_builder, [&](size_t b, size_t i, size_t at) { edges[at] = per_builder[b][i]; });
  for (auto& list : per_builder) std::vector<WeightedEdge>().swap(list);
  const std::vector<size_t> starts = group_by_source(edges, node_bound(edges), source_of);

  // Per source: a stable sort by target (the copies of one pair stay in
  // flat-list order), each pair's copies merged into its first (the largest
  // weight, a later copy only when strictly greater; strong when any copy
  // is), then source, weight descending, target, and the first `cap` kept.
  std::vector<size_t> kept(starts.size() - 1, 0);
  each_source_run(starts, [&](size_t s, size_t begin, size_t end) {
    const auto first = edges.begin() + static_cast<std::ptrdiff_t>(begin);
    std::stable_sort(first, edges.begin() + static_cast<std::ptrdiff_t>(end), by_target);
    size_t out = begin;
    for (size_t i = begin; i < end; ++i) {
      if (out > begin && edges[out - 1].target == edges[i].target) {
        WeightedEdge& merged = edges[out - 1];
        if (edges[i].weight > merged.weight) merged.weight = edges[i].weight;
        merged.strong = merged.strong || edges[i].strong;
        continue;
      }
      edges[out++] = edges[i];
    }
    std::sort(first, edges.begin() + static_cast<std::ptrdiff_t>(out), by_source_weight_target);
    kept[s] = static_cast<size_t>(std::min<uint64_t>(out - begin, cap));
  });
  keep_run_prefixes(edges, starts, kept);
  return edges;
}

// ---- The stage ----

EdgeStageResult build_graph_edges(std::vector<BuilderPair> pairs, std::span<const Fragment> fragments,
                                  RepoRoot root, const RunPtr& run) {
  EdgeStageResult result;
  number_nodes(fragments, result.nodes, result.node_index);
  const uint64_t cap = max_edges_per_node();
  result.max_out_edges_per_node = cap;

  std::vector<BuilderInfo> table;
  table.reserve(pairs.size());
  for (const BuilderPair& pair : pairs) {
    const EdgeCategory category = builder_category(pair);
    table.push_back({category, category_multipliers()[static_cast<size_t>(category)], pair.builder->is_fallback()});
  }

  std::vector<std::vector<IndexedEdge>> lists =
      run_edge_builders(pairs, fragments, root, result.nodes, result.node_index, run);
  pairs.clear();  // the builders are no longer needed

  if (std::any_of(table.begin(), table.end(), [](const BuilderInfo& b) { return b.fallback; })) {
    const FallbackFilter filter(fragments, result.nodes, lists, table);
    for (size_t b = 0; b < lists.size(); ++b)
      if (table[b].fallback) filter.filter(lists[b], result.nodes);
  }

  MergedPairs merged = merge_pairs(lists, table, result.nodes);
  result.category_counts = std::move(merged.category_counts);

  std::vector<size_t> key_starts(result.nodes.size() + 1, 0);
  for (const EdgeKey& key : merged.keys) ++key_starts[key.source + 1];
  for (size_t n = 1; n < key_starts.size(); ++n) key_starts[n] += key_starts[n - 1];
  WeightingContext context;
  context.keys = merged.keys;
  context.key_starts = key_starts;
  context.in_degrees = merged.in_degrees;
  context.semantic_out_degrees = merged.semantic_out_degrees;
  context.p95 = in_degree_p95(merged.in_degrees);
  context.cap = cap;
  std::vector<std::vector<WeightedEdge>> weighted(lists.size());
  tbb::parallel_for(size_t{0}, lists.size(), [&](size_t b) {
    weighted[b] = weight_edges(lists[b], table[b], context);
    std::vector<IndexedEdge>().swap(lists[b]);
  });
  result.edges = merge_and_cap(std::move(weighted), cap);

  if (run) run->set_final_edges(result.edges.size());
  for (size_t i = 0; i < result.nodes.size(); ++i)
    if (merged.out_degrees[i] > cap) result.capped_nodes.insert(result.nodes[i]);
  result.edges_before_cap = merged.keys.size();
  result.final_edges = result.edges.size();
  result.edges_dropped_by_cap = result.edges_before_cap - result.final_edges;
  result.nodes_capped = result.capped_nodes.size();
  return result;
}

}  // namespace quorvel
