#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "sanitize/sanitize.h"
#include "sanitize/sanitize_internal.h"
#include "util/regex.h"

using namespace quorvel;

namespace {

// Samples of each credential shape (not real credentials).
const std::string kAws = "AKIAIOSFODNN7EXAMPLE";
const std::string kGithub = "ghp_" + std::string(36, 'a');
const std::string kGithubFine = "github_pat_" + std::string(22, 'B') + "_x";
const std::string kSlack = "xoxb-1234567890-abcdef";
const std::string kStripe = "sk_live_" + std::string(16, '9');
const std::string kGoogle = "AIza" + std::string(35, 'Q');
const std::string kJwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U";
const std::string kOpenAi = "sk-proj-" + std::string(40, 'k');
const std::string kPem = "-----BEGIN RSA PRIVATE KEY-----\nMIIBOgIBAAJBAK\n-----END RSA PRIVATE KEY-----";
const std::string kPgp =
    "-----BEGIN PGP PRIVATE KEY BLOCK-----\n\nlQOYBGXk3bQBCAC7\n=Xq9Z\n-----END PGP PRIVATE KEY BLOCK-----";
const std::string kPutty =
    "PuTTY-User-Key-File-3: ssh-ed25519\nEncryption: none\nComment: eddsa-key\nPublic-Lines: 2\n"
    "AAAAC3NzaC1lZDI1NTE5\nAAAAIHVwb\nPrivate-Lines: 1\nAAAAIGEtcHJpdmF0ZS1rZXk\n"
    "Private-MAC: 5ab2e3f4c1d0a9b8";
const std::string kSsh2 =
    "---- BEGIN SSH2 ENCRYPTED PRIVATE KEY ----\nComment: \"2048-bit rsa\"\nP2/56wAAA+4AAAA3aWYt\n"
    "bW9kbntzaWdufQ==\n---- END SSH2 ENCRYPTED PRIVATE KEY ----";

}  // namespace

TEST(SecretPath, PolicyByLastComponent) {
  struct Case {
    const char* path;
    bool secret;
  };
  const Case cases[] = {
      {"id_rsa", true},
      {"deploy/id_ed25519", true},
      {"home/.aws/credentials", true},
      {"certs/server.pem", true},
      {"app.keystore", true},
      {"key.p8", true},
      {"keys/id_rsa/", true},
      {"a/./id_ecdsa_sk/.", true},
      {"/abs/.netrc", true},
      {"x.asc", true},
      {"id_rsa.pub", false},
      {"ID_RSA", false},
      {"server.PEM", false},
      {".env", false},
      {"credentials.json", false},
      {"keystore", false},
      {".pem", false},
      {"file.", false},
      {"secrets/readme.md", false},
      {"..", false},
      {"/", false},
      {"", false},
      {"a/..", false},
      {"bad\xff.pem", true},
      {"bad\xff", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_secret_rel_path(c.path), c.secret) << c.path;
}

TEST(Sanitizer, EachShapeIsReplacedByItsMarker) {
  struct Case {
    std::string secret;
    const char* kind;
  };
  const Case cases[] = {
      {kPem, "private_key"},       {kPgp, "private_key"},       {kPutty, "private_key"},
      {"-----BEGIN PGP SECRET KEY BLOCK-----\nlQHYBF\n-----END PGP SECRET KEY BLOCK-----", "private_key"},
      {"PuTTY-User-Key-File-1: ssh-rsa\nPrivate-Lines: 1\nAAAAgQ\nPrivate-Hash: 0a1b2c", "private_key"},
      {kSsh2, "private_key"},
      {kAws, "aws_access_key"},    {kGithub, "github_token"},
      {kGithubFine, "github_token"}, {kSlack, "slack_token"},   {kStripe, "stripe_key"},
      {"rk_test_" + std::string(20, 'z'), "stripe_key"},        {kGoogle, "google_api_key"},
      {kJwt, "jwt"},               {kOpenAi, "openai_key"},     {"sk-" + std::string(32, '_'), "openai_key"},
  };
  for (const Case& c : cases) {
    auto [text, report] = redact_secrets("token = " + c.secret + "\n");
    EXPECT_EQ(text, "token = [REDACTED:" + std::string(c.kind) + "]\n") << c.secret;
    EXPECT_EQ(report.count, 1u);
    EXPECT_EQ(report.categories, std::vector<std::string>{c.kind});
  }
}

TEST(Sanitizer, BytesThatAreNotUtf8CountAsWordBoundaries) {
  auto [text, report] = redact_secrets("\xff" + kAws + "\xc3 \xe2\x82" + kJwt + "\xff");
  EXPECT_EQ(text, "\xff[REDACTED:aws_access_key]\xc3 \xe2\x82[REDACTED:jwt]\xff");
  EXPECT_EQ(report.count, 2u);
}

TEST(Sanitizer, NearMissesStayUntouched) {
  const std::string cases[] = {
      "AKIA" + std::string(15, 'A'),          // one character short
      "AKIA" + std::string(17, 'A'),          // glued to a following word character
      "xAKIA" + std::string(16, 'A'),         // glued to a preceding letter
      "9" + kJwt,                             // glued to a preceding digit
      "ghp_" + std::string(35, 'a'),          // too short
      "AIza" + std::string(36, 'Q'),          // exactly 35 required
      "sk-" + std::string(31, 'a'),           // too short
      "xoxz-1234567890",                      // not a Slack token type
      "eyJabc.eyJabcdefgh.abcdefgh",          // first segment too short
      "-----BEGIN PUBLIC KEY-----\nabc\n-----END PUBLIC KEY-----",
      "-----BEGIN PGP PUBLIC KEY BLOCK-----\nmQENBF\n-----END PGP PUBLIC KEY BLOCK-----",
      "-----BEGIN PGP SIGNATURE-----\niQEzBA\n-----END PGP SIGNATURE-----",
      "-----BEGIN PGP PRIVATE KEY BLOCK\nlQOY\n",  // no boundary line
      "The header PuTTY-User-Key-File- names the format.",
      "xPuTTY-User-Key-File-2: ssh-rsa\nPrivate-MAC: 00",  // glued to a preceding letter
      "PuTTY-User-Key-File-X: ssh-rsa",
      "---- BEGIN SSH2 PUBLIC KEY ----\nAAAAB3NzaC1yc2E\n---- END SSH2 PUBLIC KEY ----",
  };
  for (const std::string& c : cases) {
    std::string text = c;
    RedactionReport report = redact_secrets_if_any(text);
    EXPECT_EQ(report.count, 0u) << c;
    EXPECT_TRUE(report.categories.empty()) << c;
    EXPECT_EQ(text, c);
  }
}

TEST(Sanitizer, CountsEveryReplacementAndListsKindsInRuleOrder) {
  std::string input = kJwt + " " + kAws + "\n" + kJwt + "\n" + kPem + "\n";
  auto [text, report] = redact_secrets(input);
  EXPECT_EQ(text, "[REDACTED:jwt] [REDACTED:aws_access_key]\n[REDACTED:jwt]\n[REDACTED:private_key]\n");
  EXPECT_EQ(report.count, 4u);
  EXPECT_EQ(report.categories, (std::vector<std::string>{"private_key", "aws_access_key", "jwt"}));

  std::string in_place = input;
  EXPECT_EQ(redact_secrets_if_any(in_place), report);
  EXPECT_EQ(in_place, text);
}

TEST(Sanitizer, PrivateKeyBlockRunsToTheNearestEndOrTheEndOfText) {
  auto [two, r2] = redact_secrets("a\n" + kPem + "\nmiddle\n" + kPem + "\nz");
  EXPECT_EQ(two, "a\n[REDACTED:private_key]\nmiddle\n[REDACTED:private_key]\nz");
  EXPECT_EQ(r2.count, 2u);

  auto [open, r1] = redact_secrets("head\n-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXk\nmore\n");
  EXPECT_EQ(open, "head\n[REDACTED:private_key]");
  EXPECT_EQ(r1.count, 1u);

  // Each form ends at its own closing line: a PEM END does not close a PGP
  // block, nor a PGP END a PuTTY file. The PuTTY file ends with its MAC
  // line, before that line's break.
  auto [pgp, rp] = redact_secrets("a\n" + kPgp + "\nb\n" + kPutty + "\r\nc\n" + kPem + "\nd");
  EXPECT_EQ(pgp, "a\n[REDACTED:private_key]\nb\n[REDACTED:private_key]\r\nc\n[REDACTED:private_key]\nd");
  EXPECT_EQ(rp.count, 3u);
  const std::string pgp_open = "a\n-----BEGIN PGP PRIVATE KEY BLOCK-----\nlQOY\n-----END RSA PRIVATE KEY-----\n";
  auto [unclosed, ru] = redact_secrets(pgp_open + kPutty + "\nz");
  EXPECT_EQ(unclosed, "a\n[REDACTED:private_key]");
  EXPECT_EQ(ru.count, 1u);
  auto [putty_open, rpo] = redact_secrets("k = PuTTY-User-Key-File-2: ssh-rsa\n" + kPgp + "\nPrivate-Lines: 1\nAAAA\n");
  EXPECT_EQ(putty_open, "k = [REDACTED:private_key]");
  EXPECT_EQ(rpo.count, 1u);

  // A block body far larger than the regular-expression engine's match limit
  // is still replaced whole, whatever its form; a text of many openers and
  // no closing line is one block.
  for (const char* begin :
       {"-----BEGIN PRIVATE KEY-----\n", "-----BEGIN PGP PRIVATE KEY BLOCK-----\n", "PuTTY-User-Key-File-2: x\n"}) {
    std::string huge = "x " + std::string(begin) + std::string(12u << 20, 'A');
    auto [big, rb] = redact_secrets(huge);
    EXPECT_EQ(big, "x [REDACTED:private_key]") << begin;
    EXPECT_EQ(rb.count, 1u);
    std::string openers = "x ";
    while (openers.size() < (4u << 20)) openers += begin;
    auto [many, rm] = redact_secrets(openers);
    EXPECT_EQ(many, "x [REDACTED:private_key]") << begin;
    EXPECT_EQ(rm.count, 1u);
  }
}

TEST(Sanitizer, HostileRunsStayLinear) {
  // Every "-eyJ" / "-xoxb-" / "-sk-" begins a candidate inside the key run of
  // the one before; a backtracking search would rescan the run each time.
  // The Slack and OpenAI runs are themselves one long token each.
  struct Case {
    std::string unit;
    const char* head;
    uint64_t count;
  };
  const Case cases[] = {
      {"-eyJ", "-eyJ-eyJ", 3},
      {"-xoxb-", "-[REDACTED:slack_token]- ", 4},
      {"-sk-", "-[REDACTED:openai_key]- ", 4},
  };
  for (const Case& c : cases) {
    std::string text;
    while (text.size() < (2u << 20)) text += c.unit;
    text += " " + kJwt + " " + kSlack + " " + kOpenAi;
    auto [out, report] = redact_secrets(text);
    EXPECT_EQ(report.count, c.count) << c.unit;
    EXPECT_TRUE(out.starts_with(c.head)) << c.unit;
    EXPECT_TRUE(out.ends_with(" [REDACTED:jwt] [REDACTED:slack_token] [REDACTED:openai_key]")) << c.unit;
  }
}

TEST(Sanitizer, MergeAddsCountsAndUnitesKinds) {
  RedactionReport total{{"aws_access_key", "jwt"}, 3};
  merge_redactions(total, RedactionReport{{"jwt"}, 1});
  EXPECT_EQ(total, (RedactionReport{{"aws_access_key", "jwt"}, 4}));
  merge_redactions(total, RedactionReport{{"private_key", "jwt"}, 2});
  EXPECT_EQ(total, (RedactionReport{{"aws_access_key", "jwt", "private_key"}, 6}));
}

// The edges of a shape as a reader sees the text, written out as lookarounds
// of fixed lengths. A character glues to a shape's ASCII word character when
// it is an unmarked ASCII word character, or a digit or connector of another
// script with or without marks (up to 8 here). In front of a shape stands
// what does not glue, or the end of an escape shown literally or of a
// terminal control sequence (raw or shown in a JSON string, with up to 40
// parameter or intermediate bytes); after a shape's word character stands
// what does not glue, after its "-" a word character.
std::string reader_glue_before() {
  std::string glue = "(?<=[A-Za-z0-9_])|(?<=(?![\\x00-\\x7F])[\\p{Nd}\\p{Pc}])";
  for (int k = 1; k <= 8; ++k)
    glue += "|(?<=(?![\\x00-\\x7F])[\\p{Nd}\\p{Pc}]\\p{M}{" + std::to_string(k) + "})";
  return glue;
}

std::string reader_word_start() {
  std::string lookbehind =
      "\\\\[A-Za-z]|\\\\[0-7]|\\\\[0-7]{2}|\\\\[0-7]{3}|\\\\x[0-9A-Fa-f]{2}|\\\\u[0-9A-Fa-f]{4}"
      "|\\\\U[0-9A-Fa-f]{8}|%[0-9A-Fa-f]{2}";
  const char* esc[] = {"\\x1B", "\\\\u001[bB]", "\\\\x1[bB]", "\\\\033", "\\\\e"};
  const char* csi[] = {"\\x1B\\[", "\\\\u001[bB]\\[", "\\xC2\\x9B", "\\\\u009[bB]"};
  for (int n = 0; n <= 40; ++n) {
    for (const char* opener : csi)
      lookbehind += "|" + std::string(opener) + "[\\x20-\\x3F]{" + std::to_string(n) + "}[\\x40-\\x7E]";
    for (const char* opener : esc)
      lookbehind += "|" + std::string(opener) + "[\\x20-\\x2F]{" + std::to_string(n) + "}[\\x30-\\x7E]";
  }
  return "(?:(?!" + reader_glue_before() + ")|(?<=" + lookbehind + "))";
}

std::string reader_word_end() {
  return "(?:(?<=\\w)(?![A-Za-z0-9_](?!\\p{M})|(?![\\x00-\\x7F])[\\p{Nd}\\p{Pc}])|(?<!\\w)(?=\\w))";
}

// The hand matcher against the shapes written as plain regular expressions
// (as a backtracking engine reads them), on many small generated texts.
TEST(Sanitizer, AgreesWithRegularExpressionFormsOfTheShapes) {
  const std::string b = reader_word_start();
  const std::string e = reader_word_end();
  const std::vector<std::pair<std::string, Regex>> reference = {
      {"private_key",
       Regex("-----BEGIN [A-Z ]*PRIVATE KEY-----[\\s\\S]*?(?:-----END [A-Z ]*PRIVATE KEY-----|\\z)"
             "|-----BEGIN PGP (?:PRIVATE|SECRET) KEY BLOCK-----[\\s\\S]*?"
             "(?:-----END PGP (?:PRIVATE|SECRET) KEY BLOCK-----|\\z)"
             "|" + b + "PuTTY-User-Key-File-[0-9]{1,4}:[\\s\\S]*?(?:" + b + "Private-(?:MAC|Hash):[^\\r\\n]*|\\z)")},
      {"aws_access_key", Regex(b + "AKIA[A-Z0-9]{16}" + e)},
      {"github_token", Regex(b + "(?:gh[pousr]_[A-Za-z0-9]{36,}|github_pat_[A-Za-z0-9_]{22,})" + e)},
      {"slack_token", Regex(b + "xox[abprs]-[A-Za-z0-9-]{10,}" + e)},
      {"stripe_key", Regex(b + "[rs]k_(?:live|test)_[A-Za-z0-9]{16,}" + e)},
      {"google_api_key", Regex(b + "AIza[A-Za-z0-9_-]{35}" + e)},
      {"jwt", Regex(b + "eyJ[A-Za-z0-9_-]{8,}\\.eyJ[A-Za-z0-9_-]{8,}\\.[A-Za-z0-9_-]{8,}" + e)},
      {"openai_key", Regex(b + "sk-(?:proj-)?[A-Za-z0-9_-]{32,}" + e)},
  };
  ASSERT_EQ(secret_rule_kinds().size(), reference.size());
  for (size_t i = 0; i < reference.size(); ++i) EXPECT_EQ(secret_rule_kinds()[i], reference[i].first);

  const std::vector<std::string> pieces = {
      "AKIA", "eyJ", ".", "-", "_", "a", "Z", "9", " ", "\xC3\xA9", "sk-", "proj-", "xoxb-", "ghp_", "github_pat_",
      "AIza", "sk_live_", "rk_test_", "aaaaaaaa", "ABCDEFGH", "0123456789", "\n", "$", "IOSFODNN", "AKIAIOSFODNN",
      ".eyJ", "eyJhbGciOi", "eyJhbGciOi.eyJzdWIiOiIx.", "dozjgNry",
      "-----BEGIN RSA PRIVATE KEY-----", "-----END PRIVATE KEY-----", "-----BEGIN X-----",
      "-----BEGIN PGP PRIVATE KEY BLOCK-----", "-----END PGP SECRET KEY BLOCK-----", "PuTTY-User-Key-File-2:",
      "Private-MAC: 0a", "\r",
      // what a reader sees as a word's end, whole and in parts
      "\\n", "\\", "%3D", "%", "\x1B[32m", "\x1B[", "\x1B", "\\u001b[1;31m", "1;", "\xE4\xB8\xAD"};
  // The shapes' pieces again, with more of what stands at a word's edges.
  const std::vector<std::string> edge_pieces = {
      "AKIA", "eyJ", ".", "-", "_", "a", "Z", "9", " ", "sk-", "proj-", "xoxb-", "ghp_", "AIza", "sk_live_",
      "aaaaaaaa", "ABCDEFGH", "0123456789", "IOSFODNN", "AKIAIOSFODNN", ".eyJ", "eyJhbGciOi.eyJzdWIiOiIx.",
      "PuTTY-User-Key-File-2:", "Private-MAC: 0a", "\n", "\x1B[32m", "\x1B", "(", "1;", "M",
      "\x1B(B", "\\u001bM", "\\u009b32m", "\\u001b(B", "\x1B[38;2;255;255;255;48;2;100;200;250;1;4m",
      // marks, an emoji, a keycap, digits and letters of other scripts
      "\u0301", "\uFE0F", "\u20E3", "\u26A0", "\u0663", "\u0434", "\xE4\xB8\xAD", "\xC3\xA9", "\u203F"};
  uint64_t state = 0x9E3779B97F4A7C15ull;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  std::map<std::string, int> hits;
  for (int iter = 0; iter < 30000; ++iter) {
    const std::vector<std::string>& from = iter < 20000 ? pieces : edge_pieces;
    std::string text;
    size_t n = 5 + next() % 60;
    for (size_t k = 0; k < n; ++k) {
      const std::string& piece = from[next() % from.size()];
      size_t repeat = piece.size() == 1 ? 1 + next() % 12 : 1;
      for (size_t r = 0; r < repeat; ++r) text += piece;
    }
    std::string expected = text;
    RedactionReport expected_report;
    for (const auto& [kind, re] : reference) {
      size_t count = 0;
      std::string replaced = re.replace_all(expected, [&](const RegexMatch&) { return "[REDACTED:" + kind + "]"; }, &count);
      if (count) {
        expected = std::move(replaced);
        expected_report.count += count;
        expected_report.categories.push_back(kind);
        ++hits[kind];
      }
    }
    auto [actual, report] = redact_secrets(text);
    ASSERT_EQ(actual, expected) << "input: " << text;
    ASSERT_EQ(report, expected_report) << "input: " << text;
  }
  // The generated texts exercise every shape.
  for (const auto& [kind, re] : reference) EXPECT_GT(hits[kind], 20) << kind;
}

TEST(Sanitizer, KeyBlockLinesOfAWholeTextAndOfAPiece) {
  // Blocks as line ranges, each form closed by its own line; a block left
  // open runs through the last line.
  const std::string text = "a\n" + kPem + "\nb\n" + kSsh2 + "\n" + kPutty + "\nc\n-----BEGIN EC PRIVATE KEY-----\nx\n";
  using Blocks = std::vector<std::pair<uint64_t, uint64_t>>;
  EXPECT_EQ(private_key_block_lines(text), (Blocks{{2, 4}, {6, 10}, {11, 19}, {21, 22}}));
  EXPECT_EQ(private_key_block_lines("no keys\nhere\n"), Blocks{});

  // Read on its own, a piece whose first boundary closes a block holds the
  // tail of a block that opened before it.
  EXPECT_EQ(private_key_block_lines_of_piece("MIIB\nAAAA\n-----END RSA PRIVATE KEY-----\ncode\n"), (Blocks{{0, 3}}));
  EXPECT_EQ(private_key_block_lines_of_piece("code\n" + kPem + "\n"), (Blocks{{2, 4}}));
  EXPECT_EQ(private_key_block_lines_of_piece("MIIB\nAAAA\n"), Blocks{});
}

TEST(Sanitizer, KeyLinesOfAPieceThatHoldsPartOfABlock) {
  // The lines of a file: a key on lines 3-9 of a fixture, a whole one on
  // lines 12-14.
  const std::vector<std::string> file = {"import os",  "K = \"\"\"-----BEGIN RSA PRIVATE KEY-----", "MIIEow1",
                                         "MIIEow2",    "MIIEow3", "MIIEow4", "-----END RSA PRIVATE KEY-----\"\"\"",
                                         "",           "def f():", "    return K", "-----BEGIN EC PRIVATE KEY-----",
                                         "MHcCAQEE",   "-----END EC PRIVATE KEY-----", "tail"};
  std::string whole;
  for (const std::string& line : file) whole += line + "\n";
  const auto blocks = private_key_block_lines(whole);
  const auto piece = [&](size_t first, size_t last) {
    std::string out;
    for (size_t i = first; i <= last; ++i) out += file[i - 1] + (i < last ? "\n" : "");
    return out;
  };
  struct Case {
    size_t first, last;
    uint64_t replaced;  // 0: the piece stays as it is
  };
  const Case cases[] = {
      {3, 5, 3},    // inside the block: every line
      {4, 9, 4},    // its tail and the code after it
      {1, 3, 2},    // its head: the BEGIN line and the one after
      {2, 7, 0},    // the whole block: the sanitizer's
      {9, 14, 0},   // a whole block and code
      {8, 10, 0},   // no key line
  };
  for (const Case& c : cases) {
    const std::string text = piece(c.first, c.last);
    const auto out = redact_key_block_lines(text, c.first, blocks);
    ASSERT_EQ(out.has_value(), c.replaced > 0) << c.first;
    if (!out) continue;
    EXPECT_EQ(out->second, c.replaced) << c.first;
    EXPECT_EQ(std::count(out->first.begin(), out->first.end(), '\n'), std::count(text.begin(), text.end(), '\n'));
    EXPECT_EQ(out->first.find("MIIEow"), std::string::npos) << out->first;
    EXPECT_EQ(out->first.find("BEGIN RSA"), std::string::npos) << out->first;
    // Lines outside the block stay.
    if (c.last >= 9) {
      EXPECT_NE(out->first.find("def f():"), std::string::npos);
    }
  }
}

TEST(Sanitizer, PiecesThatMayShowKeyBodyLines) {
  struct Case {
    const char* piece;
    bool body;
  };
  const Case cases[] = {
      {"MIIEowIBAAKCAQEAu1SU1LfVLPHCozMxH2Mo4lgOEePzNm0tRgeLezV6ffAt0gun\n", true},
      {"    \"MIIEowIBAAKCAQEAu1SU1L+/\\n\" +\n", true},
      {"x = 1\nAAAAC3NzaC1lZDI1NTE5AAAAI\n", true},
      {"def f():\n    return compute(a, b)\n", false},
      {"SomeVeryLongIdentifierName\n", false},  // letters only
      {"short1+/\n", false},
      {"url = 'https://example.com/a/b/c/d/e/f'\n", false},
  };
  for (const Case& c : cases) EXPECT_EQ(may_show_private_key_body(c.piece), c.body) << c.piece;
}

// A text cut short at its end, as git cuts a hunk header's function context:
// a shape whose key characters run into the cut is a credential from its
// vendor prefix on, cut wherever after the prefix; elsewhere, and in a text
// that was not cut, a shape needs all its characters.
TEST(Sanitizer, AShapeRunningIntoTheCutOfACutText) {
  struct Cut {
    std::string secret;
    size_t prefix;  // the vendor prefix's length
    const char* kind;
  };
  const Cut cuts[] = {
      {kAws, 4, "aws_access_key"},       {kGithub, 4, "github_token"},  {kGithubFine, 11, "github_token"},
      {kSlack, 5, "slack_token"},        {kStripe, 8, "stripe_key"},    {kGoogle, 4, "google_api_key"},
      {kJwt, 3, "jwt"},                  {kOpenAi, 3, "openai_key"},
  };
  for (const Cut& c : cuts) {
    for (size_t n = c.prefix + 1; n <= c.secret.size(); ++n) {
      const std::string shown = "f(a, token='" + c.secret.substr(0, n);
      std::string text = shown;
      RedactionReport report = redact_secrets_of_cut_text(text);
      EXPECT_EQ(text, "f(a, token='[REDACTED:" + std::string(c.kind) + "]") << shown;
      EXPECT_EQ(report, (RedactionReport{{c.kind}, 1})) << shown;
      // Not cut, a shape short of characters is none.
      if (n < c.prefix + 10) {
        std::string whole = shown;
        EXPECT_EQ(redact_secrets_if_any(whole).count, 0u) << shown;
      }
    }
  }
  const std::string kept[] = {
      "f(token='ghp_",                       // the prefix alone shows nothing of a key
      "f(token='gh",                         // not even the prefix
      "f(token='xghp_a1B2c3",                // glued to a letter in front
      "f(token='ghp_a1B2c3D4') and more",    // ends before the cut
      "f(key='AKIA" + std::string(17, 'A'),  // longer than the shape at the cut
      "f(t='eyJabc.ey",                      // a JWT's first run too short
  };
  for (const std::string& k : kept) {
    std::string text = k;
    EXPECT_EQ(redact_secrets_of_cut_text(text).count, 0u) << k;
    EXPECT_EQ(text, k);
  }
  // Whole shapes elsewhere in a cut text are redacted as always.
  std::string text = "f(a='" + kAws + "', b='ghp_a1B2";
  EXPECT_EQ(redact_secrets_of_cut_text(text), (RedactionReport{{"aws_access_key", "github_token"}, 2}));
  EXPECT_EQ(text, "f(a='[REDACTED:aws_access_key]', b='[REDACTED:github_token]");
}
