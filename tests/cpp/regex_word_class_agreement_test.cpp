// The compiler spells \w, \W, \b and \B out as the engine's word class. On
// ASCII text that class is exactly PCRE2's own, so every pattern fixed in the
// sources must find the same matches, groups included, as PCRE2 compiling the
// pattern as written. A rewrite that misreads the pattern's syntax (a class,
// an escape, a comment) shows up here as a difference.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <gtest/gtest.h>
#include <pcre2.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "util/regex_internal.h"

#include "util/regex.h"

using namespace quorvel;

namespace {

// PCRE2 compiling the pattern as written, with the options the engine uses.
class NativePattern {
 public:
  NativePattern(const std::string& pattern, uint32_t flags) {
    uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
    if (flags & kRegexCaseless) options |= PCRE2_CASELESS;
    if (flags & kRegexMultiline) options |= PCRE2_MULTILINE;
    if (flags & kRegexDotAll) options |= PCRE2_DOTALL;
    if (flags & kRegexExtended) options |= PCRE2_EXTENDED;
    if (flags & kRegexAnchored) options |= PCRE2_ANCHORED;
    int err = 0;
    PCRE2_SIZE offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &err, &offset,
                          nullptr);
    if (code_) pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);
    data_ = pcre2_match_data_create(128, nullptr);
  }
  ~NativePattern() {
    pcre2_match_data_free(data_);
    if (code_) pcre2_code_free(code_);
  }
  NativePattern(const NativePattern&) = delete;
  NativePattern& operator=(const NativePattern&) = delete;
  bool ok() const { return code_ != nullptr; }

  // Every group of every non-overlapping match, left to right, as the
  // engine's for_each steps.
  std::vector<std::pair<size_t, size_t>> matches(std::string_view s) const {
    std::vector<std::pair<size_t, size_t>> out;
    size_t offset = 0;
    while (offset <= s.size()) {
      const int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(s.data()), s.size(), offset, 0, data_, nullptr);
      if (rc < 0) break;
      uint32_t groups = 0;
      pcre2_pattern_info(code_, PCRE2_INFO_CAPTURECOUNT, &groups);
      const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data_);
      for (uint32_t g = 0; g <= groups; ++g)
        out.emplace_back(ov[2 * g] == PCRE2_UNSET ? RegexMatch::npos : ov[2 * g],
                         ov[2 * g] == PCRE2_UNSET ? RegexMatch::npos : ov[2 * g + 1]);
      offset = ov[1] > ov[0] ? ov[1] : ov[1] + 1;  // ASCII subjects: one byte is one character
    }
    return out;
  }

 private:
  pcre2_code* code_ = nullptr;
  pcre2_match_data* data_ = nullptr;
};

std::vector<std::pair<size_t, size_t>> engine_matches(const Regex& re, std::string_view s) {
  std::vector<std::pair<size_t, size_t>> out;
  re.for_each(s, [&](const RegexMatch& m) {
    out.insert(out.end(), m.groups.begin(), m.groups.end());
    return true;
  });
  return out;
}

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// ASCII code in many languages: the head of each C++ and Python test file of
// the repository (their fixtures hold snippets of every language the engine
// reads), ASCII lines only.
std::vector<std::string> code_samples() {
  namespace fs = std::filesystem;
  std::vector<fs::path> files;
  for (const char* dir : {"tests/cpp", "tests/python"})
    for (const auto& entry : fs::directory_iterator(fs::path(QUORVEL_SOURCE_DIR) / dir))
      if (entry.is_regular_file()) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  std::vector<std::string> samples;
  for (const fs::path& file : files) {
    std::ifstream in(file, std::ios::binary);
    std::string sample, line;
    while (sample.size() < 3000 && std::getline(in, line))
      if (is_ascii(line)) sample += line + "\n";
    samples.push_back(std::move(sample));
  }
  return samples;
}

// Short texts made of the patterns' own literal words and of ASCII
// punctuation, digits and spaces, so that rarely met alternatives are tried.
std::vector<std::string> soup_samples(const std::vector<const LazyRegex*>& patterns) {
  std::set<std::string> words;
  for (const LazyRegex* re : patterns) {
    std::string_view p = re->pattern();
    for (size_t i = 0; i < p.size();) {
      size_t j = i;
      while (j < p.size() && (std::isalnum(static_cast<unsigned char>(p[j])) || p[j] == '_')) ++j;
      if (j > i + 1 && (i == 0 || p[i - 1] != '\\')) words.emplace(p.substr(i, j - i));
      i = j == i ? i + 1 : j;
    }
  }
  const std::vector<std::string> pool_words(words.begin(), words.end());
  const std::string punctuation = " \t\n  ..::,,;()[]{}<>=\"'`#@$%&*+-/\\|!?^~_0123456789aZ";
  std::mt19937 rng(12345);
  std::vector<std::string> samples;
  for (int n = 0; n < 1500; ++n) {
    std::string s;
    const size_t pieces = 4 + rng() % 24;
    for (size_t k = 0; k < pieces; ++k) {
      if (rng() % 2 == 0) s += pool_words[rng() % pool_words.size()];
      else s += punctuation[rng() % punctuation.size()];
    }
    samples.push_back(std::move(s));
  }
  return samples;
}

}  // namespace

TEST(RegexWordClass, EveryRegisteredPatternAgreesWithPcreOnAsciiCode) {
  const std::vector<const LazyRegex*> patterns = registered_regexes();
  ASSERT_GT(patterns.size(), 100u);
  std::vector<std::string> samples = code_samples();
  ASSERT_GT(samples.size(), 50u);
  for (std::string& s : soup_samples(patterns)) samples.push_back(std::move(s));
  for (const LazyRegex* re : patterns) {
    const NativePattern native(re->pattern(), re->flags());
    ASSERT_TRUE(native.ok()) << re->pattern();
    for (const std::string& s : samples) {
      const auto want = native.matches(s);
      if (engine_matches(re->get(), s) != want) {
        ADD_FAILURE() << "pattern " << re->pattern() << " differs on:\n" << s;
        break;
      }
    }
  }
}

// Constructs whose reading decides what the rewrite touches: a "[" inside a
// class that only looks like a POSIX class is a plain member (the \w after
// the class is still the word class), and PCRE2's word start and end take
// the word class too. Each agrees with PCRE2 on ASCII and follows the class
// beyond it: "²" is no word character, a combining mark is.
TEST(RegexWordClass, PosixLookalikesAndWordStartAndEnd) {
  struct Case {
    const char* pattern;
    std::string subject;
    std::vector<std::string> matches;
  };
  const Case cases[] = {
      {"[[.]\\w+", "[ab\u00B2 .c\u0301", {"[ab", ".c\u0301"}},
      {"[[:]\\w+", ":ab\u00B2 :c\u0301", {":ab", ":c\u0301"}},
      {"[x[=]\\w+", "=ab\u00B2 xc\u0301", {"=ab", "xc\u0301"}},
      {"\\S*[[:<:]]ab", "\u00B2ab e\u0301ab xab ab", {"\u00B2ab", "ab"}},
      {"ab[[:>:]]\\S*", "ab\u00B2 ab\u0301 abx ab", {"ab\u00B2", "ab"}},
      {"[[:alpha:][:word:]]+", "a_1\u00B2", {"a_1"}},
  };
  const std::vector<std::string> ascii = {"[ab .c :x =y xz", "ab abx xab _ab ab_ ab.", "a_1 b-2 [.:=]"};
  for (const Case& c : cases) {
    const Regex re(c.pattern);
    std::vector<std::string> got;
    for (const RegexMatch& m : re.find_all(c.subject)) got.emplace_back(m.group(c.subject, 0));
    EXPECT_EQ(got, c.matches) << c.pattern;
    const NativePattern native(c.pattern, kRegexNone);
    ASSERT_TRUE(native.ok()) << c.pattern;
    for (const std::string& s : ascii) EXPECT_EQ(engine_matches(re, s), native.matches(s)) << c.pattern << " on " << s;
  }
}
