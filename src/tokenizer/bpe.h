#pragma once
// Byte-pair merging of one pre-tokenized piece: repeatedly merge the adjacent
// pair whose concatenation has the lowest rank (the leftmost such pair on a
// tie) until no adjacent pair is in the vocabulary. Short pieces use the
// plain scan, O(n^2); long pieces a linked list of parts and a tournament tree
// over blocks of positions, O(n log n), with the same merge order.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "tokenizer/rank_table.h"

namespace quorvel {

// Pieces up to this many bytes take the plain scan.
inline constexpr size_t kBpeScanLimit = 128;

// Merge steps of a long piece between two asks of its count's stop: a line
// of two million brackets is one piece, merged in seconds.
inline constexpr size_t kBpeStopSteps = 1024;

// Number of tokens of the piece; when `ids` is not null, appends their ranks.
size_t bpe_piece(const RankTable& ranks, const uint8_t* piece, size_t len, std::vector<uint32_t>* ids);
// bpe_piece's count, or none once `stop` answers true: the merge of a piece
// longer than kBpeScanLimit asks it every kBpeStopSteps merge steps, and
// gives up the piece.
std::optional<size_t> bpe_piece_count(const RankTable& ranks, const uint8_t* piece, size_t len,
                                      const std::function<bool()>& stop);

}  // namespace quorvel
