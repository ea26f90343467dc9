#pragma once
// Helpers of the edge and graph tests: fragments made from text, a builder
// whose edges the test decides, and edge maps compared as labelled lists.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "edges/base.h"
#include "graph/edge_stage.h"
#include "parsers/fragment_make.h"
#include "types/fragment.h"

namespace quorvel::edges_test {

inline Fragment frag(std::string_view path, uint32_t start, uint32_t end, std::string content = "x",
                     FragmentKind kind = FragmentKind::Function) {
  return make_fragment(make_shared_text(path), start, end, std::move(content), kind);
}

inline FragmentId fid(std::string_view path, uint32_t start, uint32_t end) {
  return FragmentId::make(path, start, end);
}

// A builder whose `build` is a test function.
class FakeBuilder final : public EdgeBuilder {
 public:
  using BuildFn = std::function<EdgeMap(std::span<const Fragment>)>;
  FakeBuilder(std::string name, std::optional<std::string> category, bool fallback, BuildFn fn)
      : name_(std::move(name)), category_(std::move(category)), fallback_(fallback), fn_(std::move(fn)) {}

  EdgeMap build(std::span<const Fragment> fragments, RepoRoot) const override { return fn_(fragments); }
  std::optional<std::string_view> category() const override {
    if (!category_) return std::nullopt;
    return std::string_view(*category_);
  }
  std::string name() const override { return name_; }
  bool is_fallback() const override { return fallback_; }

 private:
  std::string name_;
  std::optional<std::string> category_;
  bool fallback_;
  BuildFn fn_;
};

// A builder of `group` that emits the given edges (source, target, weight),
// forward only.
struct FixedEdge {
  FragmentId source;
  FragmentId target;
  double weight;
};
inline BuilderPair fixed_builder(std::string_view group, std::vector<FixedEdge> edges, bool fallback = false,
                                 std::optional<std::string> category = std::nullopt) {
  auto fn = [edges](std::span<const Fragment>) {
    EdgeMap map;
    for (const FixedEdge& e : edges) add_edge_keep_max(map, e.source, e.target, e.weight);
    return map;
  };
  return {group, std::make_unique<FakeBuilder>("fixed", std::move(category), fallback, fn)};
}

// "path:start-end".
inline std::string label(const FragmentId& id) {
  return std::string(id.path_str()) + ":" + std::to_string(id.start_line) + "-" + std::to_string(id.end_line);
}

// Edges as (source label, target label) -> weight.
using EdgeList = std::map<std::pair<std::string, std::string>, double>;

inline EdgeList dump(const EdgeMap& edges) {
  EdgeList out;
  for (const auto& [pair, w] : edges) out[{label(pair.source), label(pair.target)}] = w;
  return out;
}

// The same edges as `expected`, each with its weight; `what` names the case.
inline void expect_edges(const EdgeMap& edges, const EdgeList& expected, const std::string& what) {
  const EdgeList got = dump(edges);
  std::vector<std::pair<std::string, std::string>> got_keys, want_keys;
  for (const auto& [k, w] : got) got_keys.push_back(k);
  for (const auto& [k, w] : expected) want_keys.push_back(k);
  EXPECT_EQ(got_keys, want_keys) << what;
  for (const auto& [k, w] : expected) {
    auto it = got.find(k);
    if (it != got.end()) { EXPECT_DOUBLE_EQ(it->second, w) << what << ": " << k.first << " -> " << k.second; }
  }
}

}  // namespace quorvel::edges_test
