#pragma once
// The R builder: files loaded with source(...), and calls of functions that
// other R fragments define, weighted as S4 links when the calling fragment
// itself declares S4 classes or methods; related files are the sourced
// files.
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "edges/base.h"
#include "edges/semantic/capture_sets.h"

namespace quorvel {

class RLangEdgeBuilder final : public EdgeBuilder {
 public:
  EdgeMap build(std::span<const Fragment> fragments, RepoRoot root) const override;
  std::vector<std::string> related_files(std::span<const std::string> changed,
                                         std::span<const std::string> candidates, RepoRoot root,
                                         const FileTextIndex* texts) const override;
  std::string name() const override { return builder_name_from_type("RLangEdgeBuilder"); }
  std::vector<std::string_view> emitted_kinds() const override { return {"r_source", "r_fn", "r_s4"}; }
};

std::unique_ptr<EdgeBuilder> make_rlang_edge_builder();

}  // namespace quorvel
