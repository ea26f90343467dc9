#pragma once
// o200k_base byte-pair-encoding token counts of ordinary text (special-token
// markers in the text are counted as the ordinary tokens of their characters).
#include <cstdint>
#include <string_view>
#include <vector>

#include "types/error.h"

namespace quorvel {

// Builds the tokenizer on first use (once per process; a failed build is kept
// and reported by every later call as "failed to load o200k_base BPE tables: ...").
Result<uint32_t> count_o200k_tokens(std::string_view text);

// The token ids of the text, encoded as ordinary text (same build and errors
// as count_o200k_tokens). For tests and tools; counting never builds this list.
Result<std::vector<uint32_t>> encode_o200k(std::string_view text);

// Applies the token safety factor: unchanged at exactly 1.0, else factor x n
// rounded up and clamped to 32 bits.
uint32_t scale_token_count(uint32_t n);

}  // namespace quorvel
