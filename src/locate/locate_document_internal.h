#pragma once
// The test seams of locate/locate_document.h: functions that its source file
// defines for its own use, declared here for the tests and benchmarks that
// check them.
#include "locate/locate_document.h"

namespace quorvel {

bool locate_coverage_is_empty(const LocateCoverage& coverage);

// The document's size in tokens, its "overflow" array left out.
uint32_t locate_document_tokens(const LocateResult& result);

}  // namespace quorvel
