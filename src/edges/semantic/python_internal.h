#pragma once
// The test seams of edges/semantic/python.h: functions that its source file
// defines for its own use, declared here for the tests and benchmarks that
// check them.
#include "edges/semantic/python.h"

namespace quorvel {

// Whether the lower-cased extension is in `python_extensions()`.
bool is_python_path(std::string_view path);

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

// The names that `def`, `class` and `async def` lines define.
std::unordered_set<std::string> python_definition_names(std::string_view text);
// Names followed by "(" (keywords and common built-ins left out), and words
// starting with an ASCII capital.
std::unordered_set<std::string> python_call_names(std::string_view text);
std::unordered_set<std::string> python_capitalised_names(std::string_view text);

}  // namespace quorvel
