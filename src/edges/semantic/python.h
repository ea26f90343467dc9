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

// Whether the lower-cased extension is in `python_extensions()`.
bool is_python_path(std::string_view path);

struct PythonImports {
  // (resolved module, imported names) of each from-import, in text order.
  std::vector<std::pair<std::string, std::vector<std::string>>> from_imports;
  // Every imported module with all its dotted prefixes.
  std::unordered_set<std::string> modules;
};

// The imports of one text of the file at `file_path`: every module of
// `import a, b.c as d`, and each from-import's module (relative ones resolved
// against the file) and names, also when the statement spans lines; comments
// name nothing.
PythonImports read_python_imports(std::string_view text, std::string_view file_path, RepoRoot root);
// A specifier with leading dots made absolute against the file's package
// ("." in app/views.py is "app"); none when it climbs above the repository
// top. Other specifiers are returned unchanged.
std::optional<std::string> resolve_relative_module(std::string_view specifier, std::string_view file_path,
                                                   RepoRoot root);
// Adds "a", "a.b" and "a.b.c" for "a.b.c".
void add_module_prefixes(std::unordered_set<std::string>& modules, std::string_view module);

// Names followed by "(" (keywords and common built-ins left out), and words
// starting with an ASCII capital.
std::unordered_set<std::string> python_call_names(std::string_view text);
std::unordered_set<std::string> python_capitalised_names(std::string_view text);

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
