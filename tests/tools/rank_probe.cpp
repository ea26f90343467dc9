// A test-only probe of the ranking kernels for the Python oracle tests: reads
// one JSON request on standard input, runs the kernel it names on the inputs
// it gives, and writes the result as JSON on standard output.
//
//   {"op": "ppr_push", "nodes": n, "edges": [[s, t, w], ...], "seeds": [i, ...],
//    "mass": {"i": m, ...} | null, "alpha": a, "epsilon": e, "reverse": bool}
//     -> {"estimate": [...], "pushes": k, "truncated": bool}
//   {"op": "bm25_scorer", "fragments": [{"path": p, "content": c, "core": bool}, ...]}
//     -> {"scores": {"p": s, ...}, "candidates": [p, ...]}
//   {"op": "bm25_kernel", "docs": [{"terms": {t: c}, "length": l}, ...], "query": [t, ...],
//    "idf": {t: x}, "avgdl": x, "candidates": [i, ...]}
//     -> {"scores": [[i, s], ...]}
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "graph/fragment_graph.h"
#include "graph/fragment_graph_internal.h"
#include "parsers/fragment_make.h"
#include "ppr/push.h"
#include "scoring/scorer.h"
#include "token_corpus/bm25.h"

namespace {

using nlohmann::json;
using namespace quorvel;

// Node i is the fragment "n<i, zero-padded>", so that sorted ids keep i.
FragmentId node_id(size_t i) {
  const std::string digits = std::to_string(i);
  std::string name = "n";
  name.append(8 - digits.size(), '0').append(digits);
  return FragmentId::make(name, 1, 1);
}

json ppr_push_op(const json& in) {
  const size_t n = in.at("nodes").get<size_t>();
  auto table = std::make_shared<NodeTable>();
  for (size_t i = 0; i < n; ++i) {
    table->nodes.push_back(node_id(i));
    table->index.emplace(table->nodes.back(), static_cast<uint32_t>(i));
  }
  const bool reverse = in.value("reverse", false);
  std::vector<CsrEntry> entries;
  for (const json& e : in.at("edges")) {
    uint32_t s = e.at(0).get<uint32_t>(), t = e.at(1).get<uint32_t>();
    if (reverse) std::swap(s, t);
    entries.push_back({s, t, e.at(2).get<double>()});
  }
  const CsrAdjacency adjacency = csr_from_entries(std::move(entries), table);
  CoreSet core;
  for (const json& s : in.at("seeds")) core.insert(node_id(s.get<size_t>()));
  FlatFragmentIdMap<double> mass;
  const bool has_mass = !in.at("mass").is_null();
  if (has_mass)
    for (const auto& [k, v] : in.at("mass").items()) mass.emplace(node_id(std::stoul(k)), v.get<double>());
  const PushResult r = ppr_push(adjacency, core, has_mass ? &mass : nullptr, in.at("alpha").get<double>(),
                                in.at("epsilon").get<double>());
  return {{"estimate", r.estimate}, {"pushes", r.pushes}, {"truncated", r.truncated}};
}

json bm25_scorer_op(const json& in) {
  std::vector<Fragment> fragments;
  CoreSet core;
  for (const json& f : in.at("fragments")) {
    fragments.push_back(make_fragment(make_shared_text(f.at("path").get<std::string>()), 1, 1,
                                      f.at("content").get<std::string>(), FragmentKind::Function, std::nullopt));
    if (f.value("core", false)) core.insert(fragments.back().id);
  }
  const ScorerOutcome out = Bm25Scorer().score(fragments, core, {}, std::nullopt, {}, nullptr);
  json scores = json::object();
  for (const auto& [id, s] : out.scores) scores[id.path_str()] = s;
  json candidates = json::array();
  for (const Fragment& f : out.candidates) candidates.push_back(f.path());
  return {{"scores", scores}, {"candidates", candidates}};
}

json bm25_kernel_op(const json& in) {
  std::vector<CorpusDoc> docs;
  for (const json& d : in.at("docs")) {
    CorpusDoc doc;
    for (const auto& [t, c] : d.at("terms").items()) doc.terms.add(t, c.get<uint32_t>());
    doc.terms.finish();
    doc.length = d.at("length").get<uint32_t>();
    docs.push_back(std::move(doc));
  }
  std::unordered_set<std::string> query;
  for (const json& t : in.at("query")) query.insert(t.get<std::string>());
  std::unordered_map<std::string, double> idf;
  for (const auto& [t, x] : in.at("idf").items()) idf.emplace(t, x.get<double>());
  std::vector<uint64_t> candidates = in.at("candidates").get<std::vector<uint64_t>>();
  json scores = json::array();
  for (const auto& [i, s] : score_bm25_candidates(docs, query, idf, in.at("avgdl").get<double>(), candidates))
    scores.push_back({i, s});
  return {{"scores", scores}};
}

}  // namespace

int main() {
  try {
    const json in = json::parse(std::string(std::istreambuf_iterator<char>(std::cin), {}));
    const std::string op = in.at("op").get<std::string>();
    json out;
    if (op == "ppr_push")
      out = ppr_push_op(in);
    else if (op == "bm25_scorer")
      out = bm25_scorer_op(in);
    else if (op == "bm25_kernel")
      out = bm25_kernel_op(in);
    else
      throw std::runtime_error("unknown op " + op);
    // Full precision: the oracle compares to the last bits where it can.
    std::cout << out.dump() << std::endl;
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "rank_probe: " << e.what() << std::endl;
    return 2;
  }
}
