#pragma once
// o200k_base byte-pair-encoding token counts of ordinary text (special-token
// markers in the text are counted as the ordinary tokens of their characters).
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace quorvel {

// Builds the tokenizer on first use (once per process; a failed build is kept
// and reported by every later call as "failed to load o200k_base BPE tables: ...").
Result<uint32_t> count_o200k_tokens(std::string_view text);

// A count that may end before the text does.
struct BoundedTokenCount {
  enum class End : uint8_t {
    Complete,  // `tokens` is the text's count
    OverCap,   // `tokens` is past the cap: the text counts more still
    Stopped,   // `stop` answered true: `tokens` counts a prefix only
  };
  uint32_t tokens = 0;
  End end = End::Complete;
};
// count_o200k_tokens, ended once the count passes `cap` or once `stop` (when
// given; asked every 64 KiB of text, and every so many merge steps of one
// long piece) answers true: a text of megabytes on one line, even one piece
// of it, costs a count up to the cap, or up to the stop of its run. A piece
// whose least count (its bytes over the vocabulary's longest token) passes
// the cap is not merged: `tokens` then counts that least.
Result<BoundedTokenCount> count_o200k_tokens_bounded(std::string_view text, uint64_t cap,
                                                     const std::function<bool()>& stop = {});

// Builds the tokenizer now unless it is built (or being built) already, so
// that a stage can have it built beside its other work rather than inside
// the first count.
void prepare_o200k_tokenizer();
// The same on a worker of the caller's task arena, returning at once;
// nothing once a preparation has begun, or with one thread in the arena (the
// first use builds it then, as no other thread would be free to).
void prepare_o200k_tokenizer_beside();

// The token ids of the text, encoded as ordinary text (same build and errors
// as count_o200k_tokens). For tests and tools; counting never builds this list.
Result<std::vector<uint32_t>> encode_o200k(std::string_view text);

// Whether position p (0 < p < text.size()) cuts every text that begins with
// text[0, p] between two pieces of the encoding, whatever follows: such a
// text counts as many tokens as its first p bytes plus the rest, so a text
// written piece by piece can be counted as it grows. Only cuts that plain
// ASCII text around p proves are found: after a line feed before a printable
// character other than "/" (or before blanks that lead to one), and before a
// letter that follows two punctuation marks other than "/" and "'".
bool is_o200k_cut_point(std::string_view text, size_t p);

// Applies the token safety factor: unchanged at exactly 1.0, else factor x n
// rounded up and clamped to 32 bits.
uint32_t scale_token_count(uint32_t n);

}  // namespace quorvel
