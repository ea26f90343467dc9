#pragma once
// The test seams of util/digest.h: functions that its source file defines for
// its own use, declared here for the tests and benchmarks that check them.
#include "util/digest.h"

namespace quorvel {

std::string sha256_hex(std::string_view bytes);

}  // namespace quorvel
