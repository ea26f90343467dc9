#pragma once
// What the JVM edges read from a Scala file: its import clauses, its package
// and the simple names of the supertypes in its extends clauses. They come
// from the syntax tree when the text parses without an error; otherwise the
// import lines are read line by line (the caller falls back to patterns for
// the package and the supertypes).
#include <tree_sitter/api.h>

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace quorvel {

// One import clause: `import a.b.{C, D => E, _}` has base "a.b", selectors
// C and D (renames give the imported name) and the wildcard flag.
struct ScalaImport {
  std::string base;
  std::vector<std::string> selectors;
  bool wildcard = false;

  bool operator==(const ScalaImport&) const = default;
};

struct ScalaFileFacts {
  std::vector<ScalaImport> imports;              // in document order
  std::optional<std::string> package;            // package clauses joined with "."
  std::unordered_set<std::string> supertypes;    // simple names from every extends clause

  bool operator==(const ScalaFileFacts&) const = default;
};

// The facts of a text read from its syntax tree; none without a scala
// grammar, when the parse fails or stops, or when the tree holds an error or
// a missing node. Memoised per thread by the text's content (two different
// texts never share an entry); the memo is emptied whole past 4096 entries.
std::optional<ScalaFileFacts> scala_file_facts(std::string_view text);

// The import clauses: those of the syntax tree when the text parses cleanly,
// else read from the import lines (continuation lines joined while braces
// stay open, at most 32 of them; "//" comments dropped).
std::vector<ScalaImport> scala_imports(std::string_view text);

// Adds the simple name of every type of every extends clause under `node`.
void collect_scala_supertypes(TSNode node, std::string_view text, std::unordered_set<std::string>& out);
// The simple name of a type node (the last segment of a qualified type, the
// head of a generic, compound or infix type); none for other kinds.
std::optional<std::string> scala_type_name(TSNode node, std::string_view text);
// The imported name of one selector: the text before "=>" and before " as "
// (not trimmed).
std::string_view scala_selector_name(std::string_view selector);

}  // namespace quorvel
