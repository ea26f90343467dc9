#pragma once
// Python import statements read from text alone (no syntax tree, no file
// reads): `import a.b`, `import a.b as c`, `from m import x, y as z`,
// `from . import x`, `from m import *`, with parenthesised name lists and
// backslash continuations spanning lines. Indentation does not matter.
#include <string>
#include <string_view>
#include <vector>

#include "bindings/import_bindings.h"

namespace quorvel {

// Never fails: a text without import statements gives empty bindings.
ImportBindings parse_python_imports(std::string_view text);

// The import statements of a text, each as one logical line: trimmed, its
// physical lines (continued by open parentheses or a final backslash) joined
// with a space, parentheses kept.
std::vector<std::string> python_import_statements(std::string_view text);

}  // namespace quorvel
