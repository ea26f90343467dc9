#pragma once
// Fragment construction for the parsers: a fragment of a line range with its
// identifiers.
#include <cstdint>
#include <optional>
#include <string>

#include "types/fragment.h"
#include "types/shared_text.h"

namespace quorvel {

// A fragment of `path` lines start..end with the given content, its
// identifiers (minimum length 2) and token count 0.
Fragment make_fragment(const SharedText& path, uint32_t start, uint32_t end, std::string content,
                       FragmentKind kind, std::optional<std::string> label = std::nullopt);

}  // namespace quorvel
