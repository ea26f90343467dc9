#include "graph/edge_stage.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <stdexcept>

#include "graph/by_source.h"
#include "edges/reference_index.h"
#include "graph/edge_stage_internal.h"
#include "languages/languages.h"
#include "resource/env.h"
#include "resource/settings.h"
#include "resource/stride_stop.h"
#include "types/arena_texts.h"
#include "util/paths.h"
#include "util/stoppable_sort.h"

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

void write_trace_line(std::string_view group, size_t position, double seconds, size_t edges) {
  char line[256];
  const int n = std::snprintf(line, sizeof line, "builder %.*s[%zu]: %.1fs, %zu edges\n",
                              static_cast<int>(group.size()), group.data(), position, seconds, edges);
  if (n > 0) std::fwrite(line, 1, std::min(static_cast<size_t>(n), sizeof line - 1), stderr);
}

// Runs the pair at `position` on the calling worker thread.
std::vector<IndexedEdge> run_one(const BuilderPair& pair, size_t position, std::span<const Fragment> fragments,
                                 RepoRoot root, const NodeNumbering& numbering,
                                 const FragmentIdIndex& node_index, const RunPtr& run, bool trace) {
  if (run) {
    if (run->should_stop()) return {};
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
  // Node numbers throughout: the entries are the edges.
  if (direct && own_nodes.empty()) return map.take_entries();
  std::vector<IndexedEdge> edges;
  const std::span<const EdgeMap::Entry> entries = map.entries();
  edges.reserve(entries.size());
  for (const EdgeMap::Entry& e : entries) {
    const uint32_t s = node_of(e.source), t = node_of(e.target);
    if (s != kNotNode && t != kNotNode) edges.push_back({s, t, e.weight});
  }
  return edges;
}

}  // namespace

// Weight multiplier per category (all 1.0).
static const std::array<double, kEdgeCategoryCount>& category_multipliers() {
  static const std::array<double, kEdgeCategoryCount> multipliers = [] {
    std::array<double, kEdgeCategoryCount> m{};
    m.fill(1.0);
    return m;
  }();
  return multipliers;
}

uint64_t max_edges_per_node() { return env_usize_nonzero("QUORVEL_MAX_EDGES_PER_NODE", 64); }

// The category of a builder: its own category text, else its group's name.
static EdgeCategory builder_category(const BuilderPair& pair) {
  if (auto own = pair.builder->category()) return edge_category_from_name(*own);
  return edge_category_from_name(pair.group);
}

void number_nodes(std::span<const Fragment> fragments, std::vector<FragmentId>& nodes,
                  FragmentIdIndex& node_index, RunState* run) {
  nodes.clear();
  node_index.clear();
  StrideStop stop(run);
  auto give_up = [&] {
    std::vector<FragmentId>().swap(nodes);
    node_index.clear();
  };
  nodes.reserve(fragments.size());
  for (const Fragment& f : fragments) {
    if (stop.should_stop()) return give_up();
    nodes.push_back(f.id);
  }
  // (The order is total: ids that compare equal are equal.) A run that
  // stops while they are sorted drops the nodes.
  if (!std::is_sorted(nodes.begin(), nodes.end()) &&
      !parallel_sort_unless_stopped(nodes, std::less<>(), [&](size_t items) { return stop.should_stop(items); }))
    return give_up();
  nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());
  // Node indexes are 32-bit throughout the graph.
  if (nodes.size() >= std::numeric_limits<uint32_t>::max())
    throw std::length_error("too many fragments for one graph");
  node_index.reserve(nodes.size());
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (stop.should_stop()) return give_up();
    node_index.emplace(nodes[i], static_cast<uint32_t>(i));
  }
}

std::vector<std::vector<IndexedEdge>> run_edge_builders(std::span<const BuilderPair> pairs,
                                                        std::span<const Fragment> fragments, RepoRoot root,
                                                        std::span<const FragmentId> nodes,
                                                        const FragmentIdIndex& node_index,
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
                               std::span<const std::vector<IndexedEdge>> lists, std::span<const BuilderInfo> table,
                               RunState* run)
    : covered_arena_(std::make_unique<Arena>()),
      fragment_arena_(std::make_unique<Arena>()),
      covered_paths_(&arena_table<std::pmr::unordered_set<std::string_view>>(*covered_arena_)),
      detected_langs_(&arena_table<std::pmr::unordered_map<std::string_view, std::string_view>>(*fragment_arena_)),
      structured_paths_(&arena_table<std::pmr::unordered_set<std::string_view>>(*fragment_arena_)) {
  // The covered paths (A) beside the fragments' languages and structured
  // paths (M, S); the covered keys (E) need both.
  StrideStop stop(run);
  tbb::parallel_invoke([&] { mark_covered_paths(nodes, lists, table, stop); },
                       [&] { read_fragment_paths(fragments, stop); });
  for (const std::string_view path : *covered_paths_) {
    if (stop.should_stop()) return;
    if (auto key = key_of(path)) covered_keys_.insert(std::move(*key));
  }
}

void FallbackFilter::mark_covered_paths(const std::vector<FragmentId>& nodes,
                                        std::span<const std::vector<IndexedEdge>> lists,
                                        std::span<const BuilderInfo> table, StrideStop& stop) {
  // The nodes at either end of a regular semantic edge, marked in parallel
  // (every mark writes the same value, and only where none is yet, so that
  // the threads share the marked lines instead of writing them in turn).
  std::vector<uint8_t> covered(nodes.size(), 0);
  auto mark = [&](uint32_t node) {
    const std::atomic_ref<uint8_t> cell(covered[node]);
    if (!cell.load(std::memory_order_relaxed)) cell.store(1, std::memory_order_relaxed);
  };
  for (size_t b = 0; b < lists.size(); ++b) {
    if (table[b].fallback || table[b].category != EdgeCategory::Semantic) continue;
    const std::vector<IndexedEdge>& list = lists[b];
    tbb::parallel_for(tbb::blocked_range<size_t>(0, list.size(), 16384), [&](const tbb::blocked_range<size_t>& r) {
      if (stop.should_stop(r.size())) return;
      for (size_t i = r.begin(); i != r.end(); ++i) {
        mark(list[i].source);
        mark(list[i].target);
      }
    });
  }
  // Nodes are sorted by path: a path is looked up once per run of its nodes
  // (whose ids mostly share the path's text).
  std::optional<std::string_view> last;
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (stop.should_stop()) return;
    if (!covered[i] || (last && same_text(*last, nodes[i].path_str()))) continue;
    last = nodes[i].path_str();
    if (!covered_paths_->count(*last)) covered_paths_->insert(keep_text(*covered_arena_, *last));
  }
}

void FallbackFilter::read_fragment_paths(std::span<const Fragment> fragments, StrideStop& stop) {
  // Parts of the fragments side by side, each with the structured paths it
  // meets (once per run of a path's fragments: a file's fragments are
  // usually consecutive) and the first language detected per path; merged in
  // part order, so that a path keeps the language of its first fragment
  // that gives one.
  struct Part {
    std::vector<std::string_view> structured;
    std::vector<std::pair<std::string_view, std::string_view>> detected;
  };
  constexpr size_t kPartFragments = 4096;
  std::vector<Part> parts((fragments.size() + kPartFragments - 1) / kPartFragments);
  tbb::parallel_for(size_t{0}, parts.size(), [&](size_t p) {
    if (stop.should_stop(kPartFragments)) return;
    Part& part = parts[p];
    std::optional<std::string_view> last;
    const size_t end = std::min(fragments.size(), (p + 1) * kPartFragments);
    for (size_t i = p * kPartFragments; i < end; ++i) {
      const Fragment& f = fragments[i];
      // (A path met again after others is detected again: the merge keeps
      // its first language.)
      if (f.start_line() == 1 && !key_is_extension(f.path()) &&
          (part.detected.empty() || !same_text(part.detected.back().first, f.path()))) {
        if (auto lang = detect_language(f.path(), f.content ? std::string_view(*f.content) : std::string_view()))
          part.detected.emplace_back(f.path(), *lang);
      }
      if (!is_structured_kind(f.kind) || (last && same_text(*last, f.path()))) continue;
      last = f.path();
      part.structured.push_back(*last);
    }
  });
  for (const Part& part : parts) {
    if (stop.should_stop(part.detected.size() + part.structured.size())) return;
    for (const auto& [path, lang] : part.detected)
      if (!detected_langs_->count(path)) detected_langs_->emplace(keep_text(*fragment_arena_, path), lang);
    for (std::string_view path : part.structured)
      if (!structured_paths_->count(path)) structured_paths_->insert(keep_text(*fragment_arena_, path));
  }
}

std::optional<std::string> FallbackFilter::key_of(std::string_view path) const {
  if (key_is_extension(path)) return lowercase_extension(path);
  if (auto lang = language_for_path(path)) return std::string(*lang);
  if (auto it = detected_langs_->find(path); it != detected_langs_->end()) return std::string(it->second);
  return std::nullopt;
}

bool FallbackFilter::endpoint_allowed(std::string_view path) const {
  if (covered_paths_->count(path)) return false;
  const auto key = key_of(path);
  if (!key) return true;
  if (std::find(std::begin(kDataKeys), std::end(kDataKeys), *key) != std::end(kDataKeys)) return true;
  if (covered_keys_.count(*key)) return !structured_paths_->count(path);
  return true;
}

void FallbackFilter::filter(std::vector<IndexedEdge>& edges, const std::vector<FragmentId>& nodes,
                            RunState* run) const {
  if (edges.empty()) return;
  // Each node's answer, worked out once per run of nodes on one path (nodes
  // are sorted by path).
  StrideStop stop(run);
  std::vector<uint8_t> allowed(nodes.size());
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (stop.should_stop()) return;
    allowed[i] = i > 0 && same_text(nodes[i - 1].path_str(), nodes[i].path_str())
                     ? allowed[i - 1]
                     : static_cast<uint8_t>(endpoint_allowed(nodes[i].path_str()));
  }
  std::erase_if(edges, [&](const IndexedEdge& e) { return !allowed[e.source] && !allowed[e.target]; });
}

// ---- Weighting, merging and the per-node cap ----

namespace {

// One builder's copy of an edge, kept with its source's other copies.
// `builder` is the builder's position; the weighting below marks the copy
// strong or dropped in its top bits.
struct SourceCopy {
  // Left unset by default, as EdgeKey.
  SourceCopy() noexcept {}
  SourceCopy(double w, uint32_t b, uint32_t t) noexcept : weight(w), builder(b), target(t) {}
  double weight;
  uint32_t builder;
  uint32_t target;
  // (target, builder) as one word, before any mark.
  uint64_t pair_order() const { return (static_cast<uint64_t>(target) << 32) | builder; }
};
constexpr uint32_t kCopyStrong = 1u << 30;
constexpr uint32_t kCopyDropped = 1u << 31;
constexpr uint32_t kCopyBuilder = kCopyStrong - 1;

// The pair order of one source's copies: by target, the copies of a pair in
// flat-list order. (One builder's pairs are distinct, so this is the order a
// stable sort by target gives.)
bool by_target_then_builder(const SourceCopy& a, const SourceCopy& b) { return a.pair_order() < b.pair_order(); }

// Every builder's edges as copies grouped by source, in flat-list order
// within a source; `starts` holds where each source's copies begin.
struct CopiesBySource {
  std::vector<SourceCopy> copies;
  std::vector<size_t> starts;
};

CopiesBySource group_copies(std::vector<std::vector<IndexedEdge>>& lists, size_t nodes) {
  std::vector<size_t> list_starts(lists.size() + 1, 0);
  for (size_t b = 0; b < lists.size(); ++b) list_starts[b + 1] = list_starts[b] + lists[b].size();
  // Calls f(edge, builder) for the edges at positions [begin, end) of the
  // concatenation.
  auto walk = [&](size_t begin, size_t end, auto&& f) {
    size_t b = static_cast<size_t>(std::upper_bound(list_starts.begin(), list_starts.end(), begin) -
                                   list_starts.begin()) - 1;
    for (size_t at = begin; at < end; ++at) {
      while (at >= list_starts[b + 1]) ++b;
      f(std::pair<const IndexedEdge&, uint32_t>(lists[b][at - list_starts[b]], static_cast<uint32_t>(b)));
    }
  };
  CopiesBySource grouped;
  grouped.starts = group_walk_by_source(
      list_starts.back(), nodes, walk, [](const auto& x) { return x.first.source; },
      [](const auto& x) { return SourceCopy{x.first.weight, x.second, x.first.target}; }, grouped.copies);
  return grouped;
}

// What the distinct pairs give: degrees per node and distinct pairs per
// category.
struct PairCounts {
  std::vector<uint32_t> in_degrees;
  std::vector<uint32_t> out_degrees;
  std::vector<uint32_t> semantic_out_degrees;
  std::array<uint64_t, kEdgeCategoryCount> distinct{};
};

// Sorts every source's copies into pair order and counts the distinct
// pairs; a pair's category is that of its first copy's builder.
PairCounts count_pairs(CopiesBySource& grouped, std::span<const BuilderInfo> table,
                       const std::vector<FragmentId>& nodes, StrideStop& stop) {
  const size_t n = nodes.size();
  PairCounts counts;
  counts.in_degrees.assign(n, 0);
  counts.out_degrees.assign(n, 0);
  counts.semantic_out_degrees.assign(n, 0);
  // Nodes are sorted by path, so equal paths are consecutive: number them.
  std::vector<uint32_t> path_number(n, 0);
  for (size_t i = 1; i < n; ++i)
    path_number[i] = path_number[i - 1] + (same_text(nodes[i].path_str(), nodes[i - 1].path_str()) ? 0 : 1);

  // Each thread counts in-degrees in its own array (shared counters would
  // have the threads write the same lines in turn); the arrays are summed.
  struct Local {
    std::array<uint64_t, kEdgeCategoryCount> distinct{};
    std::vector<uint32_t> semantic_paths;
    std::vector<uint32_t> in_degrees;
  };
  tbb::enumerable_thread_specific<Local> locals;
  std::vector<SourceCopy>& copies = grouped.copies;
  each_source_run(grouped.starts, [&](size_t s, size_t begin, size_t end) {
    if (stop.should_stop(end - begin)) return;
    Local& local = locals.local();
    if (local.in_degrees.empty()) local.in_degrees.assign(n, 0);
    const auto first = copies.begin() + static_cast<std::ptrdiff_t>(begin);
    std::sort(first, copies.begin() + static_cast<std::ptrdiff_t>(end), by_target_then_builder);
    uint32_t distinct = 0;
    local.semantic_paths.clear();
    for (size_t i = begin; i < end; ++i) {
      if (i > begin && copies[i].target == copies[i - 1].target) continue;
      ++distinct;
      const EdgeCategory category = table[copies[i].builder].category;
      ++local.distinct[static_cast<size_t>(category)];
      ++local.in_degrees[copies[i].target];
      if (category == EdgeCategory::Semantic) local.semantic_paths.push_back(path_number[copies[i].target]);
    }
    counts.out_degrees[s] = distinct;
    std::vector<uint32_t>& paths = local.semantic_paths;
    std::sort(paths.begin(), paths.end());
    counts.semantic_out_degrees[s] =
        static_cast<uint32_t>(std::unique(paths.begin(), paths.end()) - paths.begin());
  });
  std::vector<const uint32_t*> in_parts;
  for (const Local& local : locals) {
    for (size_t c = 0; c < kEdgeCategoryCount; ++c) counts.distinct[c] += local.distinct[c];
    if (!local.in_degrees.empty()) in_parts.push_back(local.in_degrees.data());
  }
  tbb::parallel_for(tbb::blocked_range<size_t>(0, n, 4096), [&](const tbb::blocked_range<size_t>& r) {
    for (const uint32_t* part : in_parts)
      for (size_t i = r.begin(); i != r.end(); ++i) counts.in_degrees[i] += part[i];
  });
  return counts;
}

// Highest weight first, then the lower target.
bool by_weight_then_target(const WeightedEdge& a, const WeightedEdge& b) {
  const double wa = sort_weight(a.weight), wb = sort_weight(b.weight);
  if (wa != wb) return wa > wb;
  return a.target < b.target;
}

}  // namespace

double in_degree_p95(std::span<const uint32_t> in_degrees) {
  std::vector<uint32_t> values;
  for (uint32_t d : in_degrees)
    if (d != 0) values.push_back(d);
  if (values.empty()) return 0.0;
  const size_t n = values.size();
  const auto rank = static_cast<size_t>(std::ceil(0.95 * static_cast<double>(n)));
  const size_t index = std::min(rank == 0 ? 0 : rank - 1, n - 1);
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(index), values.end());
  return static_cast<double>(values[index]);
}

MergedEdges merge_weigh_and_cap(std::vector<std::vector<IndexedEdge>> lists, std::span<const BuilderInfo> table,
                                const std::vector<FragmentId>& nodes, uint64_t cap, RunState* run) {
  MergedEdges merged;
  StrideStop stop(run);
  CopiesBySource grouped = group_copies(lists, nodes.size());
  // The builders' lists are freed beside the count (mostly one large list).
  PairCounts counts;
  tbb::parallel_invoke([&] { counts = count_pairs(grouped, table, nodes, stop); },
                       [&] {
                         for (std::vector<IndexedEdge>& list : lists) std::vector<IndexedEdge>().swap(list);
                       });
  if (stop.stopped()) return merged;
  merged.distinct = counts.distinct;
  const double p95 = in_degree_p95(counts.in_degrees);
  const uint64_t fanout_threshold = shared_settings().semantic_fanout_threshold;

  // Where each source's final edges go: at most `cap` of its distinct pairs.
  const size_t n = nodes.size();
  std::vector<size_t> slots(n + 1, 0);
  for (size_t s = 0; s < n; ++s) slots[s + 1] = slots[s] + std::min<uint64_t>(counts.out_degrees[s], cap);
  merged.edges.resize(slots[n]);
  std::vector<size_t> kept(n, 0);

  struct Local {
    std::vector<uint32_t> per_builder;  // copies of each builder at the source
    std::vector<uint32_t> chosen;       // positions of one builder's copies
    std::vector<WeightedEdge> pairs;    // the source's merged pairs
  };
  tbb::enumerable_thread_specific<Local> locals;
  std::vector<SourceCopy>& copies = grouped.copies;
  each_source_run(grouped.starts, [&](size_t s, size_t begin, size_t end) {
    if (stop.should_stop(end - begin)) return;
    Local& local = locals.local();
    const auto source = static_cast<uint32_t>(s);
    const uint32_t semantic_out = counts.semantic_out_degrees[s];
    // Weigh every copy: the builder's multiplier, then the semantic fan-out
    // rule or hub dampening by the pair's category; strong by the builder's
    // own category and the raw weight.
    EdgeCategory k = EdgeCategory::Generic;
    for (size_t i = begin; i < end; ++i) {
      SourceCopy& c = copies[i];
      const BuilderInfo& builder = table[c.builder];
      if (i == begin || c.target != copies[i - 1].target) k = builder.category;
      const double raw = c.weight;
      double w = builder.multiplier * raw;
      if (k == EdgeCategory::Semantic) {
        if (semantic_out >= fanout_threshold) w /= std::sqrt(static_cast<double>(semantic_out));
      } else {
        const uint32_t d = counts.in_degrees[c.target];
        if (static_cast<double>(d) > p95 && k != EdgeCategory::Structural && k != EdgeCategory::TestEdge)
          w /= std::max(std::log1p(static_cast<double>(d)), 1.0);
      }
      const bool strong_builder = builder.category == EdgeCategory::Semantic ||
                                  builder.category == EdgeCategory::Config ||
                                  builder.category == EdgeCategory::TestEdge;
      c.weight = w;
      if (strong_builder && raw > kStrongThreshold) c.builder |= kCopyStrong;
    }
    // Each builder keeps at most `cap` copies per source: the highest
    // weights, the lower target first among equals.
    if (end - begin > cap) {
      local.per_builder.assign(table.size(), 0);
      for (size_t i = begin; i < end; ++i) ++local.per_builder[copies[i].builder & kCopyBuilder];
      for (size_t b = 0; b < table.size(); ++b) {
        if (local.per_builder[b] <= cap) continue;
        local.chosen.clear();
        for (size_t i = begin; i < end; ++i)
          if ((copies[i].builder & kCopyBuilder) == b) local.chosen.push_back(static_cast<uint32_t>(i));
        std::nth_element(local.chosen.begin(), local.chosen.begin() + static_cast<std::ptrdiff_t>(cap),
                         local.chosen.end(), [&](uint32_t x, uint32_t y) {
                           const double wx = sort_weight(copies[x].weight), wy = sort_weight(copies[y].weight);
                           if (wx != wy) return wx > wy;
                           return copies[x].target < copies[y].target;
                         });
        for (size_t j = cap; j < local.chosen.size(); ++j) copies[local.chosen[j]].builder |= kCopyDropped;
      }
    }
    // Merge each pair's kept copies into one edge: the largest weight (a
    // later copy only when strictly greater), strong when any copy is, the
    // pair's category.
    local.pairs.clear();
    bool open = false;
    for (size_t i = begin; i < end; ++i) {
      const SourceCopy& c = copies[i];
      const bool first_copy = i == begin || c.target != copies[i - 1].target;
      if (first_copy) {
        k = table[c.builder & kCopyBuilder].category;
        open = false;
      }
      if (c.builder & kCopyDropped) continue;
      const bool strong = (c.builder & kCopyStrong) != 0;
      if (!open) {
        local.pairs.push_back({c.weight, source, c.target, k, strong});
        open = true;
        continue;
      }
      WeightedEdge& pair = local.pairs.back();
      if (c.weight > pair.weight) pair.weight = c.weight;
      pair.strong = pair.strong || strong;
    }
    // The source's edges by weight, then target; the first `cap` kept.
    std::vector<WeightedEdge>& pairs = local.pairs;
    const size_t keep = static_cast<size_t>(std::min<uint64_t>(pairs.size(), cap));
    if (keep < pairs.size())
      std::partial_sort(pairs.begin(), pairs.begin() + static_cast<std::ptrdiff_t>(keep), pairs.end(),
                        by_weight_then_target);
    else
      std::sort(pairs.begin(), pairs.end(), by_weight_then_target);
    std::copy(pairs.begin(), pairs.begin() + static_cast<std::ptrdiff_t>(keep),
              merged.edges.begin() + static_cast<std::ptrdiff_t>(slots[s]));
    kept[s] = keep;
  });
  std::vector<SourceCopy>().swap(copies);
  if (stop.stopped()) return MergedEdges();
  // A source whose builders' own caps dropped whole pairs fills less than its
  // slots.
  bool full = true;
  for (size_t s = 0; s < n && full; ++s) full = kept[s] == slots[s + 1] - slots[s];
  if (!full) keep_run_prefixes(merged.edges, slots, kept);
  merged.out_degrees = std::move(counts.out_degrees);
  return merged;
}

// ---- The stage ----

NumberedNodes number_fragment_nodes(std::span<const Fragment> fragments, RunState* run) {
  NumberedNodes numbered;
  number_nodes(fragments, numbered.nodes, numbered.node_index, run);
  return numbered;
}

EdgeStageResult build_graph_edges(std::vector<BuilderPair> pairs, std::span<const Fragment> fragments,
                                  RepoRoot root, const RunPtr& run) {
  return build_graph_edges(std::move(pairs), fragments, root, run, number_fragment_nodes(fragments));
}

EdgeStageResult build_graph_edges(std::vector<BuilderPair> pairs, std::span<const Fragment> fragments,
                                  RepoRoot root, const RunPtr& run, NumberedNodes numbered) {
  EdgeStageResult result;
  result.nodes = std::move(numbered.nodes);
  result.node_index = std::move(numbered.node_index);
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

  // A run that stops from here on keeps no edges: its callers build no graph
  // from a stopped stage, and telling the fallback edges that other edges
  // make redundant reads the path and the text of every fragment. Every
  // step polls the run as it goes.
  auto stopped = [&] { return run && run_stop_requested(*run); };
  if (std::any_of(table.begin(), table.end(), [](const BuilderInfo& b) { return b.fallback; })) {
    if (!stopped()) {
      const FallbackFilter filter(fragments, result.nodes, lists, table, run.get());
      for (size_t b = 0; b < lists.size(); ++b)
        if (table[b].fallback) filter.filter(lists[b], result.nodes, run.get());
    }
    if (stopped()) {
      for (size_t b = 0; b < lists.size(); ++b)
        if (table[b].fallback) std::vector<IndexedEdge>().swap(lists[b]);
    }
  }

  // Emitted copies per category, and a row for every category of the table.
  std::array<bool, kEdgeCategoryCount> present{};
  std::array<uint64_t, kEdgeCategoryCount> emitted{};
  for (size_t b = 0; b < lists.size(); ++b) {
    present[static_cast<size_t>(table[b].category)] = true;
    emitted[static_cast<size_t>(table[b].category)] += lists[b].size();
  }
  // (A stopped merge leaves no degrees.)
  MergedEdges merged;
  if (!stopped()) merged = merge_weigh_and_cap(std::move(lists), table, result.nodes, cap, run.get());
  if (stopped()) merged = MergedEdges();
  for (size_t c = 0; c < present.size(); ++c)
    if (present[c]) result.category_counts.push_back({emitted[c], static_cast<EdgeCategory>(c), merged.distinct[c]});
  std::sort(result.category_counts.begin(), result.category_counts.end(),
            [](const CategoryCount& a, const CategoryCount& b) {
              return edge_category_text(a.category) < edge_category_text(b.category);
            });
  result.edges = std::move(merged.edges);

  if (run) run->set_final_edges(result.edges.size());
  for (size_t i = 0; i < merged.out_degrees.size(); ++i)
    if (merged.out_degrees[i] > cap) result.capped_nodes.insert(result.nodes[i]);
  result.edges_before_cap = 0;
  for (uint32_t d : merged.out_degrees) result.edges_before_cap += d;
  result.final_edges = result.edges.size();
  result.edges_dropped_by_cap = result.edges_before_cap - result.final_edges;
  result.nodes_capped = result.capped_nodes.size();
  return result;
}

}  // namespace quorvel
