#pragma once
// The C# and F# builder (with the Visual Basic, project and solution files
// beside them): using and open directives, base lists, capitalised type
// names, attributes, member accesses between related files, shared
// namespaces and the parts of partial types. Its related files are the
// candidates named by the changed files' imports, namespaces and base types.
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "edges/base.h"

namespace quorvel {

// ".cs", ".fs", ".fsi", ".fsx", ".vb", ".csproj", ".fsproj", ".sln".
bool is_dotnet_path(std::string_view path);
// The 68 words that type references and attributes pass over.
const std::unordered_set<std::string_view>& dotnet_builtin_words();

// The names a C# file imports with using (global, static and alias forms),
// or an F# file opens; nothing for other files.
std::unordered_set<std::string> extract_dotnet_imports(std::string_view text, std::string_view path);
std::unordered_set<std::string> extract_dotnet_namespaces(std::string_view text);
// The type names a text declares, and those it declares partial.
std::unordered_set<std::string> extract_dotnet_type_declarations(std::string_view text);
std::unordered_set<std::string> extract_dotnet_partial_types(std::string_view text);
// The capitalised names of the base lists after "class X :" and the like,
// each cut before its "<".
std::unordered_set<std::string> extract_dotnet_base_types(std::string_view text);

class DotNetEdgeBuilder final : public EdgeBuilder {
 public:
  EdgeMap build(std::span<const Fragment> fragments, RepoRoot root) const override;
  std::vector<std::string> related_files(std::span<const std::string> changed,
                                         std::span<const std::string> candidates, RepoRoot root,
                                         const FileTextIndex* texts) const override;
  std::string name() const override { return builder_name_from_type("DotNetEdgeBuilder"); }
  std::vector<std::string_view> emitted_kinds() const override {
    return {"dotnet_using",          "dotnet_inheritance", "dotnet_type",   "dotnet_member",
            "dotnet_same_namespace", "dotnet_attribute",   "dotnet_partial"};
  }
};

std::unique_ptr<EdgeBuilder> make_dotnet_edge_builder();

}  // namespace quorvel
