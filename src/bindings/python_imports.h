#pragma once
// Python import statements read from text alone (no syntax tree, no file
// reads): `import a.b`, `import a.b as c`, `from m import x, y as z`,
// `from . import x`, `from m import *`, with parenthesised name lists and
// backslash continuations spanning lines, `#` comments, tabs, and several
// statements joined by ";". Indentation does not matter.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bindings/import_bindings.h"

namespace quorvel {

// One import statement taken apart: the module text of a from-import as
// written (leading dots kept; absent for a plain import) and the
// comma-separated pieces after the `import` keyword, each as its words
// ("b as c" is {"b", "as", "c"}; an empty piece has no words).
struct PythonImportStatement {
  std::optional<std::string> from_module;
  std::vector<std::vector<std::string>> pieces;

  bool operator==(const PythonImportStatement&) const = default;
};

// The import statements of a text, in text order. A statement starts a line
// (after indentation) or follows a ";" of such a statement; open parentheses
// and a final backslash continue it on the next lines; a "#" comment ends a
// line. Lines that only look like statements ("import" alone, a from line
// without import) give nothing.
std::vector<PythonImportStatement> python_import_statements(std::string_view text);

// The names the statements bind, the last binding of a name winning. Pieces
// of another shape than `a` or `a as b` bind nothing.
ImportBindings python_import_bindings(std::span<const PythonImportStatement> statements);

// `python_import_bindings` of the text's statements. Never fails: a text
// without import statements gives empty bindings.
ImportBindings parse_python_imports(std::string_view text);

}  // namespace quorvel
