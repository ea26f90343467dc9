#include "provenance/dump.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <system_error>

#include "edges/base.h"
#include "graph/fragment_graph.h"
#include "util/json.h"

namespace quorvel {

namespace {

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};

Error io_failure(std::string_view what, const std::string& path, int err) {
  return Error(std::string(what) + " " + path + ": " + std::generic_category().message(err));
}

}  // namespace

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
    if (inserted) entry.top_source = source;
    entry.total += mass;
    if (mass > entry.top_mass || (mass == entry.top_mass && *source.path < *entry.top_source.path)) {
      entry.top_source = source;
      entry.top_mass = mass;
    }
  }
  return table;
}

FragmentIdMap<uint32_t> seed_hop_map(const ScoredState& state) {
  FragmentIdMap<uint32_t> hops;
  std::deque<FragmentId> queue;
  for (const FragmentId& id : state.core_set) {
    hops.emplace(id, 0);
    queue.push_back(id);
  }
  const FragmentGraph& graph = state.scored.graph;
  const auto& nodes = graph.nodes();
  std::vector<std::vector<uint32_t>> neighbours(nodes.size());
  for (const EdgeKey& key : graph.edge_keys) {
    if (key.source >= nodes.size() || key.target >= nodes.size()) continue;
    neighbours[key.source].push_back(key.target);
    neighbours[key.target].push_back(key.source);
  }
  const auto& index = graph.node_index();
  while (!queue.empty()) {
    FragmentId id = std::move(queue.front());
    queue.pop_front();
    auto node = index.find(id);
    if (node == index.end()) continue;
    const uint32_t h = hops[id];
    for (uint32_t n : neighbours[node->second]) {
      if (hops.try_emplace(nodes[n], h + 1).second) queue.push_back(nodes[n]);
    }
  }
  return hops;
}

Result<void> dump_fragment_provenance(const ScoredState& state, const std::vector<Fragment>& selected,
                                      const std::string& path) {
  FragmentIdSet selected_ids;
  for (const Fragment& f : selected) selected_ids.insert(f.id);
  const IncomingMassTable masses = incoming_mass_table(state);
  const FragmentIdMap<uint32_t> hops = seed_hop_map(state);

  std::vector<const Fragment*> order;
  for (const Fragment& f : state.scored.candidates) order.push_back(&f);
  std::stable_sort(order.begin(), order.end(), [](const Fragment* a, const Fragment* b) { return a->id < b->id; });

  std::filesystem::path target(path);
  if (target.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(target.parent_path(), ec);
    if (ec) return Error("cannot create the directory of " + path + ": " + ec.message());
  }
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
    auto hop = hops.find(f->id);
    record["seed_hops"] = hop == hops.end() ? int64_t{-1} : static_cast<int64_t>(hop->second);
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
  if (std::fflush(file.get()) != 0) return io_failure("cannot write", path, errno);
  return ok_result();
}

}  // namespace quorvel
