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

bool is_php_path(std::string_view path);

// Class, interface, trait and enum names (after any of abstract, final and
// readonly) and function names (after any visibility, static, abstract or
// final words) that a text declares at the start of a line.
std::unordered_set<std::string> php_declared_names(std::string_view text);
// The last segment of every name imported by a use statement ("" for a
// grouped use ending in a backslash).
std::unordered_set<std::string> php_use_names(std::string_view text);
// The quoted paths of require, require_once, include and include_once.
std::unordered_set<std::string> php_require_paths(std::string_view text);
// The names of every extends and implements list, without namespaces.
std::unordered_set<std::string> php_inheritance_names(std::string_view text);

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
