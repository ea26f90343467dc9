#pragma once
// Definitions that the change removes from files it keeps, and the code that
// still names them: the outlines of each modified code file before and after
// the change are compared, one whole-word `git grep` finds every line naming
// a removed name, and the matches that cannot refer to the removed definition
// are dropped. Kotlin files are compared through their declaration facts and
// their uses graded by the Kotlin binder.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "impact/index.h"
#include "impact/report.h"

namespace quorvel {

struct RemovedDefinition {
  std::string name;
  std::string path;   // repository-relative path of the modified file (its new path)
  std::string lines;  // "start-end" in the base revision
  bool is_public = false;
  std::optional<std::string> owner;
};

// One removed definition with the callers still naming it.
struct RemovedEntry {
  ChangedDefinition definition;
  std::optional<ContractChange> contract;
};

// Go: an exported (capitalised) name; otherwise a line beginning with "pub ",
// "export ", "public ", "module.exports" or "exports.".
bool looks_public(std::string_view path, std::string_view name, std::string_view first_line);

// The removed definitions with the places that still name them (evidence
// "name"); `search_revision` none searches the working tree.
std::vector<RemovedEntry> find_name_references(ImpactIndex& index, std::string_view base,
                                               std::optional<std::string_view> search_revision);

// Kotlin declarations that the change removes (by name, kind, enclosing
// declarations and receiver), with their uses graded by the Kotlin binder.
std::vector<RemovedEntry> kotlin_removed_definitions(ImpactIndex& index, std::string_view base,
                                                     std::optional<std::string_view> search_revision);

}  // namespace quorvel
