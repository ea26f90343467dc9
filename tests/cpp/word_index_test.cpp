// The word index against a plain substring search of every text, on random
// texts and needles, and the needles it takes.
#include <gtest/gtest.h>

#include <random>

#include "util/word_index.h"

namespace quorvel {
namespace {

TEST(WordSubstringIndex, FindsTheTextsThatAPlainSearchFinds) {
  // The fixed seed gives the same texts and needles on each run, so a reported round can be
  // replayed.
  std::mt19937 rng(3);
  const std::string alphabet = "ab_1 .(\n";
  const std::string word_chars = "ab_1";
  for (int round = 0; round < 400; ++round) {
    // Between 0 and 11 texts of 0 to 39 characters, so an empty index and empty texts come up too.
    std::vector<std::string> texts(rng() % 12);
    for (std::string& t : texts)
      for (size_t i = 0, n = rng() % 40; i < n; ++i) t += alphabet[rng() % alphabet.size()];
    const std::vector<std::string_view> views(texts.begin(), texts.end());
    const WordSubstringIndex index(views);
    for (int q = 0; q < 20; ++q) {
      std::string needle;
      for (size_t i = 0, n = 1 + rng() % 5; i < n; ++i) needle += word_chars[rng() % word_chars.size()];
      std::vector<uint32_t> want;
      // Ascending and without repeats: the vector comparison below holds the index to that order
      // as well.
      for (uint32_t i = 0; i < texts.size(); ++i)
        if (texts[i].find(needle) != std::string::npos) want.push_back(i);
      ASSERT_EQ(index.texts_containing(needle), want) << "round " << round << " needle " << needle;
    }
  }
}

TEST(WordSubstringIndex, TakesWordCharacterNeedlesOnly) {
  for (const char* ok : {"helper", "f_01", "_", "X9"}) EXPECT_TRUE(WordSubstringIndex::accepts(ok)) << ok;
  for (const char* no : {"", "a.b", "a b", "caf\xc3\xa9", "x-y", "operator+"})
    EXPECT_FALSE(WordSubstringIndex::accepts(no)) << no;
  const WordSubstringIndex index({"def helper(x): return helper_two(x)", "", "print(helper)"});
  // Text 0 has the needle twice but is listed once, and the empty text 1 still takes a number,
  // which makes the last text 2.
  EXPECT_EQ(index.texts_containing("helper"), (std::vector<uint32_t>{0, 2}));
  // A match may start inside a word: "two" is found in "helper_two".
  EXPECT_EQ(index.texts_containing("two"), (std::vector<uint32_t>{0}));
  EXPECT_TRUE(index.texts_containing("missing").empty());
}

}  // namespace
}  // namespace quorvel
