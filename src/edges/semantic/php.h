#pragma once
// The PHP builder: require and include paths, use imports, extends and
// implements lists and capitalised names, read with patterns and linked to
// the files named and the fragments defining the names (in any letter case).
// Its related files are the candidates named by the changed files' require
// paths and use names.
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "edges/base.h"

namespace quorvel {

class PhpEdgeBuilder final : public EdgeBuilder {
 public:
  EdgeMap build(std::span<const Fragment> fragments, RepoRoot root) const override;
  std::vector<std::string> related_files(std::span<const std::string> changed,
                                         std::span<const std::string> candidates, RepoRoot root,
                                         const FileTextIndex* texts) const override;
  std::string name() const override { return builder_name_from_type("PhpEdgeBuilder"); }
  std::vector<std::string_view> emitted_kinds() const override {
    return {"php_use", "php_require", "php_inheritance", "php_type"};
  }
};

std::unique_ptr<EdgeBuilder> make_php_edge_builder();

}  // namespace quorvel
