#pragma once
// The C, C++ and Objective-C builder: includes and imports linked to the
// files of that name, calls and capitalised type names linked to their
// definitions, the first base of a class linked to its definition, and each
// header paired with the sources of the same stem in its directory. Its
// related files are what the changed files include and what includes them,
// two steps out.
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "edges/base.h"

namespace quorvel {

class CFamilyEdgeBuilder final : public EdgeBuilder {
 public:
  EdgeMap build(std::span<const Fragment> fragments, RepoRoot root) const override;
  std::vector<std::string> related_files(std::span<const std::string> changed,
                                         std::span<const std::string> candidates, RepoRoot root,
                                         const FileTextIndex* texts) const override;
  std::string name() const override { return builder_name_from_type("CFamilyEdgeBuilder"); }
  std::vector<std::string_view> emitted_kinds() const override {
    return {"c_include", "c_call", "c_type", "c_inheritance"};
  }
};

std::unique_ptr<EdgeBuilder> make_cfamily_edge_builder();

}  // namespace quorvel
