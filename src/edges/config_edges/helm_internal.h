#pragma once
// The test seams of edges/config_edges/helm.h: functions that its source file
// defines for its own use, declared here for the tests and benchmarks that
// check them.
#include "edges/config_edges/helm.h"

namespace quorvel {

// A path holding "templates" with a .yaml, .yml or .tpl extension.
bool is_template_file(std::string_view path);
// values.yaml, values.yml, values-*, values_* (any case).
bool is_values_file(std::string_view path);
// Chart.yaml or Chart.yml (any case).
bool is_chart_file(std::string_view path);

// The nearest of the file's directory and up to four ancestors that holds a
// Chart.yaml (or chart.yaml), read through the thread's source store.
std::optional<std::string> find_chart_root(std::string_view path);

}  // namespace quorvel
