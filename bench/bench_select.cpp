// Times fragment selection on a synthetic scored state of 100,000 fragments
// under budgets of 8k, 48k and 200k tokens, on one thread.
//
//   quorvel_bench_select [fragments] [repeats]
//
// Build with -DQUORVEL_BUILD_BENCH=ON and `--target quorvel_bench_select`;
// QUORVEL_TRACE_BUILDERS=1 adds the time of each pass.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "graph/fragment_graph.h"
#include "graph/fragment_graph_internal.h"
#include "scoring/scored_state.h"
#include "select/select_fragments.h"
#include "types/identifiers.h"

namespace {

using namespace quorvel;

// A repository-like state: files of 20 fragments in nested directories, a
// tenth of them signatures, scores for most non-core fragments, a few hundred
// needs, excerpts for the large core fragments, a file admission and a graph
// with a few semantic and structural edges per node.
ScoredState synthetic_state(size_t count, uint32_t seed) {
  // All draws share this one generator, so a given seed and count rebuild the same state on the
  // same standard library. Adding, dropping or reordering a draw changes every value drawn after
  // it, and timings taken before and after no longer compare.
  std::mt19937 rng(seed);
  auto uniform = [&](uint32_t lo, uint32_t hi) { return std::uniform_int_distribution<uint32_t>(lo, hi)(rng); };
  const uint32_t vocabulary = 20000;
  auto word = [&](uint32_t i) { return "name" + std::to_string(i); };

  ScoredState s;
  s.root = "/repo";
  const size_t per_file = 20;
  // Rounded up so a partly filled last file still gets a path: 24,010 fragments need 1,201 files,
  // the last holding 10.
  const size_t files = (count + per_file - 1) / per_file;
  std::vector<SharedText> paths;
  for (size_t i = 0; i < files; ++i)
    paths.push_back(make_shared_text("/repo/pkg" + std::to_string(i % 40) + "/mod" + std::to_string(i % 7) + "/file" +
                                     std::to_string(i) + ".py"));

  s.fragments.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const SharedText& path = paths[i / per_file];
    // Starts are 30 lines apart (1, 31, ... 571) and a body ends at most 28 lines after its start,
    // so fragments of one file never overlap and their ids stay distinct.
    const uint32_t start = static_cast<uint32_t>((i % per_file) * 30 + 1);
    Fragment f;
    const bool signature = uniform(0, 9) == 0;
    f.kind = signature ? FragmentKind::FunctionSignature : FragmentKind::Function;
    f.id = FragmentId(path, start, start + (signature ? 0 : uniform(3, 28)));
    // Labels wrap at 30,000, so in the default 100,000 fragments each label is shared by three or
    // four of them.
    f.label = "fn_" + std::to_string(i % 30000);
    f.token_count = signature ? uniform(45, 80) : uniform(60, 900);
    f.content = make_shared_text("def " + *f.label + "():\n    pass\n");
    IdentifierSet ids;
    for (int k = 0; k < 8; ++k) ids.insert(word(uniform(0, vocabulary - 1)));
    ids.insert(*f.label);
    f.identifiers = std::make_shared<const IdentifierList>(ids);
    s.fragments.push_back(std::move(f));
  }

  // 60 core fragments in 12 files.
  for (size_t file = 0; file < 12; ++file)
    for (size_t k = 0; k < 5; ++k) {
      // Takes every 97th file and its fragments 0, 3, 6, 9 and 12; the highest index is 11 * 1940
      // + 12 = 21,352.
      const Fragment& f = s.fragments[file * 97 * per_file + k * 3];
      s.core_set.insert(f.id);
      s.changed_line_mass[f.id] = uniform(1, 40);
      const uint32_t span = f.end_line() - f.start_line() + 1;
      // Signatures span one line and never get an excerpt. At the smallest span, 12, the excerpt
      // runs from start + 2 to start + 6, inside the fragment. A third of the tokens plus 40 is
      // never more than the whole, since bodies have at least 60 tokens.
      if (span >= 12) {
        Fragment e = f;
        e.kind = FragmentKind::Excerpt;
        e.id = FragmentId(f.id.path, f.start_line() + 2, f.start_line() + 2 + span / 3);
        e.token_count = f.token_count / 3 + 40;
        s.excerpts.emplace(f.id, std::move(e));
      }
    }

  for (const Fragment& f : s.fragments) {
    // The product of two uniform draws leans towards zero, with a mean of 0.25, so high scores are
    // rare. Core fragments get no score here, yet they are still listed as candidates below.
    if (!s.core_set.count(f.id) && uniform(0, 9) < 8)
      s.scored.scores[f.id] = std::uniform_real_distribution<double>(0.0, 1.0)(rng) *
                              std::uniform_real_distribution<double>(0.0, 1.0)(rng);
    s.scored.candidates.push_back(f);
  }

  const char* roles[] = {"definition", "impact", "invariant", "background", "test"};
  for (int i = 0; i < 300; ++i) {
    // About a quarter of the needs ask for a fragment label, the rest for a vocabulary word. Below
    // 30,000 fragments some of those labels belong to no fragment.
    Need n{roles[uniform(0, 4)], uniform(0, 3) == 0 ? "fn_" + std::to_string(uniform(0, 29999)) : word(uniform(0, vocabulary - 1)),
           nullptr, std::uniform_real_distribution<double>(0.2, 2.0)(rng)};
    if (uniform(0, 3) == 0) n.path = paths[uniform(0, static_cast<uint32_t>(files - 1))];
    s.needs.push_back(std::move(n));
  }

  FileAdmission admission;
  for (size_t i = 0; i < files; ++i)
    if (uniform(0, 1)) admission.admitted_paths.insert(*paths[i]);
  admission.secondary_admitted_paths = admission.admitted_paths;
  s.scored.file_admission = std::move(admission);

  auto table = std::make_shared<NodeTable>();
  for (const Fragment& f : s.fragments) {
    // A node's number is its fragment's position, which the edge loop relies on when it draws u
    // and v below count. The size is read before the push, so it is the new node's index.
    table->index.emplace(f.id, static_cast<uint32_t>(table->nodes.size()));
    table->nodes.push_back(f.id);
  }
  std::vector<CsrEntry> entries;
  for (uint32_t u = 0; u < count; ++u)
    for (int k = 0; k < 4; ++k) {
      const uint32_t v = uniform(0, static_cast<uint32_t>(count - 1));
      // Self-loops are dropped here and repeated pairs below, so a node has at most four outgoing
      // edges.
      if (v != u) entries.push_back({u, v, 1.0});
    }
  std::sort(entries.begin(), entries.end(),
            [](const CsrEntry& a, const CsrEntry& b) { return std::pair(a.row, a.column) < std::pair(b.row, b.column); });
  // unique only removes neighbours, hence the sort by row and column first. All weights are 1.0,
  // so it does not matter which duplicate survives.
  entries.erase(std::unique(entries.begin(), entries.end(),
                            [](const CsrEntry& a, const CsrEntry& b) { return a.row == b.row && a.column == b.column; }),
                entries.end());
  FragmentGraph& g = s.scored.graph;
  g.node_table = table;
  // One key per surviving edge, in the same order as the sorted entries.
  for (const CsrEntry& e : entries)
    g.edge_keys.push_back({e.row, e.column, uniform(0, 1) ? EdgeCategory::Semantic : EdgeCategory::Structural});
  g.adjacency = CsrPair{csr_from_entries(entries, table), CsrAdjacency{}};
  g.ready = true;
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number parses as 0 and is turned away by the size check below.
  const size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
  const int repeats = argc > 2 ? std::atoi(argv[2]) : 7;
  // The core fragments lie in 12 files spread over the first 23,280.
  if (count < 24000) {
    std::fprintf(stderr, "at least 24000 fragments, please\n");
    return 2;
  }
  const ScoredState state = synthetic_state(count, 42);
  ChangedFileTiers tiers;
  // Core fragments of the same file write the same key, so the 60 fragments leave 12 entries, all
  // in tier 0.
  for (const FragmentId& id : state.core_set) tiers[std::string(id.path_str())] = 0;

  std::printf("fragments %zu, needs %zu, core %zu, repeats %d\n", state.fragments.size(), state.needs.size(),
              state.core_set.size(), repeats);
  for (uint32_t budget : {8000u, 48000u, 200000u}) {
    std::vector<double> ms;
    size_t selected = 0;
    uint64_t tokens = 0;
    for (int r = 0; r < repeats; ++r) {
      const auto t0 = std::chrono::steady_clock::now();
      const auto result = select_fragments(state, budget, std::nullopt, tiers);
      // The clock stops before the result is checked, counted or destroyed, so only the selection
      // call is timed.
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      if (!result.ok()) {
        std::fprintf(stderr, "selection failed: %s\n", result.error().message().c_str());
        return 1;
      }
      // Overwritten on each repeat: the printed counts are those of the last run, while the times
      // cover all runs.
      selected = result->fragments.size();
      tokens = 0;
      for (const Fragment& f : result->fragments) tokens += f.token_count;
    }
    std::sort(ms.begin(), ms.end());
    // With 7 repeats the median is the fourth fastest; an even number takes the upper of the two
    // middle values.
    std::printf("budget %6u: median %8.2f ms, min %8.2f ms, max %8.2f ms; %zu fragments, %llu tokens\n", budget,
                ms[ms.size() / 2], ms.front(), ms.back(), selected, static_cast<unsigned long long>(tokens));
  }
  return 0;
}
