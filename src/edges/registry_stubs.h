#pragma once
// Factories of the registered builders whose own code does not exist yet.
// Each stands in the registry under its builder's name and category and emits
// nothing; a builder's real code replaces its line here when it lands.
#include <memory>

#include "edges/base.h"

namespace quorvel {

// Semantic registry.

}  // namespace quorvel
