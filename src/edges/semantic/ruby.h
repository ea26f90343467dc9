#pragma once
// The Ruby builder: require and require_relative paths resolved next to the
// requiring file and at the root (then by file name or path), mixins and
// constants linked to the Ruby fragments defining those names (any letter
// case). Its related files are the required files: precisely resolved first,
// then matched by name and path segments.
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "edges/base.h"

namespace quorvel {

class RubyEdgeBuilder final : public EdgeBuilder {
 public:
  EdgeMap build(std::span<const Fragment> fragments, RepoRoot root) const override;
  std::vector<std::string> related_files(std::span<const std::string> changed,
                                         std::span<const std::string> candidates, RepoRoot root,
                                         const FileTextIndex* texts) const override;
  std::string name() const override { return builder_name_from_type("RubyEdgeBuilder"); }
  std::vector<std::string_view> emitted_kinds() const override {
    return {"ruby_require", "ruby_include", "ruby_const"};
  }
};

std::unique_ptr<EdgeBuilder> make_ruby_edge_builder();

}  // namespace quorvel
