/*
 * Builds a suffix array over the distinct ASCII word runs of a list of texts and answers substring
 * queries from it. The constructor gives each run an id, records which texts hold it and sorts the
 * suffix positions; a query binary-searches those, maps the hits back to word ids and merges their
 * text lists. Needles should pass accepts() first, since no suffix extends past its own run.
 */
#include "util/word_index.h"

#include <algorithm>
#include <unordered_map>

#include "util/text.h"

namespace quorvel {
namespace {

bool is_word_char(char c) { return is_ascii_word_byte(static_cast<unsigned char>(c)); }

}  // namespace

WordSubstringIndex::WordSubstringIndex(const std::vector<std::string_view>& texts) {
  std::unordered_map<std::string_view, uint32_t> id_of;
  for (uint32_t t = 0; t < texts.size(); ++t) {
    const std::string_view text = texts[t];
    for (size_t i = 0; i < text.size();) {
      if (!is_word_char(text[i])) {
        ++i;
        continue;
      }
      size_t end = i;
      while (end < text.size() && is_word_char(text[end])) ++end;
      auto [it, added] = id_of.emplace(text.substr(i, end - i), static_cast<uint32_t>(texts_of_word_.size()));
      if (added) texts_of_word_.emplace_back();
      std::vector<uint32_t>& holders = texts_of_word_[it->second];
      // Texts are visited in ascending order, so checking the last holder is enough to list a text
      // once per word.
      if (holders.empty() || holders.back() != t) holders.push_back(t);
      i = end;
    }
  }
  // Words in id order, so that a position's word is found by its start.
  std::vector<std::string_view> by_id(texts_of_word_.size());
  for (const auto& [word, id] : id_of) by_id[id] = word;
  for (std::string_view word : by_id) {
    word_start_.push_back(static_cast<uint32_t>(words_.size()));
    for (size_t k = 0; k < word.size(); ++k) suffixes_.push_back(static_cast<uint32_t>(words_.size() + k));
    words_.append(word);
    words_ += '\n';
  }
  std::sort(suffixes_.begin(), suffixes_.end(), [&](uint32_t a, uint32_t b) {
    const std::string_view x = rest_of_word(a), y = rest_of_word(b);
    return x != y ? x < y : a < b;
  });
}

std::string_view WordSubstringIndex::rest_of_word(uint32_t pos) const {
  const std::string_view all = words_;
  return all.substr(pos, all.find('\n', pos) - pos);
}

bool WordSubstringIndex::accepts(std::string_view needle) {
  return !needle.empty() && std::all_of(needle.begin(), needle.end(), is_word_char);
}

std::vector<uint32_t> WordSubstringIndex::texts_containing(std::string_view needle) const {
  // Suffixes that start with the needle sort together, beginning at the first one not less than
  // it.
  auto first = std::lower_bound(suffixes_.begin(), suffixes_.end(), needle,
                                [&](uint32_t pos, std::string_view n) { return rest_of_word(pos) < n; });
  std::vector<uint32_t> words;
  for (auto it = first; it != suffixes_.end() && rest_of_word(*it).starts_with(needle); ++it) {
    // The last word start not past the position gives the word: for "foo\nbar\n" the starts are 0
    // and 4, so position 5 yields 2 - 1 = word 1.
    const uint32_t word = static_cast<uint32_t>(std::upper_bound(word_start_.begin(), word_start_.end(), *it) -
                                                word_start_.begin() - 1);
    words.push_back(word);
  }
  // A needle can hit one word several times, as "a" does in "banana".
  std::sort(words.begin(), words.end());
  words.erase(std::unique(words.begin(), words.end()), words.end());
  std::vector<uint32_t> out;
  for (uint32_t w : words) out.insert(out.end(), texts_of_word_[w].begin(), texts_of_word_[w].end());
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace quorvel
