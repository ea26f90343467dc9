#pragma once
// The test seams of edges/semantic/dotnet.h: functions that its source file
// defines for its own use, declared here for the tests and benchmarks that
// check them.
#include "edges/semantic/dotnet.h"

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

}  // namespace quorvel
