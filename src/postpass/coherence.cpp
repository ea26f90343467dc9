/*
 * Grows a finished selection by following the semantic out-edges of its fragments. The targets
 * that are not selected yet supply lower-cased labels, and each label may add one candidate that
 * carries it. The graph only supplies names, so the fragment added can be another one than the
 * neighbour that gave the label. The graph walk ends before anything is appended, which is why an
 * inconsistent graph leaves the selection as it was. Selected ids, spans and the remaining budget
 * are updated with each pick, so earlier labels limit later ones.
 */
#include "postpass/coherence.h"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "interval/interval_common.h"
#include "interval/span_index.h"
#include "interval/utility.h"

namespace quorvel {

namespace {

Error inconsistent_graph(uint64_t node) {
  return Error("internal error in selection: the fragment graph's adjacency for node " + std::to_string(node) +
               " lies outside its arrays");
}

// The semantic out-neighbours of the selected graph nodes that are not
// selected themselves, in visiting order (repeats kept).
Result<std::vector<const FragmentId*>> semantic_neighbours(const std::vector<Fragment>& selection,
                                                           const FragmentIdSet& selected, const FragmentGraph& graph,
                                                           const CsrAdjacency& forward) {
  std::vector<const FragmentId*> out;
  const std::vector<FragmentId>& nodes = graph.nodes();
  for (const Fragment& s : selection) {
    auto node = graph.node_index().find(s.id);
    if (node == graph.node_index().end()) continue;
    const uint64_t u = node->second;
    // Row u ends where row u + 1 begins, so both offsets must exist: five offsets serve nodes 0 to
    // 3.
    if (u + 1 >= forward.offsets.size()) return inconsistent_graph(u);
    const uint64_t begin = forward.offsets[u];
    const uint64_t end = forward.offsets[u + 1];
    if (begin > end || end > forward.targets.size()) return inconsistent_graph(u);
    for (uint64_t i = begin; i < end; ++i) {
      const uint32_t t = forward.targets[i];
      if (t >= nodes.size()) return inconsistent_graph(u);
      const FragmentId& target = nodes[t];
      if (selected.count(target)) continue;
      if (edge_category_between(graph, s.id, target) != EdgeCategory::Semantic) continue;
      // The pointer leads into the graph's own node list, so the result is valid only while the
      // graph lives unchanged.
      out.push_back(&target);
    }
  }
  return out;
}

}  // namespace

Result<void> coherence_pass(std::vector<Fragment>& selection, const ScorerOutcome& scored, uint32_t budget,
                            const ArenaTextSet* admitted_paths) {
  const FragmentGraph& graph = scored.graph;
  const CsrAdjacency* forward = graph.adjacency ? &graph.adjacency->forward : nullptr;
  if (selection.empty() || !forward || graph.node_index().empty()) return ok_result();

  FragmentIdSet selected;
  PathSet first_paths;
  SpanIndex spans;
  uint64_t used = 0;
  for (const Fragment& f : selection) {
    selected.insert(f.id);
    insert_path(first_paths, f.path());
    insert_fragment_span(spans, f.id);
    used += f.token_count;
  }
  // The subtraction is unsigned; an overspent budget must give 0 here, not wrap to a huge
  // allowance.
  uint64_t remaining = used >= budget ? 0 : budget - used;

  auto neighbours = semantic_neighbours(selection, selected, graph, *forward);
  if (!neighbours.ok()) return neighbours.error();
  if (neighbours->empty()) return ok_result();

  // The id index over the candidates, kept to the neighbours (a repeated id
  // keeps the later fragment).
  FragmentIdMap<const Fragment*> by_id;
  // A clear bit proves that an id is not wanted and saves the map lookup. A set bit may come from
  // another id with the same low 16 bits, so the map still decides.
  std::vector<bool> id_filter(1u << 16);  // a bit per low hash bits of the neighbours' ids
  for (const FragmentId* id : *neighbours) {
    // Null stands for a neighbour without a candidate; the label step below skips it.
    by_id.emplace(*id, nullptr);
    id_filter[id->hash & 0xFFFF] = true;
  }
  for (const Fragment& f : scored.candidates) {
    if (!id_filter[f.id.hash & 0xFFFF]) continue;
    if (auto it = by_id.find(f.id); it != by_id.end()) it->second = &f;
  }

  // The neighbours' lower-cased labels, in first-seen order.
  std::vector<std::string> labels;
  PathMap<std::vector<const Fragment*>> by_label;
  NameFilter label_filter;
  for (const FragmentId* id : *neighbours) {
    const Fragment* f = by_id.at(*id);
    if (!f || !f->label) continue;
    const LoweredLabel lowered(*f);
    auto [it, inserted] = by_label.try_emplace(std::string(lowered.text()));
    if (inserted) {
      // This vector fixes the order in which labels compete for the budget, whatever order the map
      // iterates in.
      labels.push_back(it->first);
      label_filter.add(it->first);
    }
  }

  // The label index over the candidates, kept to those labels.
  for (const Fragment& f : scored.candidates) {
    if (!f.label) continue;
    const LoweredLabel lowered(f);
    if (!label_filter.may_contain(lowered.text())) continue;
    if (auto it = by_label.find(lowered.text()); it != by_label.end()) it->second.push_back(&f);
  }

  for (const std::string& label : labels) {
    const Fragment* pick = nullptr;
    const Fragment* first_signature = nullptr;
    for (const Fragment* c : by_label.at(label)) {
      if (selected.count(c->id)) continue;
      // The first unselected candidate that is not a signature wins, even when a signature came
      // earlier; a signature is the fallback for a label that has nothing else.
      if (!is_signature_kind(c->kind)) {
        pick = c;
        break;
      }
      if (!first_signature) first_signature = c;
    }
    if (!pick) pick = first_signature;
    if (!pick) continue;
    // A pick that does not fit or overlaps drops its whole label: no second candidate is tried.
    if (pick->token_count > remaining || overlaps_selected_span(spans, *pick)) continue;
    // first_paths holds the files of the selection as it was on entry and is not extended by
    // picks. Without admitted_paths a pick may come from any file.
    if (admitted_paths && !first_paths.count(std::string_view(pick->path())) &&
        !admitted_paths->count(std::string_view(pick->path())))
      continue;
    selection.push_back(*pick);
    selected.insert(pick->id);
    insert_fragment_span(spans, pick->id);
    remaining -= pick->token_count;
  }
  return ok_result();
}

}  // namespace quorvel
