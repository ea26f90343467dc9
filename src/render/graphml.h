#pragma once
// The GraphML document of a graph export view.
#include <string>
#include <string_view>

#include "graph/export_view.h"

namespace quorvel {

// Replaces "&", "<", ">", the double quote, the apostrophe and carriage
// return by their references. Characters that XML 1.0 cannot carry at all
// (other C0 controls, U+FFFE, U+FFFF) are dropped, and invalid UTF-8 is
// replaced, so the document stays well-formed whatever the repository holds.
std::string xml_escape(std::string_view text);

// The shortest decimal that reads back as the same f64, without exponent
// ("1" for 1.0); "NaN", "INF" and "-INF" for values that are not finite.
std::string graphml_number(double value);

// The GraphML document of the view. Never fails. Attribute values (the graph,
// node and edge ids) also carry tab and line feed as references, so that a
// reader gets the ids back unchanged.
std::string write_graphml(const GraphExportView& view);

}  // namespace quorvel
