#pragma once
// The token count rule: the counted size of a fragment's content.
#include <cstdint>
#include <string_view>

#include "types/fragment.h"

namespace quorvel {

// The counted size of a fragment's content: o200k_base tokens (bytes / 4,
// at least 1 for a non-empty text, when the tokenizer cannot load), scaled by
// the token safety factor, plus the fixed per-fragment overhead (40). Never
// below 40; 0 is reserved for "not counted yet".
uint32_t fragment_token_count(std::string_view content);
// Fills `token_count` when it is still 0.
void count_fragment_tokens(Fragment& fragment);

}  // namespace quorvel
