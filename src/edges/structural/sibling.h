#pragma once
// Sibling edges: a weak link between the files of one directory, through one
// representative fragment per file, at most GROUP_FANOUT_LIMIT files per
// directory.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "edges/base.h"
#include "types/fragment.h"

namespace quorvel {

// The most members of one group that a builder links pairwise.
inline constexpr uint32_t kGroupFanoutLimit = 20;
uint32_t group_fanout_limit();

class SiblingEdgeBuilder : public EdgeBuilder {
 public:
  EdgeMap build(std::span<const Fragment> fragments, RepoRoot root) const override;
  std::optional<std::string_view> category() const override { return "sibling"; }
  std::string name() const override;
  std::vector<std::string_view> emitted_kinds() const override { return {"sibling"}; }
};

std::unique_ptr<EdgeBuilder> make_sibling_edge_builder();

}  // namespace quorvel
