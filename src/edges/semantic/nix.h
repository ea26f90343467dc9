#pragma once
// The Nix builder: files and directories that a Nix expression imports,
// passes to callPackage or writes as a ./ path, resolved relative to the
// expression's directory, then to the root, a directory standing for its
// default.nix; related files are the same files among the candidates.
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "edges/base.h"
#include "edges/semantic/capture_sets.h"

namespace quorvel {

class NixEdgeBuilder final : public EdgeBuilder {
 public:
  EdgeMap build(std::span<const Fragment> fragments, RepoRoot root) const override;
  std::vector<std::string> related_files(std::span<const std::string> changed,
                                         std::span<const std::string> candidates, RepoRoot root,
                                         const FileTextIndex* texts) const override;
  std::string name() const override { return builder_name_from_type("NixEdgeBuilder"); }
  std::vector<std::string_view> emitted_kinds() const override { return {"nix_import"}; }
};

std::unique_ptr<EdgeBuilder> make_nix_edge_builder();

}  // namespace quorvel
