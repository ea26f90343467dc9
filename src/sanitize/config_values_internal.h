#pragma once
// The test seams of sanitize/config_values.h: functions that its source file
// defines for its own use, declared here for the tests and benchmarks that
// check them.
#include "sanitize/config_values.h"

namespace quorvel {

// A shell script whose name says it sets the environment: "env.sh", or a
// name ending in ".env.sh", "-env.sh" or "_env.sh"; any case. Only the values
// that the shell assigns are masked (see shell_assigned_values).
bool is_environment_script_path(std::string_view path);

}  // namespace quorvel
