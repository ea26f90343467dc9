#pragma once
// Co-change edges: files that the repository's recent history shows changing
// together (at least twice in the last 500 commits, commits of more than 30
// files ignored) are linked through their representative fragments, with a
// weight that grows with the logarithm of the count.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "edges/base.h"
#include "types/fragment.h"

namespace quorvel {

struct CochangeSettings {
  uint32_t min_count = 2;
  uint32_t max_files_per_commit = 30;
  uint32_t max_commits = 500;
  double weight_scale = 0.1;
};

class CochangeEdgeBuilder : public EdgeBuilder {
 public:
  // Without a root, or when the history cannot be read, the map is empty; a
  // failed read is recorded on the thread's current run, so that the run's
  // coverage does not claim completeness.
  EdgeMap build(std::span<const Fragment> fragments, RepoRoot root) const override;
  std::string name() const override;
  std::vector<std::string_view> emitted_kinds() const override { return {"cochange"}; }
};

std::unique_ptr<EdgeBuilder> make_cochange_edge_builder();

}  // namespace quorvel
