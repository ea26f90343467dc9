#pragma once
// Build-system edges: Makefiles and CMake files are linked to what they name
// (included files, added subdirectories, the source files of recipes and CMake
// commands), and a changed build file brings the candidates it names along.
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "edges/base.h"
#include "types/fragment.h"

namespace quorvel {

class BuildSystemEdgeBuilder : public EdgeBuilder {
 public:
  EdgeMap build(std::span<const Fragment> fragments, RepoRoot root) const override;
  std::vector<std::string> related_files(std::span<const std::string> changed,
                                         std::span<const std::string> candidates, RepoRoot root,
                                         const FileTextIndex* texts) const override;
  std::string name() const override;
};

std::unique_ptr<EdgeBuilder> make_build_system_edge_builder();

}  // namespace quorvel
