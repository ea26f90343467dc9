#pragma once
// The Haskell builder: imported modules (linked to the fragments that declare
// them and offered as file references), instances (to their class and type),
// capitalised names (to the data, newtype, type and class declarations that
// define them) and lower-case names (to their top-level type signatures);
// names compare exactly. Related files are the modules the changed files
// import or declare.
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "edges/base.h"

namespace quorvel {

class HaskellEdgeBuilder final : public EdgeBuilder {
 public:
  EdgeMap build(std::span<const Fragment> fragments, RepoRoot root) const override;
  std::vector<std::string> related_files(std::span<const std::string> changed,
                                         std::span<const std::string> candidates, RepoRoot root,
                                         const FileTextIndex* texts) const override;
  std::string name() const override { return builder_name_from_type("HaskellEdgeBuilder"); }
  std::vector<std::string_view> emitted_kinds() const override {
    return {"haskell_import", "haskell_type", "haskell_fn", "haskell_instance"};
  }
};

std::unique_ptr<EdgeBuilder> make_haskell_edge_builder();

}  // namespace quorvel
