#pragma once
// The function bodies, one file each (fn_<name>.cpp).
#include <optional>

#include "pybridge/args.h"
#include "types/scoring_mode.h"

namespace quorvel::py {

PyRef fn_build_diff_context(const ParsedArgs& args);
PyRef fn_build_locate(const ParsedArgs& args);
PyRef fn_build_impact(const ParsedArgs& args);
PyRef fn_hook_respond(const ParsedArgs& args);
PyRef fn_compute_scored_state(const ParsedArgs& args);
PyRef fn_select_with_params(const ParsedArgs& args);
PyRef fn_get_raw_diff_text(const ParsedArgs& args);
PyRef fn_resolve_diff_range(const ParsedArgs& args);
PyRef fn_get_language_for_file(const ParsedArgs& args);
PyRef fn_count_tokens(const ParsedArgs& args);
PyRef fn_is_secret_path(const ParsedArgs& args);
PyRef fn_sanitize_text(const ParsedArgs& args);
PyRef fn_withheld_paths(const ParsedArgs& args);
PyRef fn_build_project_graph(const ParsedArgs& args);
PyRef fn_hotspots(const ParsedArgs& args);
PyRef fn_coupling_metrics(const ParsedArgs& args);
PyRef fn_quotient_graph(const ParsedArgs& args);
PyRef fn_to_mermaid(const ParsedArgs& args);
PyRef fn_graph_to_json_string(const ParsedArgs& args);
PyRef fn_graph_to_graphml_string(const ParsedArgs& args);
PyRef fn_graph_summary(const ParsedArgs& args);

// The `scoring_mode` argument parsed; nullopt with ValueError set when the
// text names no mode. Called before the interpreter lock is released.
std::optional<ScoringMode> scoring_mode_arg(const ParsedArgs& args);

}  // namespace quorvel::py
