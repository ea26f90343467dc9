#pragma once
// The LaTeX builder: documents input, included, subfiled or subimported,
// packages used and bibliographies named, linked to the repository files
// those references name (no extension is added); related files are the files
// the references name, also without their extension.
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "edges/base.h"
#include "edges/semantic/capture_sets.h"

namespace quorvel {

class LatexEdgeBuilder final : public EdgeBuilder {
 public:
  EdgeMap build(std::span<const Fragment> fragments, RepoRoot root) const override;
  std::vector<std::string> related_files(std::span<const std::string> changed,
                                         std::span<const std::string> candidates, RepoRoot root,
                                         const FileTextIndex* texts) const override;
  std::string name() const override { return builder_name_from_type("LatexEdgeBuilder"); }
  std::vector<std::string_view> emitted_kinds() const override {
    return {"latex_input", "latex_package", "latex_bib"};
  }
};

std::unique_ptr<EdgeBuilder> make_latex_edge_builder();

}  // namespace quorvel
