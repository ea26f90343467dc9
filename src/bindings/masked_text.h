#pragma once
// A caller's text with comments and string literals blanked, for the
// text-based call-site walk.
#include <string_view>

#include "types/shared_str.h"

namespace quorvel {

// `text` with every byte of a comment or string literal (interpolations
// excepted) replaced by a space: same length, same line breaks, so lines and
// byte positions are those of `text`. Keyed by content in a process-wide
// cache; a path without a grammar (or a text that cannot be parsed) gives the
// text unchanged. Never fails.
SharedStr masked_code_text(std::string_view path, std::string_view text);

}  // namespace quorvel
