#pragma once
// The Dart builder: import, export and part directives linked to the files
// they name, and capitalised names, calls and identifiers linked to the Dart
// fragments defining them (exact letter case). Its related files are the
// candidates named by the changed files' directives.
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "edges/base.h"

namespace quorvel {

bool is_dart_path(std::string_view path);

// The 62 keywords and core-library names that calls and type names pass
// over.
const std::unordered_set<std::string_view>& dart_keywords();

// The quoted URIs of the import, export, part and part-of directives that
// start a line, as written.
std::unordered_set<std::string> dart_directive_uris(std::string_view text);
// The class, mixin and extension names and the callable names (keywords
// left out) that a text defines at the start of a line.
std::unordered_set<std::string> dart_definitions(std::string_view text);

class DartEdgeBuilder final : public EdgeBuilder {
 public:
  EdgeMap build(std::span<const Fragment> fragments, RepoRoot root) const override;
  std::vector<std::string> related_files(std::span<const std::string> changed,
                                         std::span<const std::string> candidates, RepoRoot root,
                                         const FileTextIndex* texts) const override;
  std::string name() const override { return builder_name_from_type("DartEdgeBuilder"); }
  std::vector<std::string_view> emitted_kinds() const override {
    return {"dart_import", "dart_type", "dart_fn", "dart_inheritance"};
  }
};

std::unique_ptr<EdgeBuilder> make_dart_edge_builder();

}  // namespace quorvel
