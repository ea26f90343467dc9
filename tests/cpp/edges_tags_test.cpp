#include <gtest/gtest.h>

#include "edges/semantic/tags.h"
#include "edges/semantic/tags_internal.h"
#include "edges_test_support.h"

using namespace quorvel;
using edges_test::fid;
using edges_test::frag;

namespace {

EdgeMap tags(const std::vector<Fragment>& fs) { return TagsEdgeBuilder().build(fs, std::nullopt); }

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
