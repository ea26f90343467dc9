#pragma once
// The test seams of impact/signature.h: functions that its source file defines
// for its own use, declared here for the tests and benchmarks that check them.
#include "impact/signature.h"

namespace quorvel {

// The first parenthesised list split at its top-level commas, with the text
// around it; white-space runs collapse to one space. None without a "(" or
// its closing ")".
std::optional<SplitSignature> split_signature_parameters(std::string_view text);

// A default that still demands a value ("...", "Field(...").
bool is_required_marker_default(std::string_view text);

}  // namespace quorvel
