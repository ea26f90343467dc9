#define PCRE2_CODE_UNIT_WIDTH 8
#include <gtest/gtest.h>
#include <pcre2.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory_resource>
#include <array>
#include <random>
#include <ranges>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "parse_small_stack.h"
#include "types/identifiers.h"
#include "util/immortal.h"
#include "util/json.h"
#include "util/regex.h"
#include "util/stop_poll.h"
#include "util/stoppable_sort.h"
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

namespace {

std::string nested(size_t levels, std::string_view open = "[", std::string_view inner = "",
                   std::string_view close = "]") {
  std::string out;
  for (size_t i = 0; i < levels; ++i) out += open;
  out += inner;
  for (size_t i = 0; i < levels; ++i) out += close;
  return out;
}

}  // namespace

TEST(BoundedJson, DepthLimitAndMalformedText) {
  struct Row {
    std::string text;
    size_t max_depth;
    bool ok;
  };
  const size_t limit = kJsonMaxDepth;
  const std::vector<Row> rows = {
      {"1", 0, true},
      {"[]", 0, false},
      {"[]", 1, true},
      {"{\"a\":[{}]}", 3, true},
      {"{\"a\":[{}]}", 2, false},
      {nested(limit), limit, true},
      {nested(limit + 1), limit, false},
      {nested(limit, "{\"k\":", "1", "}"), limit, true},
      {nested(limit + 1, "{\"k\":", "1", "}"), limit, false},
      {"[" + nested(limit - 1) + ",1]", limit, true},
      {"[" + nested(limit) + ",1]", limit, false},
      {" \n[1, {\"a\": null}]\t", limit, true},
      {"[] x", limit, false},
      {"{} {}", limit, false},
      {"", limit, false},
      {"[1,]", limit, false},
      {"{\"a\":1,}", limit, false},
      {"\"\xff\"", limit, false},
      {"[1e400]", limit, false},
      {nested(limit - 1) + "]", limit, false},
  };
  for (const Row& row : rows) {
    const std::string shown = row.text.substr(0, 40) + " (" + std::to_string(row.text.size()) + " bytes)";
    Result<Json> parsed = parse_json(row.text, row.max_depth);
    EXPECT_EQ(parsed.ok(), row.ok) << shown << " at depth " << row.max_depth;
    if (row.ok && parsed) { EXPECT_EQ(*parsed, Json::parse(row.text)) << shown; }
  }
  // The default is the limit, and the error says why.
  EXPECT_TRUE(parse_json(nested(limit)));
  Result<Json> deep = parse_json(nested(limit + 1));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message(), "JSON nested deeper than 512 levels");
  EXPECT_EQ(parse_json("[1] x").error().message(), "invalid JSON at byte 5");
}

TEST(BoundedJson, ValuesAsTheLibraryReadsThem) {
  std::string many = "{";
  for (int i = 0; i < 40; ++i) many += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  many += "\"k5\":\"again\",\"k39\":[1],\"last\":{}}";
  for (const std::string& text : {
           std::string(R"({"b":1,"a":{"z":[1,2.5,-3,1e300,18446744073709551615],"y":"\u00e9\ud83d\ude00"},"c":null})"),
           std::string(R"({"a":1,"b":2,"a":{"x":true}})"),  // a repeated key keeps its place, takes the last value
           std::string(R"([{"a":[]},{"a":{}},"s",false])"),
           many,
       }) {
    Result<Json> parsed = parse_json(text);
    const Json oracle = Json::parse(text, nullptr, false);
    EXPECT_EQ(parsed.ok(), !oracle.is_discarded()) << text;
    if (!parsed || oracle.is_discarded()) continue;
    EXPECT_EQ(*parsed, oracle) << text;
    EXPECT_EQ(dump_json(*parsed), dump_json(oracle)) << text;  // member order too
  }

  std::vector<std::pair<size_t, std::string>> repeats;
  auto note = [&](size_t depth, const std::string& key) { repeats.emplace_back(depth, key); };
  ASSERT_TRUE(parse_json(R"({"a":1,"b":[{"a":2,"a":3}],"a":4})", kJsonMaxDepth, note));
  EXPECT_EQ(repeats, (std::vector<std::pair<size_t, std::string>>{{3, "a"}, {1, "a"}}));
  repeats.clear();
  ASSERT_TRUE(parse_json(many, kJsonMaxDepth, note));
  EXPECT_EQ(repeats, (std::vector<std::pair<size_t, std::string>>{{1, "k5"}, {1, "k39"}}));
}

TEST(BoundedJson, HostileNestingOnASmallStack) {
  // A megabyte of nesting is refused, and a value at the limit followed by
  // another member is read, written and copied, on a 512 KiB stack.
  testing_stack::run_on_small_stack([] {
    EXPECT_FALSE(parse_json(nested(1 << 20)));
    EXPECT_FALSE(parse_json("{\"a\":" + nested(200000, "{\"k\":", "1", "}") + ",\"b\":1}"));
    const std::string text = "{\"a\":" + nested(kJsonMaxDepth - 1) + ",\"b\":" + nested(kJsonMaxDepth - 1) + "}";
    Result<Json> parsed = parse_json(text);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(dump_json(*parsed), text);
    const Json copy = *parsed;
    EXPECT_EQ(copy, *parsed);
  });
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

namespace {

std::string utf8(char32_t cp) {
  std::string s;
  append_utf8(s, cp);
  return s;
}

// The older of the two Unicode versions that PCRE2 and ICU were built with.
std::array<uint8_t, U_MAX_VERSION_LENGTH> shared_unicode_version() {
  char pcre[32] = {};
  pcre2_config(PCRE2_CONFIG_UNICODE_VERSION, pcre);
  UVersionInfo from_pcre{}, from_icu{};
  u_versionFromString(from_pcre, pcre);
  u_getUnicodeVersion(from_icu);
  std::array<uint8_t, U_MAX_VERSION_LENGTH> a, b;
  std::copy(from_pcre, from_pcre + U_MAX_VERSION_LENGTH, a.begin());
  std::copy(from_icu, from_icu + U_MAX_VERSION_LENGTH, b.begin());
  return std::min(a, b);
}

// The word character by its definition, read from ICU's general categories.
bool icu_word_char(char32_t cp) {
  const int8_t type = u_charType(static_cast<UChar32>(cp));
  const uint32_t mask = U_MASK(type);
  return (mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_ND_MASK | U_GC_PC_MASK)) != 0;
}

}  // namespace

// Every code point that both Unicode tables know, through each way a pattern
// can name the class and through the class's own test, against ICU's
// categories.
TEST(Regex, WordClassIsLettersMarksDecimalDigitsAndConnectors) {
  const Regex word("\\w", kRegexAnchored), non_word("\\W", kRegexAnchored);
  const Regex in_class("[\\w]", kRegexAnchored), negated("[^\\W]", kRegexAnchored);
  const Regex posix("[[:word:]]", kRegexAnchored);
  const Regex boundary("x\\b", kRegexAnchored), no_boundary("x\\B", kRegexAnchored);
  const auto known = shared_unicode_version();
  size_t checked = 0;
  for (char32_t cp = 1; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    if (u_charType(static_cast<UChar32>(cp)) == U_UNASSIGNED) continue;
    UVersionInfo age;
    u_charAge(static_cast<UChar32>(cp), age);
    std::array<uint8_t, U_MAX_VERSION_LENGTH> age_of;
    std::copy(age, age + U_MAX_VERSION_LENGTH, age_of.begin());
    if (age_of > known) continue;
    const bool expected = icu_word_char(cp);
    const std::string s = utf8(cp);
    ASSERT_EQ(is_word_char_cp(cp), expected) << std::hex << "U+" << static_cast<uint32_t>(cp);
    if (cp < 0x80) {
      ASSERT_EQ(is_ascii_word_byte(static_cast<unsigned char>(cp)), expected) << static_cast<uint32_t>(cp);
    }
    ASSERT_EQ(word.is_match(s), expected) << std::hex << "U+" << static_cast<uint32_t>(cp);
    ASSERT_EQ(non_word.is_match(s), !expected) << std::hex << "U+" << static_cast<uint32_t>(cp);
    ASSERT_EQ(in_class.is_match(s), expected) << std::hex << "U+" << static_cast<uint32_t>(cp);
    ASSERT_EQ(negated.is_match(s), expected) << std::hex << "U+" << static_cast<uint32_t>(cp);
    ASSERT_EQ(posix.is_match(s), expected) << std::hex << "U+" << static_cast<uint32_t>(cp);
    ASSERT_EQ(boundary.is_match("x" + s), !expected) << std::hex << "U+" << static_cast<uint32_t>(cp);
    ASSERT_EQ(no_boundary.is_match("x" + s), expected) << std::hex << "U+" << static_cast<uint32_t>(cp);
    ++checked;
  }
  EXPECT_GT(checked, 140000u);
  // No byte of a multi-byte character is a word byte.
  for (unsigned c = 0x80; c <= 0xFF; ++c) EXPECT_FALSE(is_ascii_word_byte(static_cast<unsigned char>(c))) << c;
}

// The whitespace class, with its ASCII shortcut, is ICU's White_Space on
// every code point; the trims strip exactly those at either end.
TEST(Text, WhitespaceIsUnicodeWhiteSpace) {
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    const bool expected = u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_WHITE_SPACE);
    ASSERT_EQ(is_whitespace_cp(cp), expected) << std::hex << "U+" << static_cast<uint32_t>(cp);
    if (cp > 0x3000) continue;
    const std::string s = utf8(cp);
    const std::string padded = s + "x" + s;
    const std::string_view bare = expected ? std::string_view("x") : std::string_view(padded);
    ASSERT_EQ(trim_whitespace(padded), bare) << std::hex << "U+" << static_cast<uint32_t>(cp);
  }
}

TEST(Regex, WordClassInPatternsAndIdentifiers) {
  struct Case {
    const char* pattern;
    const char* subject;
    std::vector<std::string> matches;
  };
  const Case cases[] = {
      // A combining mark and connector punctuation continue an identifier; a
      // superscript digit and a letter number do not.
      {"[A-Za-z_]\\w*", "cafe\u0301tier ab\u203Fcd x\u00B2 v\u216B n\u0663", {"cafe\u0301tier", "ab\u203Fcd", "x", "v", "n\u0663"}},
      {"\\bab\\b", "ab \u00B2ab ab\u00B2 xab ab\u0301 _ab", {"ab", "ab", "ab"}},
      {"\\Bb", "ab \u00B2b a\u0301b", {"b", "b"}},
      {"\\W+", "a\u00B2\u2160-b\u0301", {"\u00B2\u2160-"}},
      // Escapes and quotes that only look like the class stay what they are.
      {"[\\b]", "a\bb", {"\b"}},
      {"\\Q\\w\\E", "a\\wb", {"\\w"}},
      {"a(?#\\w)b", "ab", {"ab"}},
      {"[]\\w]+", "]a\u0301 -", {"]a\u0301"}},
      {"[^]\\w]+", "]a -!", {" -!"}},
      {"\\\\w", "\\w", {"\\w"}},
      {"[[:alpha:]\\W]+", "a\u00B2 9", {"a\u00B2 "}},
  };
  for (const Case& c : cases) {
    const Regex re(c.pattern);
    std::vector<std::string> got;
    for (const RegexMatch& m : re.find_all(c.subject)) got.emplace_back(m.group(c.subject, 0));
    EXPECT_EQ(got, c.matches) << c.pattern << " on " << c.subject;
  }
  // Identifier terms take the same class.
  EXPECT_EQ(identifier_terms("Cafe\u0301Tier ab\u203Fcd x\u00B2yz", 2),
            (std::vector<std::string>{"cafe\u0301tier", "ab\u203Fcd", "yz"}));
  // Offsets of a bad pattern point into the pattern as written.
  auto bad = Regex::compile("\\w(");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().message().find("at offset 3"), std::string::npos) << bad.error().message();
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

// Walking back over valid text gives the forward walk's code points in
// reverse; a byte that ends no valid sequence reads as U+FFFD, one byte back.
TEST(Text, PreviousCodePointMirrorsTheForwardWalk) {
  const std::string_view valid = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";  // a é € 😀 z
  std::vector<std::pair<char32_t, size_t>> forward;
  for (size_t pos = 0; pos < valid.size();) {
    const size_t at = pos;
    forward.emplace_back(next_code_point(valid, pos), at);
  }
  std::vector<std::pair<char32_t, size_t>> backward;
  for (size_t end = valid.size(); end > 0;) {
    const char32_t cp = previous_code_point(valid, end);
    backward.emplace_back(cp, end);
  }
  std::reverse(backward.begin(), backward.end());
  EXPECT_EQ(backward, forward);

  struct Row {
    std::string_view text;
    char32_t cp;
    size_t start;
  };
  for (const Row& row : {Row{"x\x80", 0xFFFD, 1}, Row{"\xC3\xA9\x80", 0xFFFD, 2}, Row{"x\xE2\x82", 0xFFFD, 2},
                         Row{"\x80\x80\x80\x80\x80", 0xFFFD, 4}, Row{"\xEF\xBF\xBD", 0xFFFD, 0}}) {
    size_t end = row.text.size();
    EXPECT_EQ(previous_code_point(row.text, end), row.cp) << row.text;
    EXPECT_EQ(end, row.start) << row.text;
  }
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

// The pieced sort against std::sort, at sizes around its pieces (texts with
// repeats, as views); told to stop, it gives up at once and loses nothing.
TEST(StoppableSort, SortsAsStdSortAndStopsBetweenPieces) {
  std::mt19937 random(7);
  std::vector<std::string> texts;
  for (int i = 0; i < 600; ++i) texts.push_back(std::to_string(random() % 400) + "/t");
  for (const size_t n : {0u, 1u, 15u, 16u, 17u, 63u, 64u, 65u, 200u, 600u}) {
    SCOPED_TRACE(n);
    std::vector<std::string_view> items(texts.begin(), texts.begin() + static_cast<std::ptrdiff_t>(n));
    std::vector<std::string_view> want = items;
    std::sort(want.begin(), want.end());
    size_t asked = 0;
    ASSERT_TRUE(sort_unless_stopped(items, std::less<>(), [&] { return ++asked, false; }, 16));
    EXPECT_EQ(items, want);
    EXPECT_GE(asked, (n + 15) / 16);  // at least once per piece
    for (const size_t stop_at : {1u, 3u, 12u}) {
      std::vector<std::string_view> stopped(texts.begin(), texts.begin() + static_cast<std::ptrdiff_t>(n));
      size_t calls = 0;
      const bool done = sort_unless_stopped(stopped, std::less<>(), [&] { return ++calls >= stop_at; }, 16);
      EXPECT_EQ(done, calls < stop_at);
      EXPECT_LE(calls, stop_at);
      std::sort(stopped.begin(), stopped.end());
      EXPECT_EQ(stopped, want);
    }
    // The stable form keeps equal items (by their first byte) in their order.
    std::vector<std::string_view> stable(texts.begin(), texts.begin() + static_cast<std::ptrdiff_t>(n));
    std::vector<std::string_view> stable_want = stable;
    const auto first_byte = [](std::string_view a, std::string_view b) { return a[0] < b[0]; };
    std::stable_sort(stable_want.begin(), stable_want.end(), first_byte);
    ASSERT_TRUE(stable_sort_unless_stopped(stable, first_byte, [] { return false; }, 16));
    EXPECT_EQ(stable, stable_want);
    // A vector with an allocator of its own (an arena's) merges in its arena.
    std::pmr::monotonic_buffer_resource arena;
    std::pmr::vector<std::string_view> pooled(texts.begin(), texts.begin() + static_cast<std::ptrdiff_t>(n), &arena);
    ASSERT_TRUE(stable_sort_unless_stopped(pooled, first_byte, [] { return false; }, 16));
    EXPECT_TRUE(std::equal(pooled.begin(), pooled.end(), stable_want.begin(), stable_want.end()));
  }
}

// A stop that lands between the merges of a level, in the serial and the
// parallel sort, over texts that moving empties: every text is still in the
// items, only their order is lost. The parallel sort sorts as std::sort
// does, and a counting stop is told how many items each ask covers.
TEST(StoppableSort, AStopBetweenMergesLeavesEveryItem) {
  std::mt19937 random(11);
  std::vector<std::string> texts;
  for (int i = 0; i < 1000; ++i) texts.push_back("text number " + std::to_string(random() % 700));
  std::vector<std::string> want = texts;
  std::sort(want.begin(), want.end());
  using Sort = bool (*)(std::vector<std::string>&, const std::function<bool(size_t)>&);
  const std::pair<const char*, Sort> sorts[] = {
      {"serial", [](std::vector<std::string>& v, const std::function<bool(size_t)>& stop) {
         return sort_unless_stopped(v, std::less<>(), stop, 16);
       }},
      {"stable", [](std::vector<std::string>& v, const std::function<bool(size_t)>& stop) {
         return stable_sort_unless_stopped(v, std::less<>(), stop, 16);
       }},
      {"parallel", [](std::vector<std::string>& v, const std::function<bool(size_t)>& stop) {
         return parallel_sort_unless_stopped(v, std::less<>(), stop, 16);
       }},
  };
  for (const auto& [name, sort] : sorts) {
    SCOPED_TRACE(name);
    std::vector<std::string> whole = texts;
    std::atomic<size_t> asks{0}, covered{0};
    ASSERT_TRUE(sort(whole, [&](size_t items) {
      ++asks;
      covered += items;
      return false;
    }));
    EXPECT_EQ(whole, want);
    // 63 pieces (1,000 items), then six levels of merges over all of them.
    EXPECT_EQ(covered.load(), 7 * texts.size());
    // Stops at each ask in turn: in the pieces, then at every merge level.
    for (size_t stop_at = 1; stop_at <= asks.load(); stop_at += 5) {
      SCOPED_TRACE(stop_at);
      std::vector<std::string> cut = texts;
      std::atomic<size_t> seen{0};
      EXPECT_FALSE(sort(cut, [&](size_t) { return ++seen >= stop_at; }));
      std::sort(cut.begin(), cut.end());
      EXPECT_EQ(cut, want);
    }
  }
}

// The stop poll keeps its own question: one given as a temporary lives as
// long as the poll, and the caller's function changing later changes nothing.
TEST(StopPoll, KeepsItsOwnQuestion) {
  static_assert(std::is_constructible_v<StopPoll, std::function<bool()>&&, uint64_t>);
  int asked = 0;
  StopPoll from_temporary([&] { return ++asked == 3; }, 1);
  EXPECT_FALSE(from_temporary.should_stop());
  EXPECT_FALSE(from_temporary.should_stop());
  EXPECT_TRUE(from_temporary.should_stop());
  EXPECT_EQ(asked, 3);

  std::function<bool()> question = [] { return true; };
  StopPoll poll(question, 1);
  question = nullptr;
  EXPECT_TRUE(poll.should_stop_now());
}

// Every period asks at the steps it names; a period of 0 asks at every step
// (as 1 does) rather than dividing by it.
TEST(StopPoll, PeriodsAskAtTheirStepsAndZeroAsksAtEach) {
  for (const uint64_t period : {0u, 1u, 2u, 7u}) {
    SCOPED_TRACE(period);
    uint64_t asked = 0;
    StopPoll poll([&] { return ++asked, false; }, period);
    for (int i = 0; i < 28; ++i) EXPECT_FALSE(poll.should_stop());
    EXPECT_EQ(asked, period <= 1 ? 28u : 28u / period);
    EXPECT_EQ(step_due(14, period), period <= 2 || period == 7);
  }
}

// A table's texts, sorted: the taking itself stops with the run, long before
// a large table is read through.
TEST(StoppableSort, SortedViewsStopWhileTakingTheTable) {
  std::unordered_set<std::string> table;
  for (int i = 0; i < 20000; ++i) table.insert("t" + std::to_string(i * 7919 % 20011));
  std::vector<std::string_view> want(table.begin(), table.end());
  std::sort(want.begin(), want.end());
  size_t reads = 0;
  const auto counted = table | std::views::transform([&](const std::string& t) {
                         ++reads;
                         return std::string_view(t);
                       });
  EXPECT_EQ(sorted_views_unless_stopped(counted, [] { return false; }), want);
  EXPECT_EQ(reads, table.size());
  reads = 0;
  size_t asked = 0;
  EXPECT_EQ(sorted_views_unless_stopped(counted, [&] { return ++asked > 0; }), std::nullopt);
  EXPECT_EQ(asked, 1u);
  EXPECT_LE(reads, 4096u);
}
