#pragma once
// The Python builder: symbol edges from the names a fragment calls, refers to
// or capitalises to the fragments defining them (near when the user's file
// imports the definer's module, far otherwise), alias edges through
// `from m import a as b`, and import edges to imported modules and names;
// and the related files of changed Python files through imports, two steps
// out in either direction. Everything is read from text (no Python parser).
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "edges/base.h"

namespace quorvel {

struct PythonImports {
  // (resolved module, imported names) of each from-import, in text order.
  std::vector<std::pair<std::string, std::vector<std::string>>> from_imports;
  // Every imported module with all its dotted prefixes.
  std::unordered_set<std::string> modules;
};

// Adds "a", "a.b" and "a.b.c" for "a.b.c".
void add_module_prefixes(std::unordered_set<std::string>& modules, std::string_view module);

class PythonEdgeBuilder final : public EdgeBuilder {
 public:
  EdgeMap build(std::span<const Fragment> fragments, RepoRoot root) const override;
  std::vector<std::string> related_files(std::span<const std::string> changed,
                                         std::span<const std::string> candidates, RepoRoot root,
                                         const FileTextIndex* texts) const override;
  std::string name() const override { return builder_name_from_type("PythonEdgeBuilder"); }
};

std::unique_ptr<EdgeBuilder> make_python_edge_builder();

}  // namespace quorvel
