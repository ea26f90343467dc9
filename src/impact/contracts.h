#pragma once
// Interface contracts that a change touches: schema, migration and API
// description files, and public definitions whose header changed.
#include <optional>
#include <string>
#include <string_view>

#include "impact/index.h"

namespace quorvel {

// Whether a changed file is an interface contract (schema, migration, API
// description or a schema dump), judged from its path.
bool is_contract_file(std::string_view rel_path);

// Go: a capitalised label; otherwise the definition's text, past its
// decorators, begins with a public or export keyword.
bool is_exported(std::string_view path, std::string_view label, std::string_view text);

// Whether a changed definition is public API whose header changed against
// `base` (Kotlin: visible outside its file; others: exported, in a public
// Rust module, header not found in the file at `base`).
bool is_public_api_change(ImpactIndex& index, const Fragment& definition, std::string_view base);

}  // namespace quorvel
