#pragma once
// The symbol road of the impact functions: a query for one named definition
// (NAME, PATH:NAME, or an owner-qualified Owner.NAME / Owner::NAME) becomes
// the change inventory of that definition, as though it had just been added.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/change_inventory.h"
#include "resource/run_state.h"
#include "util/error.h"

namespace quorvel {

struct SymbolQuery {
  std::optional<std::string> path_prefix;
  std::vector<std::string> segments;  // the last is the name, the one before it the owner

  const std::string& name() const { return segments.back(); }
  std::optional<std::string> owner() const {
    if (segments.size() < 2) return std::nullopt;
    return segments[segments.size() - 2];
  }
  std::string qualified_name() const;
};

// A malformed query is a SymbolQueryError with the malformed flag.
Result<SymbolQuery> parse_symbol_query(std::string_view query);

// The extended regular expression that finds likely definitions of `name`.
std::string definition_pattern(std::string_view name);

// Finds the definition with `git grep` and the fragmenter; the outcome is
// always a full change set whose hunks and diff text cover exactly the
// definition's lines. Errors: a SymbolQueryError (malformed or not found) or
// a git error.
Result<ChangeOutcome> synthesize_symbol_change(std::string_view root, const std::vector<std::string>& path_filters,
                                               std::string_view query, RunState& run,
                                               std::chrono::steady_clock::time_point start);

}  // namespace quorvel
