#pragma once
// The JavaScript/TypeScript builder (also the script parts of Vue and Svelte
// files): call and capitalised-name edges to the fragments defining those
// names, import edges between every fragment of a file and every fragment of
// each file its relative imports resolve to; and the related files of changed
// JS-like files (importers found by mention or by named import of an export,
// imports resolved exactly), two steps out.
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "edges/base.h"

namespace quorvel {

class JavaScriptEdgeBuilder final : public EdgeBuilder {
 public:
  EdgeMap build(std::span<const Fragment> fragments, RepoRoot root) const override;
  std::vector<std::string> related_files(std::span<const std::string> changed,
                                         std::span<const std::string> candidates, RepoRoot root,
                                         const FileTextIndex* texts) const override;
  std::string name() const override { return builder_name_from_type("JavaScriptEdgeBuilder"); }
};

std::unique_ptr<EdgeBuilder> make_javascript_edge_builder();

}  // namespace quorvel
