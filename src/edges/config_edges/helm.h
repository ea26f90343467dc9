#pragma once
// Helm chart edges: template fragments are linked to the values-file
// fragments that define the values they read, to the template fragments that
// define the named templates they include, and to the Chart.yaml of their
// chart. Values keys are read line by line with their indentation and
// template actions with regular expressions; no YAML or template parser.
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "edges/base.h"
#include "types/fragment.h"

namespace quorvel {

class HelmEdgeBuilder : public EdgeBuilder {
 public:
  EdgeMap build(std::span<const Fragment> fragments, RepoRoot root) const override;
  std::vector<std::string> related_files(std::span<const std::string> changed,
                                         std::span<const std::string> candidates, RepoRoot root,
                                         const FileTextIndex* texts) const override;
  std::string name() const override;
};

std::unique_ptr<EdgeBuilder> make_helm_edge_builder();

}  // namespace quorvel
