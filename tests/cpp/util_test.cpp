#include <gtest/gtest.h>

#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "util/immortal.h"
#include "util/json.h"
#include "util/regex.h"
#include "util/text.h"

using namespace quorvel;

TEST(FloatFormat, ShortestRoundTripWithFractionalPart) {
  EXPECT_EQ(format_f64(2.0), "2.0");
  EXPECT_EQ(format_f64(60.0), "60.0");
  EXPECT_EQ(format_f64(0.1), "0.1");
  EXPECT_EQ(format_f64(0.0001), "0.0001");
  EXPECT_EQ(format_f64(0.00001), "0.00001");
  EXPECT_EQ(format_f64(0.000001), "1e-6");
  EXPECT_EQ(format_f64(1e20), "1e20");
  EXPECT_EQ(format_f64(123.456), "123.456");
  EXPECT_EQ(format_f64(-1.5), "-1.5");
  EXPECT_EQ(format_f64(std::numeric_limits<double>::infinity()), "null");
}

TEST(JsonWriter, CompactOrderedAndEscaped) {
  Json j = Json::object();
  j["b"] = 1;
  j["a"] = "x\"\n\x01";
  j["c"] = Json::array({1.0, true, nullptr});
  EXPECT_EQ(dump_json(j), "{\"b\":1,\"a\":\"x\\\"\\n\\u0001\",\"c\":[1.0,true,null]}");
}

TEST(Regex, UnicodeWordClassesAndLimits) {
  Regex re("[A-Za-z_]\\w*");
  auto all = re.find_all("foo a\xC3\xA9 _x1");
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[1].group("foo a\xC3\xA9 _x1", 0), "a\xC3\xA9");
  // Invalid UTF-8 in the subject never matches and never fails.
  EXPECT_TRUE(re.is_match(std::string("\xFF\xFE abc")));
  // Catastrophic backtracking stops at the match limit instead of hanging.
  Regex evil("(a+)+$");
  EXPECT_FALSE(evil.is_match(std::string(40, 'a') + "!"));
  EXPECT_FALSE(Regex::compile("(").ok());
}

TEST(Text, LowerCasingAndLossyUtf8) {
  EXPECT_EQ(to_lower("ABC"), "abc");
  EXPECT_EQ(to_lower("\xC3\x89T\xC3\x89"), "\xC3\xA9t\xC3\xA9");  // ÉTÉ
  EXPECT_EQ(to_lower("\xC4\xB0"), "i\xCC\x87");                  // İ -> i + combining dot
  EXPECT_EQ(utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(utf8_lossy("\xE2\x82"), "\xEF\xBF\xBD");  // truncated sequence: one U+FFFD
  EXPECT_TRUE(is_upper_cp(U'\u00C9'));
  EXPECT_FALSE(is_upper_cp(U'e'));
}

TEST(Text, WhiteSpaceTrimmingAndSplitting) {
  using V = std::vector<std::string_view>;
  const std::string_view text = "\xE3\x80\x80 a\xC2\xA0" "b \t";  // IDEOGRAPHIC SPACE, NO-BREAK SPACE
  EXPECT_EQ(trim_leading_whitespace(text), "a\xC2\xA0" "b \t");
  EXPECT_EQ(trim_trailing_whitespace(text), "\xE3\x80\x80 a\xC2\xA0" "b");
  EXPECT_EQ(trim_whitespace(text), "a\xC2\xA0" "b");
  EXPECT_EQ(trim_trailing_whitespace("x\xE3\x80"), "x\xE3\x80");  // a cut sequence is not white space
  EXPECT_EQ(trim_trailing_whitespace("\x80\x80\x80\x80 "), "\x80\x80\x80\x80");
  EXPECT_EQ(trim_whitespace(" \n "), "");
  EXPECT_EQ(split_whitespace(text), (V{"a", "b"}));
  EXPECT_EQ(split_whitespace("  one two\tthree ", 2), (V{"one", "two"}));
  EXPECT_EQ(split_whitespace("one", 0), V{});
  EXPECT_TRUE(split_whitespace(" \t ").empty());
}

TEST(Text, SplitEveryKeepsEmptyPieces) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(split_every("", '\n'), V{""});
  EXPECT_EQ(split_every("a\n", '\n'), (V{"a", ""}));
  EXPECT_EQ(split_every("a\r\n\nb", '\n'), (V{"a\r", "", "b"}));
  EXPECT_EQ(split_every(std::string_view("a\0\0b", 4), '\0'), (V{"a", "", "b"}));
}

namespace {
struct CountsDestruction {
  explicit CountsDestruction(int* counter) : counter(counter) {}
  ~CountsDestruction() { ++*counter; }
  int* counter;
};
}  // namespace

TEST(Immortal, BuildsOnceAndNeverDestroys) {
  static_assert(std::is_trivially_destructible_v<Immortal<std::vector<std::string>>>);
  static_assert(std::is_trivially_destructible_v<LazyRegex>);
  int destroyed = 0;
  {
    Immortal<CountsDestruction> kept(&destroyed);
    EXPECT_EQ(kept->counter, &destroyed);
  }
  EXPECT_EQ(destroyed, 0);
  // Static, as in the engine, so that what they own stays reachable.
  static const Immortal<std::unordered_set<std::string_view>> words{"a", "b", "a"};
  EXPECT_EQ(words->size(), 2u);
  static const Immortal<std::vector<int>> sized(3, 7);  // arguments, not a list
  EXPECT_EQ(*sized, (std::vector<int>{7, 7, 7}));
  static const Immortal<std::vector<int>> listed{3, 7};
  EXPECT_EQ(*listed, (std::vector<int>{3, 7}));
}
