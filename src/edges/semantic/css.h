#pragma once
// Stylesheet edges: a CSS, SCSS, Sass or Less fragment is linked to the
// stylesheets it imports with `@import`, `@use` or `@forward` (`css_import`).
// A target without an extension also names its Sass partial and the files of
// each stylesheet extension ("variables" -> "_variables.scss",
// "variables.scss" ...), as the stylesheet languages resolve it.
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "edges/base.h"

namespace quorvel {

class CssEdgeBuilder final : public EdgeBuilder {
 public:
  EdgeMap build(std::span<const Fragment> fragments, RepoRoot root) const override;
  // The candidates that the changed stylesheets import.
  std::vector<std::string> related_files(std::span<const std::string> changed,
                                         std::span<const std::string> candidates, RepoRoot root,
                                         const FileTextIndex* texts) const override;
  std::string name() const override { return builder_name_from_type("CssEdgeBuilder"); }
  std::vector<std::string_view> emitted_kinds() const override { return {"css_import"}; }
};

std::unique_ptr<EdgeBuilder> make_css_edge_builder();

}  // namespace quorvel
