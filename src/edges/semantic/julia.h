#pragma once
// The Julia builder: files included with include(...), modules named by using
// and import, capitalised words and identifiers that other Julia fragments
// define; related files are the included files and named modules.
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "edges/base.h"
#include "edges/semantic/capture_sets.h"

namespace quorvel {

class JuliaEdgeBuilder final : public EdgeBuilder {
 public:
  EdgeMap build(std::span<const Fragment> fragments, RepoRoot root) const override;
  std::vector<std::string> related_files(std::span<const std::string> changed,
                                         std::span<const std::string> candidates, RepoRoot root,
                                         const FileTextIndex* texts) const override;
  std::string name() const override { return builder_name_from_type("JuliaEdgeBuilder"); }
  std::vector<std::string_view> emitted_kinds() const override {
    return {"julia_using", "julia_include", "julia_type", "julia_fn"};
  }
};

std::unique_ptr<EdgeBuilder> make_julia_edge_builder();

}  // namespace quorvel
