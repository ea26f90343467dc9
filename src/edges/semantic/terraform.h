#pragma once
// Terraform and HCL edges: references (`var.x`, `local.x`, `data.t.n`,
// `module.m`, `type.name.attr`) link to the fragments that declare the
// variable, local, data source, module or resource (weight 0.6), and a module
// block's local `source = "./dir"` links to the fragments of the files under
// that directory (0.48). Related files: the Terraform files under the local
// module directories of the changed files, and those beside a changed file
// that use what it declares or declare what it uses.
//
// Module directories and file paths are compared in one canonical form:
// absolute, resolved through the file system from the repository root (never
// from the process's working directory), with the root itself resolved, so a
// repository reached through a symbolic link links as its real path does;
// paths the file system cannot resolve are normalised lexically.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "edges/base.h"

namespace quorvel {

// A module source that names more files than this links only its Terraform
// files, and nothing when those are still more: such a directory is a tree,
// not a module.
inline constexpr size_t kTerraformModuleFileCap = 64;

class TerraformEdgeBuilder final : public EdgeBuilder {
 public:
  EdgeMap build(std::span<const Fragment> fragments, RepoRoot root) const override;
  std::vector<std::string> related_files(std::span<const std::string> changed,
                                         std::span<const std::string> candidates, RepoRoot root,
                                         const FileTextIndex* texts) const override;
  std::optional<std::string_view> category() const override { return "semantic"; }
  std::string name() const override { return builder_name_from_type("TerraformEdgeBuilder"); }
};

std::unique_ptr<EdgeBuilder> make_terraform_edge_builder();

}  // namespace quorvel
