#pragma once
// The test seams of tokenizer/bpe.h: functions that its source file defines
// for its own use, declared here for the tests and benchmarks that check them.
#include "tokenizer/bpe.h"

namespace quorvel {

// The two strategies, exposed so that tests can compare them on any piece.
size_t bpe_scan(const RankTable& ranks, const uint8_t* piece, size_t len, std::vector<uint32_t>* ids);
size_t bpe_tree(const RankTable& ranks, const uint8_t* piece, size_t len, std::vector<uint32_t>* ids);

}  // namespace quorvel
