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

// A shape right after what a reader sees as the end of a word: an escape
// shown literally (in a JSON string or a source literal), a terminal control
// sequence, a percent-encoding or a letter of another script. Glued to a
// plain ASCII letter or digit it stays, as before.
TEST(SanitizerWordBoundary, ShapesAfterEscapesControlSequencesAndOtherScripts) {
  const std::pair<std::string, std::string> shapes[] = {
      {"PuTTY-User-Key-File-3: ssh-ed25519\nPrivate-Lines: 1\nAAAAIGEtcHJpdmF0ZS1rZXk\nPrivate-MAC: 5ab2e3f4",
       "private_key"},
      {"AKIAIOSFODNN7EXAMPLE", "aws_access_key"},
      {"ghp_" + std::string(36, 'a'), "github_token"},
      {"xoxb-1234567890-abcdef", "slack_token"},
      {"sk_live_" + std::string(16, '9'), "stripe_key"},
      {"AIza" + std::string(35, 'Q'), "google_api_key"},
      {"eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U", "jwt"},
      {"sk-proj-" + std::string(40, 'k'), "openai_key"},
  };
  const std::string word_ends[] = {
      // escapes as a text shows them
      "\\n", "\\t", "\\r", "\\\"", "\\\\", "\\u000a", "\\U0000000A", "\\x0A", "\\012", "\\0",
      // terminal control sequences, raw and escaped
      "\x1B[32m", "\x1B[1;31m", "\x1B[m", "\\u001b[32m", "\\x1b[0m", "\\033[1;32m", "\\e[1m", "\xC2\x9B" "32m",
      "\x1B" "M",
      // percent-encodings
      "%3D", "%3d",
      // letters of other scripts, one with a mark on it
      "\u4E2D", "\u0434\u043E\u043C", "\u0915\u093F", "\u00E9", "\u03B1\u0301",
  };
  const std::string glued[] = {"x",      "abc",    "9",         "_",      "\\nx",     "%3Dx",  "\u4E2Dx",
                               "\x1B[32mx", "%3",  "e\u0301",   "\\u00e", "\\x0",     "[32m",  "\u0663"};
  for (const auto& [secret, kind] : shapes) {
    for (const std::string& end : word_ends) {
      const std::string input = "v=" + end + secret + "\nnext";
      auto [text, report] = redact_secrets(input);
      EXPECT_EQ(text, "v=" + end + "[REDACTED:" + kind + "]\nnext") << kind << " after " << end;
      EXPECT_EQ(report.count, 1u) << kind << " after " << end;
    }
    for (const std::string& end : glued) {
      const std::string input = "v=" + end + secret + "\nnext";
      auto [text, report] = redact_secrets(input);
      EXPECT_EQ(text, input) << kind << " glued to " << end;
    }
  }
  // A PuTTY key in a JSON string: it ends at its MAC line as shown.
  const std::string json =
      "{\"key\": \"PuTTY-User-Key-File-3: ssh-ed25519\\nPrivate-Lines: 1\\nAAAAIGEt\\nPrivate-MAC: 5ab2\"}\n"
      "{\"next\": 1}\n";
  EXPECT_EQ(redact_secrets(json).first, "{\"key\": \"[REDACTED:private_key]\n{\"next\": 1}\n");
}
