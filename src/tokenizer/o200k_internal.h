#pragma once
// The test seams of tokenizer/o200k.h: functions that its source file defines
// for its own use, declared here for the tests and benchmarks that check them.
#include "tokenizer/o200k.h"

namespace quorvel {

// The token ids of the text, encoded as ordinary text (same build and errors
// as count_o200k_tokens). For tests and tools; counting never builds this list.
Result<std::vector<uint32_t>> encode_o200k(std::string_view text);

}  // namespace quorvel
