#pragma once
// CI/CD pipeline edges: pipeline files of eight CI systems are recognised by
// their paths, the commands they run are read with line patterns, and every
// fragment of a pipeline is linked to the scripts, tool arguments and included
// files those commands name, and to the nearest package.json when it uses a
// JavaScript package manager.
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "edges/base.h"
#include "types/fragment.h"

namespace quorvel {

// The scripts and tool arguments that shell commands name.
std::unordered_set<std::string> extract_command_references(std::string_view text);

class CICDEdgeBuilder : public EdgeBuilder {
 public:
  EdgeMap build(std::span<const Fragment> fragments, RepoRoot root) const override;
  std::vector<std::string> related_files(std::span<const std::string> changed,
                                         std::span<const std::string> candidates, RepoRoot root,
                                         const FileTextIndex* texts) const override;
  std::string name() const override;
};

std::unique_ptr<EdgeBuilder> make_cicd_edge_builder();

}  // namespace quorvel
