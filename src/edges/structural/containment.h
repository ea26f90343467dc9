#pragma once
// Containment edges: every fragment is linked to the innermost fragment of the
// same file whose lines enclose its own (a method to its class, a nested
// function to its outer function).
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "edges/base.h"
#include "types/fragment.h"

namespace quorvel {

class ContainmentEdgeBuilder : public EdgeBuilder {
 public:
  EdgeMap build(std::span<const Fragment> fragments, RepoRoot root) const override;
  std::string name() const override;
  std::vector<std::string_view> emitted_kinds() const override { return {"containment"}; }
};

std::unique_ptr<EdgeBuilder> make_containment_edge_builder();

}  // namespace quorvel
