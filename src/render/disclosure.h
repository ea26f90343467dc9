#pragma once
// The one gate through which code text of the repository enters a document
// (fragment contents and symbols): credential shapes are replaced, and what
// was replaced is added to the document's running report. Any further masking
// of disclosed file text belongs here, so every document gets it at once.
#include <string_view>

#include "sanitize/sanitize.h"
#include "types/shared_str.h"

namespace quorvel {

// The text to disclose for a fragment of `path`: `text` itself when nothing
// was replaced, else the sanitized copy.
SharedStr disclose_code_text(std::string_view path, const SharedStr& text, RedactionReport& report);

// The same for a text the caller owns (a symbol), sanitized in place.
void disclose_code_text_in_place(std::string_view path, std::string& text, RedactionReport& report);

}  // namespace quorvel
