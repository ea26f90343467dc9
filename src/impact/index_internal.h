#pragma once
// The test seams of impact/index.h: functions that its source file defines
// for its own use, declared here for the tests that check them.
#include "impact/index.h"

namespace quorvel {

// The kinds whose fragments count toward the definition counts and the
// defined names (the definition kinds without Impl).
bool is_counted_definition_kind(FragmentKind kind);

}  // namespace quorvel
