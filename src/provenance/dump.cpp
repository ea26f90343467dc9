/*
 * Analyses a scored state and writes the findings as one JSON line per candidate. The dump first
 * builds the table of incoming mass and sorts the candidates, then opens the file and joins
 * scores, selection, hop distance, discovery source and mass for each fragment. Hop distances come
 * from a breadth-first walk that is put off until a fragment outside the core is asked for, and
 * its result is kept for later lookups.
 */
#include "provenance/dump.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "edges/base.h"
#include "graph/fragment_graph.h"
#include "util/json.h"

namespace quorvel {

namespace {

// Lets a unique_ptr close the file on every return path. The result of fclose is dropped here, so
// the writer flushes and checks before it reports success.
struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};

// Takes the error number by value, so that building the message cannot change errno before it is
// read.
Error io_failure(std::string_view what, const std::string& path, int err) {
  return Error(std::string(what) + " " + path + ": " + std::generic_category().message(err));
}

}  // namespace

// Removes underscores only; the letter case is whatever fragment_kind_text gives.
std::string fragment_kind_plain_text(FragmentKind kind) {
  std::string text;
  for (char c : fragment_kind_text(kind))
    if (c != '_') text += c;
  return text;
}

IncomingMassTable incoming_mass_table(const ScoredState& state) {
  IncomingMassTable table;
  const ScoreMap& scores = state.scored.scores;
  if (scores.empty()) return table;
  const FragmentGraph& graph = state.scored.graph;
  const auto& nodes = graph.nodes();
  for (const EdgeKey& key : graph.edge_keys) {
    if (key.source >= nodes.size() || key.target >= nodes.size()) continue;
    const FragmentId& source = nodes[key.source];
    const FragmentId& target = nodes[key.target];
    auto score = scores.find(source);
    if (score == scores.end() || score->second <= 0.0) continue;
    std::optional<double> weight = edge_weight_between(graph, source, target);
    if (!weight || *weight <= 0.0) continue;
    const double mass = score->second * *weight;
    auto& by_category = table[target];
    auto [it, inserted] = by_category.try_emplace(std::string(edge_category_text(key.category)));
    IncomingMass& entry = it->second;
    // A new entry gets its source at once, because the tie test below reads the path of top_source
    // even when the product has underflowed to 0.
    if (inserted) entry.top_source = source;
    entry.total += mass;
    // Equal masses go to the source with the lower path, so the winner between different paths
    // does not hang on the order of the edges.
    if (mass > entry.top_mass || (mass == entry.top_mass && *source.path < *entry.top_source.path)) {
      entry.top_source = source;
      entry.top_mass = mass;
    }
  }
  return table;
}

void SeedHops::walk() const {
  // Set before the early return, so an empty graph is not walked again; node_hops_ then stays
  // empty, which of() reads as unreachable.
  walked_ = true;
  const ScoredState& state = state_;
  const FragmentGraph& graph = state.scored.graph;
  const auto& nodes = graph.nodes();
  if (nodes.empty()) return;
  node_hops_.assign(nodes.size(), kUnreached);
  // Breadth first from every core node at once: each node's first visit is
  // at its shortest distance.
  std::vector<uint32_t> queue;
  const auto& index = graph.node_index();
  for (const FragmentId& id : state.core_set) {
    auto node = index.find(id);
    // Skips core fragments that are not in the graph, and nodes already queued as seeds.
    if (node == index.end() || node_hops_[node->second] == 0) continue;
    node_hops_[node->second] = 0;
    queue.push_back(node->second);
  }
  // Each edge is entered at both ends, since direction does not count: with a core node A and
  // edges A to B and C to B, B is at 1 and C at 2.
  std::vector<std::vector<uint32_t>> neighbours(nodes.size());
  for (const EdgeKey& key : graph.edge_keys) {
    if (key.source >= nodes.size() || key.target >= nodes.size()) continue;
    neighbours[key.source].push_back(key.target);
    neighbours[key.target].push_back(key.source);
  }
  // Goes by index because the loop appends to the queue, which may move its storage.
  for (size_t at = 0; at < queue.size(); ++at) {
    const uint32_t node = queue[at];
    for (uint32_t n : neighbours[node]) {
      if (node_hops_[n] != kUnreached) continue;
      node_hops_[n] = node_hops_[node] + 1;
      queue.push_back(n);
    }
  }
}

std::optional<uint32_t> SeedHops::of(const FragmentId& id) const {
  // Answered before any walk, so a core fragment is 0 even when the graph has no node for it.
  if (state_.core_set.count(id)) return 0;
  if (!walked_) walk();
  if (node_hops_.empty()) return std::nullopt;
  const auto& index = state_.scored.graph.node_index();
  auto node = index.find(id);
  if (node == index.end() || node_hops_[node->second] == kUnreached) return std::nullopt;
  return node_hops_[node->second];
}

Result<void> dump_fragment_provenance(const ScoredState& state, const std::vector<Fragment>& selected,
                                      const std::string& path) {
  FragmentIdSet selected_ids;
  for (const Fragment& f : selected) selected_ids.insert(f.id);
  const IncomingMassTable masses = incoming_mass_table(state);
  const SeedHops hops(state);

  std::vector<const Fragment*> order;
  for (const Fragment& f : state.scored.candidates) order.push_back(&f);
  std::stable_sort(order.begin(), order.end(), [](const Fragment* a, const Fragment* b) { return a->id < b->id; });

  std::filesystem::path target(path);
  // A bare file name has no parent directory to create.
  if (target.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(target.parent_path(), ec);
    if (ec) return Error("cannot create the directory of " + path + ": " + ec.message());
  }
  // Truncates an existing file; the "e" asks the C library for close-on-exec, so child programs do
  // not inherit the handle.
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "wbe"));
  if (!file) return io_failure("cannot create", path, errno);

  std::string line;
  for (const Fragment* f : order) {
    Json record = Json::object();
    record["path"] = f->path();
    record["start"] = f->start_line();
    record["end"] = f->end_line();
    record["kind"] = fragment_kind_plain_text(f->kind);
    record["tokens"] = f->token_count;
    record["relevance"] = json_f64(score_of(state.scored.scores, f->id));
    record["is_core"] = state.core_set.count(f->id) > 0;
    record["selected"] = selected_ids.count(f->id) > 0;
    const std::optional<uint32_t> hop = hops.of(f->id);
    // -1 stands for unreachable, which keeps it apart from the 0 of a core fragment.
    record["seed_hops"] = hop ? static_cast<int64_t>(*hop) : int64_t{-1};
    auto source = state.discovery_sources.find(f->path());
    record["discovery_source"] = source == state.discovery_sources.end() ? Json(nullptr) : Json(source->second);
    Json incoming = Json::object();
    if (auto m = masses.find(f->id); m != masses.end())
      for (const auto& [category, mass] : m->second) incoming[category] = json_f64(mass.total);
    record["incoming_mass"] = std::move(incoming);
    line.clear();
    append_json(line, record);
    line += '\n';
    if (std::fwrite(line.data(), 1, line.size(), file.get()) != line.size()) return io_failure("cannot write", path, errno);
  }
  // Small writes can wait in the stdio buffer, so a full disk may show only here.
  if (std::fflush(file.get()) != 0) return io_failure("cannot write", path, errno);
  return ok_result();
}

}  // namespace quorvel
