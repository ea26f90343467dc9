#pragma once
// The test seams of render/graphml.h: functions that its source file defines
// for its own use, declared here for the tests and benchmarks that check them.
#include "render/graphml.h"

namespace quorvel {

// Replaces "&", "<", ">", the double quote, the apostrophe and carriage
// return by their references. Characters that XML 1.0 cannot carry at all
// (other C0 controls, U+FFFE, U+FFFF) are dropped, and invalid UTF-8 is
// replaced, so the document stays well-formed whatever the repository holds.
std::string xml_escape(std::string_view text);

// The shortest decimal that reads back as the same f64, without exponent
// ("1" for 1.0); "NaN", "INF" and "-INF" for values that are not finite.
std::string graphml_number(double value);

}  // namespace quorvel
