#pragma once
// Helpers of the edge and graph tests: fragments made from text, and a builder
// whose edges the test decides.
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "edges/base.h"
#include "graph/edge_stage.h"
#include "parsers/mod.h"
#include "types/fragment.h"

namespace quorvel::edges_test {

inline Fragment frag(std::string_view path, uint32_t start, uint32_t end, std::string content = "x",
                     FragmentKind kind = FragmentKind::Function) {
  return make_fragment(make_shared_str(path), start, end, std::move(content), kind);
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


}  // namespace quorvel::edges_test
