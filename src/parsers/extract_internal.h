#pragma once
// The test seams of parsers/extract.h: functions that its source file defines
// for its own use, declared here for the tests and benchmarks that check them.
#include "parsers/extract.h"

namespace quorvel {

std::string_view kind_label_for_kind(std::string_view kind);

bool kotlin_is_local_declaration(TSNode node);

}  // namespace quorvel
