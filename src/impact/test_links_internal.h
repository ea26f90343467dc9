#pragma once
// The test seams of impact/test_links.h: functions that its source file
// defines for its own use, declared here for the tests and benchmarks that
// check them.
#include "impact/test_links.h"

namespace quorvel {

std::optional<std::string> decorator_registration(std::string_view content);

}  // namespace quorvel
