#pragma once
// The test seams of edges/semantic/dbt.h: functions that its source file
// defines for its own use, declared here for the tests and benchmarks that
// check them.
#include "edges/semantic/dbt.h"

namespace quorvel {

// Whether the text holds "{{ ref(", "{{ source(" or "{{ config(" (literally).
bool has_dbt_marker(std::string_view text);
// A dbt text carries a marker or defines a macro (`{% macro name`): macro
// files carry no marker of their own.
bool is_dbt_text(std::string_view text);

// The table (second argument) of every two-argument `source` call.
std::unordered_set<std::string> dbt_source_tables(std::string_view text);
// The function called first in every `{{ ... }}` expression, Jinja keywords
// left out.
std::unordered_set<std::string> dbt_macro_calls(std::string_view text);

}  // namespace quorvel
