#pragma once
// The test seams of edges/semantic/sql.h: functions that its source file
// defines for its own use, declared here for the tests and benchmarks that
// check them.
#include "edges/semantic/sql.h"

namespace quorvel {

// The lower-cased names that CREATE statements at line starts create (tables,
// views, functions, procedures, types, indexes, triggers, sequences,
// schemas), keywords left out.
std::unordered_set<std::string> sql_created_names(std::string_view text);
// The lower-cased tables named after FROM, JOIN, INTO, UPDATE, DELETE FROM,
// ALTER/DROP/TRUNCATE TABLE, INSERT INTO and REFERENCES, keywords left out.
std::unordered_set<std::string> sql_referenced_tables(std::string_view text);

}  // namespace quorvel
