#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core_test_env.h"
#include "resource/run_state.h"
#include "tokenizer/bpe.h"
#include "tokenizer/bpe_internal.h"
#include "tokenizer/o200k.h"
#include "tokenizer/pretokenize.h"
#include "tokenizer/rank_table.h"

extern "C" const char quorvel_o200k_vocab_begin[];
extern "C" const char quorvel_o200k_vocab_end[];

using namespace quorvel;

namespace {

std::vector<uint32_t> ids_of(std::string_view text) {
  auto ids = encode_o200k(text);
  EXPECT_TRUE(ids.ok()) << ids.error().message();
  return ids.ok() ? *ids : std::vector<uint32_t>{};
}

// A vocabulary JSON with every single byte (ranks 0..255) and `extra` tokens
// (already base64) from rank 256 on.
std::string mini_vocab(std::string_view pattern, const std::string& extra) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string ranks = "x 0";
  for (int b = 0; b < 256; ++b) {
    ranks += ' ';
    ranks += alphabet[b >> 2];
    ranks += alphabet[(b & 3) << 4];
    ranks += "==";
  }
  if (!extra.empty()) ranks += "\\ny 256 " + extra;
  std::string pat;
  for (char c : pattern) {
    if (c == '\\') pat += '\\';
    pat += c;
  }
  return "{\"pat_str\":\"" + pat + "\",\"special_tokens\":{},\"bpe_ranks\":\"" + ranks + "\"}";
}

}  // namespace

// Token ids of the reference o200k_base encoder (ordinary text).
TEST(O200kTokenizer, MatchesReferenceIds) {
  struct Case {
    const char* text;
    std::vector<uint32_t> ids;
  };
  const Case cases[] = {
      {"", {}},
      {"hello world", {24912, 2375}},
      // Special-token text is ordinary text.
      {"<|endoftext|>", {27, 91, 419, 1440, 919, 91, 29}},
      {"DON'T stop, it's the cat's", {134882, 51532, 5666, 11, 4275, 290, 9059, 885}},
      {"a  \r\n\r\n  b\n", {64, 162199, 220, 287, 198}},
      // U+00A0, U+3000 and U+2003 are white space to the pattern.
      {"\xC2\xA0\xE3\x80\x80x\xE2\x80\x83 y", {5310, 1397, 87, 33203, 342}},
      // Emoji with a skin-tone modifier and a zero-width joiner.
      {"\xF0\x9F\x91\xA9\xF0\x9F\x8F\xBD\xE2\x80\x8D\xF0\x9F\x92\xBB ok", {28823, 102, 52622, 121, 2524, 31446, 119, 4763}},
      {"1234567", {7633, 19354, 22}},
      {"    return x;\n", {271, 622, 1215, 307}},
      // Garay letters (Unicode 16.0), newer than the ICU library's tables.
      {"\xF0\x90\xB5\x8A\xF0\x90\xB5\x90", {172, 238, 113, 232, 172, 238, 113, 238}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ids_of(c.text), c.ids) << c.text;
    auto n = count_o200k_tokens(c.text);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, c.ids.size()) << c.text;
  }
}

TEST(O200kTokenizer, InvalidUtf8IsCountedNotRejected) {
  for (std::string text : {std::string("\xFF\xFE"), std::string("ab\xC3(cd"), std::string("x\xED\xA0\x80y"),
                           std::string("\0\0 z", 4)}) {
    auto n = count_o200k_tokens(text);
    ASSERT_TRUE(n.ok());
    EXPECT_GE(*n, 1u);
    EXPECT_EQ(*n, ids_of(text).size());
  }
}

// Counting remembers the counts of short pieces per thread: texts made of
// many pieces, repeated and distinct (more than the memory holds, pieces
// that differ only in length or in trailing NUL bytes), counted on several
// threads at once, must count exactly as many tokens as their encoding.
TEST(O200kTokenizer, CountsOfRepeatedPiecesMatchTheirEncoding) {
  const std::string letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ_0123456789 .(\n";
  auto texts_for = [&](unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<std::string> words;
    for (int w = 0; w < 60000; ++w) {
      std::string word(1 + rng() % 20, ' ');
      for (char& c : word) c = letters[rng() % letters.size()];
      if (w % 97 == 0) word += std::string(1 + rng() % 3, '\0');
      words.push_back(std::move(word));
    }
    std::vector<std::string> texts(40);
    for (std::string& text : texts)
      for (int k = 0; k < 4000; ++k) text += words[rng() % (k % 3 == 0 ? words.size() : 200)];
    return texts;
  };
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (unsigned t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (const std::string& text : texts_for(t)) {
        for (int pass = 0; pass < 2; ++pass) {
          auto counted = count_o200k_tokens(text);
          auto ids = encode_o200k(text);
          if (!counted.ok() || !ids.ok() || *counted != ids->size()) ++mismatches;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
}

// The plain scan and the tree merge must make the same merges on any piece.
TEST(O200kTokenizer, LongPieceMergeMatchesPlainScan) {
  auto ranks = RankTable::from_json(
      std::string_view(quorvel_o200k_vocab_begin,
                       static_cast<size_t>(quorvel_o200k_vocab_end - quorvel_o200k_vocab_begin)),
      kO200kPattern, 199998);
  ASSERT_TRUE(ranks.ok()) << ranks.error().message();
  const std::string alphabets[] = {"abcdefghijklmnopqrstuvwxyz", "a", "ab", "etaoin", "!#$%&*()[]{};:,.<>?/|-=+",
                                   "0123456789abcdef"};
  std::mt19937 rng(12345);
  for (int round = 0; round < 300; ++round) {
    const std::string& alphabet = alphabets[round % 6];
    size_t len = 1 + rng() % 700;
    std::string piece;
    for (size_t i = 0; i < len; ++i)
      piece += round % 7 == 0 ? static_cast<char>(rng() % 256) : alphabet[rng() % alphabet.size()];
    auto* p = reinterpret_cast<const uint8_t*>(piece.data());
    std::vector<uint32_t> scan, tree;
    const size_t scan_count = bpe_scan(*ranks, p, len, &scan);
    const size_t tree_count = bpe_tree(*ranks, p, len, &tree);
    EXPECT_EQ(scan_count, scan.size());
    EXPECT_EQ(tree_count, tree.size());
    ASSERT_EQ(scan, tree) << "round " << round << ", length " << len;
  }
}

TEST(O200kTokenizer, VocabularyLoaderRejectsBrokenTables) {
  const std::string pat = "\\s+";
  struct Case {
    std::string json;
    size_t expected_count;
    const char* error_part;
  };
  const Case cases[] = {
      {"not json", 256, "not a JSON object"},
      {"{\"bpe_ranks\":\"\"}", 256, "no \"pat_str\""},
      {mini_vocab("\\S+", ""), 256, "pattern differs"},
      {mini_vocab(pat, "YWI= Y*Q="), 258, "bad base64 token for rank 257"},
      {mini_vocab(pat, "YWI= YWI="), 258, "duplicate token for rank 257"},
      {mini_vocab(pat, "YWI="), 258, "expected 258 ranked byte sequences, found 257"},
      {mini_vocab(pat, "YWI= YWM="), 257, "more than 257"},
      {mini_vocab(pat, "YWI= " + [] {
         std::string a;  // 256 bytes: longer than any key the table holds
         for (int i = 0; i < 85; ++i) a += "YWFh";
         return a + "YQ==";
       }()),
       258, "token too long for rank 257"},
  };
  for (const Case& c : cases) {
    auto t = RankTable::from_json(c.json, pat, c.expected_count);
    ASSERT_FALSE(t.ok()) << c.json;
    EXPECT_NE(t.error().message().find(c.error_part), std::string::npos) << t.error().message();
  }
  // A table without some byte cannot start merging.
  std::string no_byte = mini_vocab(pat, "");
  no_byte.replace(no_byte.find(" AA=="), 5, " YWI=");
  auto t = RankTable::from_json(no_byte, pat, 256);
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().message(), "byte 0 has no rank");

  auto good = RankTable::from_json(mini_vocab(pat, "YWI= YWJj YWJjZGVmZ2hpamts"), pat, 259);
  ASSERT_TRUE(good.ok()) << good.error().message();
  EXPECT_EQ(good->find(reinterpret_cast<const uint8_t*>("abc"), 3), 257u);
  EXPECT_EQ(good->find(reinterpret_cast<const uint8_t*>("abcdefghijkl"), 12), 258u);
  EXPECT_EQ(good->find(reinterpret_cast<const uint8_t*>("abcdefghijkm"), 12), RankTable::kNone);
  EXPECT_EQ(good->pair_rank('a', 'b'), 256u);
  EXPECT_EQ(good->find(reinterpret_cast<const uint8_t*>("bc"), 2), RankTable::kNone);
}

// The safety factor is read once per process, so each factor is checked in a
// fresh child process that sets the variable first.
TEST(O200kTokenizer, ScaleTokenCountBySafetyFactor) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* factor;  // nullptr: unset
    std::vector<std::pair<uint32_t, uint32_t>> counts;
  };
  const Case cases[] = {
      {nullptr, {{0, 0}, {7, 7}, {4294967295u, 4294967295u}}},
      {"1.0", {{10, 10}, {1, 1}}},
      {"0.5", {{10, 10}}},  // never below 1.0
      {"1.1", {{10, 11}, {1, 2}, {0, 0}, {4294967295u, 4294967295u}}},
      {"1.15", {{100, 115}}},
      {"1.5", {{3, 5}, {4, 6}}},
  };
  for (const Case& c : cases) {
    EXPECT_EXIT(
        {
          if (c.factor)
            setenv("QUORVEL_TOKEN_SAFETY_FACTOR", c.factor, 1);
          else
            unsetenv("QUORVEL_TOKEN_SAFETY_FACTOR");
          int wrong = 0;
          for (auto [n, want] : c.counts) {
            uint32_t got = scale_token_count(n);
            if (got != want) {
              std::cerr << n << " scaled to " << got << ", want " << want << "\n";
              ++wrong;
            }
          }
          std::exit(wrong);
        },
        ::testing::ExitedWithCode(0), "")
        << "factor " << (c.factor ? c.factor : "unset");
  }
}

// A cut point of a text written so far splits the count of every text that
// goes on from it: the count of the whole equals the count of the part
// before the cut plus the count of the rest. Random texts of markdown- and
// JSON-like fragments, blanks, line breaks, slashes, apostrophes, digits and
// non-ASCII letters, spaces and line separators; the oracle is the count of
// the whole text.
TEST(O200kTokenizer, CutPointsSplitTheCountOfAnyContinuation) {
  const std::vector<std::string> parts = {
      "a",   "Z",  "path", "Foo", "'s",  "'",   "\"",  "/",   "//", "{", "}", ",", ":",  "-", "(",   ")",
      "`",   ".",  "...",  "12",  "3",   "1000", " ",  "  ",  "\t", "\n", "\n\n", "\r\n", " \n", "\\n", "é",
      "\u2014", "\u2026", "\u0085", "\u2028", "\u00a0", "\u0391\u0392", "\u4e2d", "[]", "\":\"", "},{\"", "#"};
  std::mt19937 rng(99);
  auto random_text = [&](size_t n) {
    std::string t;
    for (size_t i = 0; i < n; ++i) t += parts[rng() % parts.size()];
    return t;
  };
  size_t cuts = 0;
  for (int round = 0; round < 2000; ++round) {
    const std::string written = random_text(1 + rng() % 40);
    const std::string whole = written + random_text(rng() % 6);
    const uint32_t total = count_o200k_tokens(whole).value();
    for (size_t p = 1; p < written.size(); ++p) {
      if (!is_o200k_cut_point(written, p)) continue;
      ++cuts;
      const uint32_t split = count_o200k_tokens(whole.substr(0, p)).value() + count_o200k_tokens(whole.substr(p)).value();
      ASSERT_EQ(split, total) << "cut at " << p << " of \"" << whole << "\"";
    }
  }
  EXPECT_GT(cuts, 2000u);  // the texts do hold cut points
}

// A bounded count is the whole count when nothing ends it; it ends once it
// passes its cap (a piece or so past it) or once its stop answers true,
// which it asks once per 64 KiB of text.
TEST(O200kTokenizer, BoundedCountsEndAtTheirCapOrTheirStop) {
  std::string text;
  while (text.size() < 400 * 1024) text += "[[1, [2, 3]], [4, [5, [6, 7]]], 'ab'], ";
  const auto full = count_o200k_tokens(text);
  ASSERT_TRUE(full.ok());

  const auto whole = count_o200k_tokens_bounded(text, *full);
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(whole->end, BoundedTokenCount::End::Complete);
  EXPECT_EQ(whole->tokens, *full);

  const auto capped = count_o200k_tokens_bounded(text, 100);
  ASSERT_TRUE(capped.ok());
  EXPECT_EQ(capped->end, BoundedTokenCount::End::OverCap);
  EXPECT_GT(capped->tokens, 100u);
  EXPECT_LT(capped->tokens, 110u);

  int asked = 0;
  const auto never = count_o200k_tokens_bounded(text, UINT64_MAX, [&] { return ++asked < 0; });
  ASSERT_TRUE(never.ok());
  EXPECT_EQ(never->end, BoundedTokenCount::End::Complete);
  EXPECT_EQ(never->tokens, *full);
  EXPECT_GE(asked, 5);
  EXPECT_LE(asked, 7);

  asked = 0;
  const auto stopped = count_o200k_tokens_bounded(text, UINT64_MAX, [&] { return ++asked == 2; });
  ASSERT_TRUE(stopped.ok());
  EXPECT_EQ(stopped->end, BoundedTokenCount::End::Stopped);
  EXPECT_EQ(asked, 2);
  EXPECT_LT(stopped->tokens, *full / 2);
}

// A line of brackets is one piece: its count asks the stop as the merge goes
// (a run that stops at its fourth ask ends the count there, with nothing of
// the piece counted), its cap ends it before any merge once the piece's
// least count passes it, and a merge that nothing stops counts what the
// unbounded count does.
TEST(O200kTokenizer, OnePieceOfMegabytesIsBoundedByTheStopAndTheCap) {
  const std::string brackets(2'000'000, '[');
  {
    testing_env::ScopedEnv countdown("QUORVEL_TEST_DEADLINE_AFTER_POLLS", "3");
    ResourceLimits limits;
    limits.max_wall_secs = 3600;
    RunPtr run = RunState::create(limits, RunState::kNoBudget);
    size_t asks = 0;
    const auto stopped = count_o200k_tokens_bounded(brackets, UINT64_MAX, [&] {
      ++asks;
      return run->should_stop();
    });
    ASSERT_TRUE(stopped.ok());
    EXPECT_EQ(stopped->end, BoundedTokenCount::End::Stopped);
    EXPECT_EQ(stopped->tokens, 0u);
    EXPECT_EQ(asks, 4u);  // after 4 x kBpeStopSteps merge steps of about two million
  }

  size_t asks = 0;
  const auto capped = count_o200k_tokens_bounded(brackets, 1000, [&] { return ++asks == 0; });
  ASSERT_TRUE(capped.ok());
  EXPECT_EQ(capped->end, BoundedTokenCount::End::OverCap);
  EXPECT_GT(capped->tokens, 1000u);
  EXPECT_EQ(asks, 0u);

  for (const std::string& text : {std::string(100'000, '['), " " + std::string(60'000, ']') + "\n",
                                  "x = " + std::string(30'000, '[') + "1" + std::string(30'000, ']')}) {
    const auto full = count_o200k_tokens(text);
    ASSERT_TRUE(full.ok());
    asks = 0;
    const auto whole = count_o200k_tokens_bounded(text, UINT64_MAX, [&] { return ++asks == 0; });
    ASSERT_TRUE(whole.ok());
    EXPECT_EQ(whole->end, BoundedTokenCount::End::Complete);
    EXPECT_EQ(whole->tokens, *full);
    EXPECT_EQ(whole->tokens, ids_of(text).size());
    EXPECT_GE(asks, 10u);  // the merges did ask
  }
}
