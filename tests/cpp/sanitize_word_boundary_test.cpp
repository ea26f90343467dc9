// Credential shapes stand between word boundaries of the engine's word class:
// ASCII letters and digits, and the decimal digits and connector punctuation
// of other scripts glue, other numbers and punctuation do not; nor do letters
// of other scripts and marks, which a reader sees as another word.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sanitize/sanitize.h"
#include "sanitize/sanitize_internal.h"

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
      {"combining acute before", "e\u0301", "", true},
      {"combining acute after", "", "\u0301", true},
      {"connector undertie before", "\u203F", "", false},
      {"fullwidth low line after", "", "\uFF3F", false},
      {"arabic-indic digit before", "\u0663", "", false},
      {"greek letter after", "", "\u03B1", true},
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
      // letters of other scripts, one with a mark on it, and a decomposed
      // accented letter
      "\u4E2D", "\u0434\u043E\u043C", "\u0915\u093F", "\u00E9", "\u03B1\u0301", "e\u0301",
  };
  const std::string glued[] = {"x",      "abc",    "9",         "_",      "\\nx",     "%3Dx",  "\u4E2Dx",
                               "\x1B[32mx", "%3",  "\\u00e",   "\\x0",   "[32m",     "\u0663"};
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

namespace {

// One sample of every credential shape the sanitizer knows (not real
// credentials). `bounded`: the shape's last run has a greatest length, so
// an ASCII letter or digit after it makes it a longer word, not a longer key.
struct ShapeSample {
  std::string kind;
  std::string secret;
  bool bounded;
};
const std::vector<ShapeSample>& shape_samples() {
  static const std::vector<ShapeSample> samples = {
      {"private_key",
       "PuTTY-User-Key-File-3: ssh-ed25519\nPrivate-Lines: 1\nAAAAIGEtcHJpdmF0ZS1rZXk\nPrivate-MAC: 5ab2e3f4",
       false},
      {"aws_access_key", "AKIAIOSFODNN7EXAMPLE", true},
      {"github_token", "ghp_a1B2c3D4e5F6g7H8i9J0k1L2m3N4o5P6q7R8", false},
      {"github_token", "github_pat_" + std::string(22, 'B') + "_x9", false},
      {"slack_token", "xoxb-1234567890-abcdef", false},
      {"stripe_key", "sk_live_4eC39HqLyjWDarjt", false},
      {"google_api_key", "AIzaSyD-9tSrke72PouQMnMX-a7eZSW0jkFMBWY", true},
      {"jwt", "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U", false},
      {"openai_key", "sk-proj-Ab1Cd2Ef3Gh4Ab1Cd2Ef3Gh4Ab1Cd2Ef3Gh4", false},
  };
  return samples;
}

struct Neighbour {
  const char* name;
  std::string text;
};

// What a reader sees as another word in front of a shape.
const Neighbour kWordEndsBefore[] = {
    {"chinese", "\u5BC6\u94A5"}, {"japanese", "\u30AD\u30FC"}, {"cyrillic", "\u043A\u043B\u044E\u0447"},
    {"precomposed accent", "\u00E9"}, {"decomposed accent", "e\u0301"}, {"decomposed capital", "E\u0301"},
    {"greek with a mark", "\u03B1\u0301"}, {"lone mark", "\u0301"},
    {"emoji", "\u26A0"}, {"emoji with selector", "\u26A0\uFE0F"}, {"heart with selector", "\u2764\uFE0F"},
    {"keycap", "1\uFE0F\u20E3"}, {"hash keycap", "#\uFE0F\u20E3"},
    {"zwj family", "\U0001F468\u200D\U0001F469\u200D\U0001F467"},
    {"zwj flag", "\U0001F3F3\uFE0F\u200D\U0001F308"}, {"zwj ending in a selector", "\U0001F441\uFE0F\u200D\U0001F5E8\uFE0F"},
    {"skin tone", "\U0001F44D\U0001F3FD"}, {"regional flag", "\U0001F1E9\U0001F1EA"},
    {"colour", "\x1B[32m"}, {"reset", "\x1B[m"}, {"bold red", "\x1B[1;31m"},
    {"24-bit colours", "\x1B[38;2;255;255;255;48;2;100;200;250;1;4m"}, {"charset", "\x1B(B"},
    {"charset G1", "\x1B)0"}, {"reverse index", "\x1BM"}, {"save cursor", "\x1B" "7"}, {"one-byte csi", "\xC2\x9B" "32m"},
    {"title", "\x1B]0;title\x07"}, {"hyperlink", "\x1B]8;;http://x\x1B\\"},
    {"json colour", "\\u001b[32m"}, {"json reverse index", "\\u001bM"}, {"json charset", "\\u001B(B"},
    {"json one-byte csi", "\\u009b32m"}, {"json one-byte csi upper", "\\u009B1;4m"},
    {"json 24-bit colours", "\\u001b[38;2;255;255;255;48;2;100;200;250;1;4m"}, {"hex escape colour", "\\x1b[0m"},
    {"octal escape colour", "\\033[1;32m"}, {"letter escape colour", "\\e[1m"}, {"newline escape", "\\n"},
    {"percent-encoding", "%3D"}, {"blank", " "}, {"equals", "="},
};
// What glues to a shape in front of it.
const Neighbour kGluedBefore[] = {
    {"letter", "x"}, {"capital", "Z"}, {"digit", "9"}, {"underscore", "_"}, {"word", "abc"},
    {"letter after an escape", "\\nx"}, {"letter after a colour", "\x1B[32mx"}, {"colour without escape", "[32m"},
    {"charset without escape", "(B"}, {"arabic-indic digit", "\u0663"}, {"undertie", "\u203F"},
    {"fullwidth digit", "\uFF10"},
};

enum class After { Ends, Glues, Continues, MarkedContinues };
struct NeighbourAfter {
  const char* name;
  std::string text;
  After edge;
};
// What stands right after a shape's last character: another word (Ends), a
// character that glues to it (Glues), ASCII word characters that continue
// its last run when that run has no greatest length (Continues), and an
// ASCII character with a mark on it (MarkedContinues: a run without a
// greatest length takes the character and ends before the mark).
const NeighbourAfter kNeighboursAfter[] = {
    {"chinese", "\u662F", After::Ends}, {"japanese", "\u30AD\u30FC", After::Ends},
    {"cyrillic", "\u0434", After::Ends}, {"precomposed accent", "\u00E9", After::Ends},
    {"greek", "\u03B1", After::Ends}, {"devanagari", "\u0915\u093F", After::Ends},
    {"mark on the last character", "\u0301", After::Ends}, {"selector on the last character", "\uFE0F", After::Ends},
    {"keycap mark on the last character", "\u20E3", After::Ends},
    {"emoji", "\u26A0", After::Ends}, {"emoji with selector", "\u26A0\uFE0F", After::Ends},
    {"heart with selector", "\u2764\uFE0F", After::Ends},
    {"zwj family", "\U0001F468\u200D\U0001F469\u200D\U0001F467", After::Ends},
    {"zwj flag", "\U0001F3F3\uFE0F\u200D\U0001F308", After::Ends}, {"skin tone", "\U0001F44D\U0001F3FD", After::Ends},
    {"colour reset", "\x1B[0m", After::Ends}, {"charset", "\x1B(B", After::Ends},
    {"json colour reset", "\\u001b[0m", After::Ends}, {"json reverse index", "\\u001bM", After::Ends},
    {"newline escape", "\\n", After::Ends}, {"percent-encoding", "%3D", After::Ends}, {"blank", " ", After::Ends},
    {"quote", "'", After::Ends}, {"superscript two", "\u00B2", After::Ends},
    {"arabic-indic digit", "\u0663", After::Glues}, {"fullwidth low line", "\uFF3F", After::Glues},
    {"undertie", "\u203F", After::Glues}, {"fullwidth digit", "\uFF10", After::Glues},
    {"letter", "x", After::Continues}, {"digit", "9", After::Continues}, {"letters", "Zq", After::Continues},
    {"decomposed accent", "e\u0301", After::MarkedContinues}, {"keycap", "1\uFE0F\u20E3", After::MarkedContinues},
};

}  // namespace

// Every credential shape between every neighbour: one rule judges both of its
// edges, so what ends a word in front of a shape ends it behind the shape,
// and what glues in front glues behind.
TEST(SanitizerWordBoundary, EveryShapeBetweenEveryNeighbour) {
  std::vector<std::string_view> kinds;
  for (const ShapeSample& s : shape_samples())
    if (std::find(kinds.begin(), kinds.end(), s.kind) == kinds.end()) kinds.push_back(s.kind);
  ASSERT_EQ(kinds, secret_rule_kinds());

  for (const ShapeSample& s : shape_samples()) {
    const std::string marker = "[REDACTED:" + s.kind + "]";
    const bool to_line_end = s.kind == "private_key";  // its last line is redacted to the line's end
    for (const Neighbour& n : kWordEndsBefore) {
      const std::string input = "v " + n.text + s.secret + "\nnext";
      auto [text, report] = redact_secrets(input);
      EXPECT_EQ(text, "v " + n.text + marker + "\nnext") << s.kind << " after " << n.name;
      EXPECT_EQ(report.count, 1u) << s.kind << " after " << n.name;
    }
    for (const Neighbour& n : kGluedBefore) {
      const std::string input = "v " + n.text + s.secret + "\nnext";
      EXPECT_EQ(redact_secrets(input).first, input) << s.kind << " glued to " << n.name;
    }
    for (const NeighbourAfter& n : kNeighboursAfter) {
      const std::string input = "v " + s.secret + n.text + "\nnext";
      auto [text, report] = redact_secrets(input);
      std::string expected = "v " + marker + n.text + "\nnext";
      if (to_line_end) {
        expected = "v " + marker + "\nnext";
      } else if (n.edge == After::Continues) {
        expected = s.bounded ? input : "v " + marker + "\nnext";
      } else if (n.edge == After::MarkedContinues && !s.bounded) {
        expected = "v " + marker + n.text.substr(1) + "\nnext";
      } else if (n.edge == After::Glues) {
        // No word ends with the secret's last character: its last
        // characters stay shown, glued as they were.
        EXPECT_NE(text.find(s.secret.substr(s.secret.size() - 6) + n.text), std::string::npos)
            << s.kind << " before " << n.name << ": " << text;
        continue;
      }
      EXPECT_EQ(text, expected) << s.kind << " before " << n.name;
      EXPECT_EQ(report.count, expected == input ? 0u : 1u) << s.kind << " before " << n.name;
    }
  }
}

// Keys in prose of other scripts, which puts no blank around Latin words: a
// key inside Chinese text, a Slack token with all its segments before a CJK
// letter.
TEST(SanitizerWordBoundary, KeysInsideProseOfOtherScripts) {
  EXPECT_EQ(redact_secrets("\u5BC6\u94A5AKIAIOSFODNN7EXAMPLE\u662F").first,
            "\u5BC6\u94A5[REDACTED:aws_access_key]\u662F");
  EXPECT_EQ(redact_secrets("token xoxb-1234567890-abcdefghij\u662F").first, "token [REDACTED:slack_token]\u662F");
  EXPECT_EQ(redact_secrets("AKIAIOSFODNN7EXAMPLE\u0434").first, "[REDACTED:aws_access_key]\u0434");
  // A long run of marks or of colour parameters is looked over once.
  std::string marks = "e";
  for (int i = 0; i < 100000; ++i) marks += "\u0301";
  EXPECT_EQ(redact_secrets(marks + "AKIAIOSFODNN7EXAMPLE").first, marks + "[REDACTED:aws_access_key]");
  std::string colour = "\x1B[";
  for (int i = 0; i < 100000; ++i) colour += "1;";
  colour += "4m";
  EXPECT_EQ(redact_secrets(colour + "AKIAIOSFODNN7EXAMPLE").first, colour + "[REDACTED:aws_access_key]");
}
