#pragma once
// Splits text into the pieces that o200k_base encodes one by one. A
// hand-written scanner reproduces the published pattern below with the exact
// leftmost-first, backtracking semantics of a regex engine, and with the
// reference's character classes: \s is Unicode White_Space, \p{..} are
// general categories (read from ICU). Invalid UTF-8 bytes count as one
// symbol each (neither letter, number nor space).
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace quorvel {

inline constexpr std::string_view kO200kPattern =
    R"re([^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?)re"
    R"re(|[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?)re"
    R"re(|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+)re";

class PreTokenizer {
 public:
  // Reads the character classes of every code point (once per process).
  static PreTokenizer build();

  // End of the piece that starts at `pos` (pos < text.size()). Pieces are
  // never empty and tile the text.
  size_t piece_end(std::string_view text, size_t pos) const;

  // Character class bits.
  static constexpr uint8_t kUpperish = 1;  // [\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]
  static constexpr uint8_t kLowerish = 2;  // [\p{Ll}\p{Lm}\p{Lo}\p{M}]
  static constexpr uint8_t kLetter = 4;    // \p{L}
  static constexpr uint8_t kNumber = 8;    // \p{N}
  static constexpr uint8_t kSpace = 16;    // \s
  static constexpr uint8_t kNewline = 32;  // \r or \n

 private:
  friend struct PieceScanner;
  PreTokenizer() = default;
  uint8_t ascii_[128] = {};
  std::vector<uint16_t> block_of_;  // code point >> 8 -> block
  std::vector<uint8_t> blocks_;     // 256 classes per block
};

}  // namespace quorvel
