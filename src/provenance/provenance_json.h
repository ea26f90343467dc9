#pragma once
// The "provenance" block of the context and locate documents: which engine
// produced the result, from which input, under which configuration and
// selection settings.
#include "effective_config/provenance.h"
#include "util/error.h"
#include "util/json.h"

namespace quorvel {

// Inserts "provenance" into `map`. Keys come in a fixed order; the full form
// (QUORVEL_PROVENANCE=full) adds the effective configuration and the
// resource limits.
Result<void> provenance_json(Json& map, const EngineProvenance& record);

// The block as a value of its own.
Json provenance_value(const EngineProvenance& record);

}  // namespace quorvel
