#pragma once
// The test seams of edges/document/mod.h: functions that its source file
// defines for its own use, declared here for the tests and benchmarks that
// check them.
#include "edges/document/mod.h"

namespace quorvel {

// The anchor slug of a heading or of a link's anchor: lower-cased; letters,
// digits and '-' kept, white space and '_' turned into '-', everything else
// dropped; leading and trailing '-' removed.
std::string heading_slug(std::string_view text);

}  // namespace quorvel
