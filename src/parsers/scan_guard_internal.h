#pragma once
// The test seams of parsers/scan_guard.h: functions that its source file
// defines for its own use, declared here for the tests and benchmarks that
// check them.
#include "parsers/scan_guard.h"

namespace quorvel {

// Whether `language`'s external scanner is wrapped by the guard.
bool has_scan_guard(const TSLanguage* language);

}  // namespace quorvel
