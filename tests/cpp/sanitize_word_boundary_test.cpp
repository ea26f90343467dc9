// Credential shapes stand between word boundaries of the engine's word class:
// letters, marks, decimal digits and connector punctuation glue, other
// numbers and punctuation do not.
#include <gtest/gtest.h>

#include <string>

#include "sanitize/sanitize.h"

using namespace quorvel;

TEST(SanitizerWordBoundary, UnicodeNeighboursOfAShape) {
  const std::string key = "AKIAIOSFODNN7EXAMPLE";
  const std::string marker = "[REDACTED:aws_access_key]";
  struct Case {
    const char* name;
    std::string before;
    std::string after;
    bool redacted;
  };
  const Case cases[] = {
      {"superscript two before", "key=\u00B2", "", true},
      {"superscript two after", "", "\u00B2", true},
      {"roman numeral (a letter number) before", "\u2160", "", true},
      {"vulgar fraction after", "", "\u00BD", true},
      {"em dash before", "\u2014", "", true},
      {"combining acute before", "e\u0301", "", false},
      {"combining acute after", "", "\u0301", false},
      {"connector undertie before", "\u203F", "", false},
      {"fullwidth low line after", "", "\uFF3F", false},
      {"arabic-indic digit before", "\u0663", "", false},
      {"greek letter after", "", "\u03B1", false},
      {"invalid byte after", "", "\xFF", true},
      {"lone continuation byte after", "", "\x80", true},
      {"cut sequence at the end", "", "\xC3", true},
  };
  for (const Case& c : cases) {
    const std::string input = c.before + key + c.after;
    auto [text, report] = redact_secrets(input);
    EXPECT_EQ(text, c.redacted ? c.before + marker + c.after : input) << c.name;
    EXPECT_EQ(report.count, c.redacted ? 1u : 0u) << c.name;
  }
}
