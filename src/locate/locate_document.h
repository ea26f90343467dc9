#pragma once
// The locate document "quorvel.locate.v1": one compact JSON object, keys in a
// fixed order, optional keys left out; and its fitting to a token budget.
#include <cstdint>
#include <string>

#include "locate/locate_result.h"
#include "util/json.h"

namespace quorvel {

std::string write_locate_document(const LocateResult& result);

// While the document is larger than its budget, drops the least important
// items: the last one without a role, else the last that repeats a file an
// earlier item shows. Dropped items count into overflow_count; the coverage
// then lists selection_budget_exceeded, also when nothing could be dropped
// and the document stays over the budget.
void fit_locate_to_budget(LocateResult& result);

}  // namespace quorvel
