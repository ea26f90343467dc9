#pragma once
// The language-independent fallback builder: links fragments of different
// files that share a rare identifier (one found in 2 to 5 fragments). The edge
// stage keeps its edges only where no other semantic builder linked the files.
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>

#include "edges/base.h"
#include "types/fragment.h"

namespace quorvel {

class TagsEdgeBuilder final : public EdgeBuilder {
 public:
  EdgeMap build(std::span<const Fragment> fragments, RepoRoot root) const override;
  std::string name() const override;
  bool is_fallback() const override { return true; }
};

std::unique_ptr<EdgeBuilder> make_tags_edge_builder();

}  // namespace quorvel
