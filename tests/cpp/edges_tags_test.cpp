#include <gtest/gtest.h>

#include <map>
#include <random>

#include "edges/semantic/tags.h"
#include "edges/semantic/tags_internal.h"
#include "edges_test_support.h"
#include "util/text.h"

using namespace quorvel;
using edges_test::fid;
using edges_test::frag;

namespace {

EdgeMap tags(const std::vector<Fragment>& fs) { return TagsEdgeBuilder().build(fs, std::nullopt); }

// The edges of the builder's rules, applied directly.
EdgeMap oracle(const std::vector<Fragment>& fs) {
  const auto& stops = tags_stop_words();
  std::map<std::string, std::vector<size_t>> index;
  for (size_t i = 0; i < fs.size(); ++i) {
    const bool code = fs[i].path().ends_with(".py");
    for (const std::string_view id : *fs[i].identifiers)
      if (id.size() >= 3 && !(code && stops.count(to_lower(id)))) index[std::string(id)].push_back(i);
  }
  EdgeMap out;
  for (const auto& [id, list] : index)
    if (list.size() >= 2 && list.size() <= 5)
      for (size_t a = 0; a < list.size(); ++a)
        for (size_t b = a + 1; b < list.size(); ++b)
          if (fs[list[a]].path() != fs[list[b]].path())
            add_edge_with_reverse(out, fs[list[a]].id, fs[list[b]].id, 0.3, 0.7);
  return out;
}

}  // namespace

TEST(EdgesTags, SharedRareIdentifierLinksBothWays) {
  const std::vector<Fragment> fs = {frag("a.py", 1, 3, "def load(): return parse_config()"),
                                    frag("b.py", 5, 9, "def parse_config(): pass"),
                                    frag("c.py", 1, 1, "unrelated_words here")};
  const EdgeMap m = tags(fs);
  EXPECT_EQ(m.size(), 2u);
  EXPECT_DOUBLE_EQ(*m.weight(fid("a.py", 1, 3), fid("b.py", 5, 9)), 0.3);
  EXPECT_DOUBLE_EQ(*m.weight(fid("b.py", 5, 9), fid("a.py", 1, 3)), 0.3 * 0.7);
}

TEST(EdgesTags, OccurrenceBounds) {
  auto sharing = [](int n) {
    std::vector<Fragment> fs;
    for (int i = 0; i < n; ++i) fs.push_back(frag("f" + std::to_string(i) + ".py", 1, 1, "zebra_token"));
    return fs;
  };
  EXPECT_TRUE(tags(sharing(1)).empty());
  EXPECT_EQ(tags(sharing(2)).size(), 2u);
  EXPECT_EQ(tags(sharing(5)).size(), 20u);  // 10 pairs, both ways
  EXPECT_TRUE(tags(sharing(6)).empty());
}

TEST(EdgesTags, SameFileShortIdentifiersAndEmptyInput) {
  EXPECT_TRUE(tags({frag("a.py", 1, 2, "zebra_token"), frag("a.py", 5, 6, "zebra_token")}).empty());
  EXPECT_TRUE(tags({frag("a.py", 1, 2, "ab xy"), frag("b.py", 5, 6, "ab xy")}).empty());
  EXPECT_TRUE(tags({}).empty());
  EXPECT_TRUE(tags({frag("a.py", 1, 2, "alpha"), frag("b.py", 1, 2, "beta")}).empty());
  // Three files, two of them the same path: only the cross-file pairs link.
  const EdgeMap m = tags({frag("a.py", 1, 2, "zebra_token"), frag("a.py", 5, 6, "zebra_token"),
                          frag("b.py", 1, 1, "zebra_token")});
  EXPECT_EQ(m.size(), 4u);
  EXPECT_FALSE(m.contains(fid("a.py", 1, 2), fid("a.py", 5, 6)));
}

TEST(EdgesTags, StopWordsApplyToCodeFilesOnly) {
  EXPECT_EQ(tags_stop_words().size(), 53u);
  EXPECT_EQ(tags({frag("a.md", 1, 2, "self", FragmentKind::Section), frag("b.md", 1, 2, "self", FragmentKind::Section)})
                .size(),
            2u);
  EXPECT_TRUE(tags({frag("a.py", 1, 2, "self"), frag("b.py", 1, 2, "self")}).empty());
  // A markdown section and a code fragment: the code side drops the word.
  EXPECT_TRUE(tags({frag("a.md", 1, 2, "Self", FragmentKind::Section), frag("b.py", 1, 2, "SELF")}).empty());
}

TEST(EdgesTags, IsTheFallbackBuilder) {
  const TagsEdgeBuilder b;
  EXPECT_TRUE(b.is_fallback());
  EXPECT_EQ(b.name(), "tags");
  EXPECT_FALSE(b.category().has_value());
}

// The builder (sharded index, flat tables) against the direct reading of
// its rule, on random fragments: a vocabulary of a few hundred words in
// several letter cases, stop words among them, over code and markdown files,
// in sizes from a handful of fragments to several thousand (so that words
// reach every shard and the tables grow).
TEST(EdgesTags, RandomFragmentsGiveTheDirectRulesEdges) {
  std::mt19937 rng(5);
  for (size_t count : {5u, 60u, 700u, 5000u}) {
    // About as many words as fragments: most occur in two to five of them.
    std::vector<std::string> words = {"self", "Self", "string", "STRING", "ab", "x"};
    for (size_t i = 0; i < count; ++i) words.push_back((i % 3 ? "word" : "Word") + std::to_string(i));
    std::vector<Fragment> fs;
    for (size_t i = 0; i < count; ++i) {
      std::string text;
      for (int k = 0, n = 1 + static_cast<int>(rng() % 6); k < n; ++k) text += words[rng() % words.size()] + " ";
      const std::string path = "d/f" + std::to_string(rng() % (count / 2 + 1)) + (rng() % 4 ? ".py" : ".md");
      fs.push_back(frag(path, static_cast<uint32_t>(i + 1), static_cast<uint32_t>(i + 1), text));
    }
    const EdgeMap got = tags(fs), want = oracle(fs);
    if (count >= 700) {
      EXPECT_GT(want.size(), 100u) << count;
    }
    ASSERT_EQ(got.size(), want.size()) << count;
    for (const auto& [pair, w] : want) EXPECT_EQ(got.weight(pair.source, pair.target), std::optional<double>(w)) << count;
  }
}

TEST(EdgesTags, IdentifiersIndexedInRoundsGiveTheDirectRulesEdges) {
  // Fragments of 100,000 identifiers, each shared with the next fragment:
  // more identifiers than one chunk or one round of the index takes, so that
  // the pairs cross both.
  std::vector<Fragment> fs;
  for (uint32_t i = 0; i < 22; ++i) {
    std::string text;
    for (uint32_t k = 0; k < 100'000; ++k) text += "w" + std::to_string(i * 50'000 + k) + " ";
    fs.push_back(frag("d/f" + std::to_string(i) + ".py", 1, 1, text));
  }
  const EdgeMap got = tags(fs), want = oracle(fs);
  EXPECT_EQ(want.size(), 2u * 21u);
  ASSERT_EQ(got.size(), want.size());
  for (const auto& [pair, w] : want) EXPECT_EQ(got.weight(pair.source, pair.target), std::optional<double>(w));
}
