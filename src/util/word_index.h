#pragma once
// Which texts of a list hold a needle made of word characters (ASCII letters,
// digits and '_'), found without reading the texts again: such a needle can
// only occur inside one run of word characters, so the texts are indexed by
// their distinct runs ("words"), and the words by their suffixes.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

class WordSubstringIndex {
 public:
  explicit WordSubstringIndex(const std::vector<std::string_view>& texts);

  // Whether a needle can be looked up: not empty, word characters only.
  static bool accepts(std::string_view needle);
  // The positions in the list, ascending, of the texts that contain the
  // (accepted) needle.
  std::vector<uint32_t> texts_containing(std::string_view needle) const;

 private:
  std::string_view rest_of_word(uint32_t pos) const;

  std::string words_;                           // each distinct word, then '\n'
  std::vector<uint32_t> word_start_;            // where each word begins in words_
  std::vector<uint32_t> suffixes_;              // word-character positions, by the rest of their word
  std::vector<std::vector<uint32_t>> texts_of_word_;  // ascending
};

}  // namespace quorvel
