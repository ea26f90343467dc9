#include "sanitize/sanitize.h"

#include <algorithm>
#include <array>
#include <optional>
#include <stdexcept>

#include <unicode/uchar.h>

#include "sanitize/sanitize_internal.h"
#include "util/immortal.h"
#include "util/paths.h"
#include "util/regex.h"
#include "util/text.h"

namespace quorvel {
namespace {

// ---------------------------------------------------------------------------
// Secret-path policy

constexpr std::array<std::string_view, 11> kSecretFileNames = {
    "id_rsa", "id_dsa", "id_ecdsa", "id_ed25519", "id_ecdsa_sk", "id_ed25519_sk",
    ".netrc", "_netrc", ".npmrc", ".pypirc", "credentials",
};

constexpr std::array<std::string_view, 9> kSecretExtensions = {
    "pem", "key", "pfx", "p12", "p8", "jks", "keystore", "ppk", "asc",
};

template <size_t N>
bool contains(const std::array<std::string_view, N>& set, std::string_view s) {
  for (std::string_view item : set) {
    if (item.size() == s.size() && item == s) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Sanitizer rules
//
// Every credential shape but the private-key blocks is a vendor prefix (found by a
// regular expression, then checked to begin a word: see begins_word) followed
// by one to three runs of key characters, the last of which ends a word (see
// boundary_after_key_char). The runs are matched by hand rather than by the
// regular expression engine: several key alphabets contain "-", which is not
// a word character, so a candidate can begin inside the run of an earlier one
// ("-eyJ-eyJ-eyJ...") and a backtracking engine would rescan the same run for
// every candidate, quadratic in the text. The hand matcher remembers the
// extent of the last run it measured and is linear.
//
// Run semantics are those of a greedy repetition: a run that is followed by a
// literal ends where the key characters end (every literal below begins with a
// character outside its run's alphabet); the last run ends at the rightmost
// word boundary that keeps it within its length bounds.

enum class KeyChars : uint8_t {
  UpperDigit,      // A-Z 0-9
  Alnum,           // A-Z a-z 0-9
  AlnumUnderscore, // A-Z a-z 0-9 _
  AlnumDash,       // A-Z a-z 0-9 -
  Base64Url,       // A-Z a-z 0-9 _ -
};

bool is_key_char(KeyChars set, unsigned char c) {
  bool upper = c >= 'A' && c <= 'Z';
  bool digit = c >= '0' && c <= '9';
  bool alpha = upper || (c >= 'a' && c <= 'z');
  switch (set) {
    case KeyChars::UpperDigit: return upper || digit;
    case KeyChars::Alnum: return alpha || digit;
    case KeyChars::AlnumUnderscore: return alpha || digit || c == '_';
    case KeyChars::AlnumDash: return alpha || digit || c == '-';
    case KeyChars::Base64Url: return alpha || digit || c == '_' || c == '-';
  }
  return false;
}

constexpr uint32_t kUnbounded = 0;

struct KeyRun {
  KeyChars chars;
  uint32_t min;
  uint32_t max;               // kUnbounded for no upper bound
  std::string_view followed_by;  // literal after the run; empty for the last run
};

// One form of a token: the runs that follow its prefix.
using TokenForm = std::vector<KeyRun>;
constexpr size_t kMaxForms = 2;  // forms of one rule
constexpr size_t kMaxRuns = 3;   // runs of one form

enum class ShapeKind : uint8_t { KeyBlock, Token };

struct SecretRule {
  std::string_view kind;
  ShapeKind shape;
  // KeyBlock: the first line of a block. Token: the vendor prefix. When the
  // rule has several forms, capture group i + 1 marks form i (the starts of
  // one rule's forms never match at the same position).
  const LazyRegex* start;
  std::vector<const LazyRegex*> block_ends;  // KeyBlock: the last line of form i
  std::vector<TokenForm> forms;              // Token
};

// RFC 7468 boundary lines whose label ends in "PRIVATE KEY". The label run
// "[A-Z ]*" cannot contain "-", so a BEGIN candidate never starts inside the
// label of another and the search stays linear.
const LazyRegex kPemBegin("-----BEGIN [A-Z ]*PRIVATE KEY-----");
const LazyRegex kPemEnd("-----END [A-Z ]*PRIVATE KEY-----");
// The starts of the four private-key block forms: a PEM block, an OpenPGP
// armored private key ("SECRET" in the armor of PGP 2), a PuTTY key file,
// whose header line names the format version, and an SSH2 (RFC 4716 style)
// private key with four dashes and blanks around its label. Each form ends
// at its own closing line: the PuTTY file at the end of its "Private-MAC:"
// line (the "Private-Hash:" of version 1), which follows the private lines.
const LazyRegex kKeyBlockBegin(
    "(-----BEGIN [A-Z ]*PRIVATE KEY-----)"
    "|(-----BEGIN PGP (?:PRIVATE|SECRET) KEY BLOCK-----)"
    "|(PuTTY-User-Key-File-[0-9]{1,4}:)"
    "|(---- BEGIN SSH2 [A-Z ]*PRIVATE KEY ----)");
const LazyRegex kPgpEnd("-----END PGP (?:PRIVATE|SECRET) KEY BLOCK-----");
const LazyRegex kPuttyEnd("Private-(?:MAC|Hash):[^\\r\\n]*");
const LazyRegex kSsh2End("---- END SSH2 [A-Z ]*PRIVATE KEY ----");
const LazyRegex kAwsPrefix("AKIA");
const LazyRegex kGithubPrefix("(gh[pousr]_)|(github_pat_)");
const LazyRegex kSlackPrefix("xox[abprs]-");
const LazyRegex kStripePrefix("[rs]k_(?:live|test)_");
const LazyRegex kGooglePrefix("AIza");
const LazyRegex kJwtPrefix("eyJ");
// OpenAI's optional project infix "proj-" consists of key characters itself,
// so "sk-" followed by at least 32 key characters covers both forms with the
// same match ends.
const LazyRegex kOpenAiPrefix("sk-");

const std::vector<SecretRule>& secret_rules() {
  static const Immortal<std::vector<SecretRule>> rules{
      {"private_key", ShapeKind::KeyBlock, &kKeyBlockBegin, {&kPemEnd, &kPgpEnd, &kPuttyEnd, &kSsh2End}, {}},
      {"aws_access_key", ShapeKind::Token, &kAwsPrefix, {},
       {{{KeyChars::UpperDigit, 16, 16, ""}}}},
      {"github_token", ShapeKind::Token, &kGithubPrefix, {},
       {{{KeyChars::Alnum, 36, kUnbounded, ""}}, {{KeyChars::AlnumUnderscore, 22, kUnbounded, ""}}}},
      {"slack_token", ShapeKind::Token, &kSlackPrefix, {},
       {{{KeyChars::AlnumDash, 10, kUnbounded, ""}}}},
      {"stripe_key", ShapeKind::Token, &kStripePrefix, {},
       {{{KeyChars::Alnum, 16, kUnbounded, ""}}}},
      {"google_api_key", ShapeKind::Token, &kGooglePrefix, {},
       {{{KeyChars::Base64Url, 35, 35, ""}}}},
      {"jwt", ShapeKind::Token, &kJwtPrefix, {},
       {{{KeyChars::Base64Url, 8, kUnbounded, ".eyJ"},
         {KeyChars::Base64Url, 8, kUnbounded, "."},
         {KeyChars::Base64Url, 8, kUnbounded, ""}}}},
      {"openai_key", ShapeKind::Token, &kOpenAiPrefix, {},
       {{{KeyChars::Base64Url, 32, kUnbounded, ""}}}},
  };
  static const bool fits = [] {
    for (const SecretRule& r : *rules) {
      if (r.forms.size() > kMaxForms) throw std::logic_error("secret rule with too many forms");
      if ((r.shape == ShapeKind::KeyBlock) == r.block_ends.empty())
        throw std::logic_error("secret rule with misplaced block ends");
      for (const TokenForm& f : r.forms) {
        if (f.size() > kMaxRuns || f.empty()) throw std::logic_error("secret rule form with a bad run count");
      }
    }
    return true;
  }();
  (void)fits;
  return *rules;
}

// ---------------------------------------------------------------------------
// Word edges as a reader sees the text
//
// A shape must stand as a word of its own, and the word is the one a reader
// of the text sees, not the bytes' run of word characters. One rule judges
// both edges of a shape (see glues_to_shape): the character a reader sees
// next to the shape's first or last character, with the marks on it, glues
// to the shape when it is a plain ASCII letter, digit or underscore, or a
// digit or connector of another script. A letter of another script (CJK,
// Cyrillic, an accented Latin letter, precomposed or not: Chinese and
// Japanese prose put no space around Latin tokens), an ASCII character with
// a mark on it (a keycap, "e" and a combining accent), a mark on the shape's
// own last character and every character outside the word class (an emoji,
// with its presentation selector or not) do not.
//
// In front of a shape, what ends in a letter or a digit may also be the end
// of an escape that a JSON string, a source literal or a URL shows literally
// (a backslash and "n", "%3D") or of a terminal control sequence (a colour
// code: ESC "[32m", a character set: ESC "(B"), raw or shown as an escape;
// a shape right after one starts a word. Behind a shape such a text starts
// with a character outside the word class, which ends the shape anyway.

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_octal_digit(char c) { return c >= '0' && c <= '7'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_mark_cp(char32_t cp) { return (U_GET_GC_MASK(static_cast<UChar32>(cp)) & U_GC_M_MASK) != 0; }

// Whether the character next to a shape's ASCII word character reads as
// part of the same word: `base` is that character and `marked` whether marks
// sit on it.
bool glues_to_shape(char32_t base, bool marked) {
  if (base < 0x80) return !marked && is_word_char_cp(base);
  return (U_GET_GC_MASK(static_cast<UChar32>(base)) & (U_GC_ND_MASK | U_GC_PC_MASK)) != 0;
}

// An escape as a text shows it: its lead, then `min` to `max` characters of
// one class; `radix` reads them as the number of the character shown (0:
// a letter that names it).
struct ShownEscape {
  std::string_view lead;
  bool (*member)(char);
  size_t min;
  size_t max;
  int radix;
};
constexpr ShownEscape kShownEscapes[] = {
    {"\\", is_ascii_letter, 1, 1, 0},  // \n \t \r \e ...
    {"\\", is_octal_digit, 1, 3, 8},   // \0 \033
    {"\\x", is_hex_digit, 2, 2, 16},
    {"\\u", is_hex_digit, 4, 4, 16},
    {"\\U", is_hex_digit, 8, 8, 16},
    {"%", is_hex_digit, 2, 2, 16},     // percent-encoding
};

// The character an escape's digits or letter show.
char32_t shown_character(const ShownEscape& e, std::string_view digits) {
  if (e.radix == 0) return digits == "e" || digits == "E" ? U'\x1B' : U'\uFFFD';
  char32_t value = 0;
  for (char c : digits) {
    const int d = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    value = value * static_cast<char32_t>(e.radix) + static_cast<char32_t>(d);
  }
  return value;
}

// Whether `before` ends in an escape as a text shows it; with `showing`, in
// one that shows that character.
bool ends_in_shown_escape(std::string_view before, std::optional<char32_t> showing = std::nullopt) {
  for (const ShownEscape& e : kShownEscapes) {
    size_t run = 0;
    while (run < e.max && run < before.size() && e.member(before[before.size() - 1 - run])) ++run;
    for (size_t n = e.min; n <= run; ++n) {
      if (!before.substr(0, before.size() - n).ends_with(e.lead)) continue;
      if (!showing || shown_character(e, before.substr(before.size() - n)) == *showing) return true;
    }
  }
  return false;
}

// Whether `before` ends in the control character `c`, itself or shown as an
// escape ("\x1b", "\u001b", "\033", "\e" for ESC).
bool ends_in_control(std::string_view before, char32_t c) {
  std::string raw;
  append_utf8(raw, c);
  return before.ends_with(raw) || ends_in_shown_escape(before, c);
}

bool in_range(char c, unsigned char lo, unsigned char hi) {
  return static_cast<unsigned char>(c) >= lo && static_cast<unsigned char>(c) <= hi;
}

// Whether `before` ends in a terminal control sequence (ECMA-48): a control
// sequence (ESC "[" or the one-byte CSI, parameter and intermediate bytes,
// a final byte) or an escape sequence (ESC, intermediate bytes, a final
// byte: ESC "M", ESC "(B"). The run of parameters is looked back over
// whatever its length (a 24-bit colour code holds dozens of bytes): every
// shape begins with a letter, which no such run holds, so the runs looked
// over for two places where shapes begin never share a byte.
bool ends_in_control_sequence(std::string_view before) {
  const size_t final_at = before.size() - 1;
  size_t k = final_at;
  if (in_range(before[final_at], 0x40, 0x7E)) {
    while (k > 0 && in_range(before[k - 1], 0x20, 0x3F)) --k;
    const std::string_view opened = before.substr(0, k);
    if (ends_in_control(opened, 0x9B)) return true;
    if (opened.ends_with('[') && ends_in_control(opened.substr(0, opened.size() - 1), 0x1B)) return true;
  }
  k = final_at;
  if (!in_range(before[final_at], 0x30, 0x7E)) return false;
  while (k > 0 && in_range(before[k - 1], 0x20, 0x2F)) --k;
  return ends_in_control(before.substr(0, k), 0x1B);
}

// Whether a shape may begin at `pos`: one that begins with a word character
// must begin a word as a reader sees the text.
bool begins_word(std::string_view text, size_t pos) {
  if (pos == 0 || pos >= text.size() || !is_ascii_word_byte(static_cast<unsigned char>(text[pos]))) return true;
  // The character before, past the marks on it.
  size_t end = pos;
  char32_t base = previous_code_point(text, end);
  bool marked = false;
  while (end > 0 && is_mark_cp(base)) {
    marked = true;
    base = previous_code_point(text, end);
  }
  if (!glues_to_shape(base, marked)) return true;
  const std::string_view before = text.substr(0, pos);
  return base < 0x80 && (ends_in_shown_escape(before) || ends_in_control_sequence(before));
}

// Whether a shape whose last character is an ASCII word character may end
// at `pos` (the text's end counts as no character).
bool ends_word(std::string_view text, size_t pos) {
  if (pos >= text.size()) return true;
  size_t at = pos;
  const char32_t next = next_code_point(text, at);
  const bool marked = at < text.size() && is_mark_cp(next_code_point(text, at));
  return !glues_to_shape(next, marked);
}

// Whether a word character of the engine's class starts at `pos`; a
// continuation byte or an invalid byte is none.
bool is_word_at(std::string_view text, size_t pos) {
  if (pos >= text.size()) return false;
  return is_word_char_cp(next_code_point(text, pos));
}

// Whether a key run may end at `pos`, after its key character at pos - 1:
// after a word character where a word ends as a reader sees it, after one
// outside the word class ("-") where a word begins (as a \b would).
bool boundary_after_key_char(std::string_view text, size_t pos) {
  if (is_ascii_word_byte(static_cast<unsigned char>(text[pos - 1]))) return ends_word(text, pos);
  return is_word_at(text, pos);
}

// The leftmost match of `re` at or after `from` that begins a word.
std::optional<RegexMatch> find_word_start(const Regex& re, std::string_view text, size_t from) {
  while (from <= text.size()) {
    auto m = re.find(text, from);
    if (!m || begins_word(text, m->start())) return m;
    from = m->start() + 1;
  }
  return std::nullopt;
}

// Which form of a rule a match of its start pattern opens: capture group
// i + 1 marks form i.
size_t matched_form(const RegexMatch& m, size_t forms) {
  size_t form = 0;
  for (size_t g = 1; g <= forms && g < m.groups.size(); ++g) {
    if (m.has(g)) form = g - 1;
  }
  return form;
}

// The first opening boundary of a private-key block at or after `from`.
std::optional<KeyBlockBoundary> key_block_begin(const SecretRule& rule, std::string_view text, size_t from) {
  auto m = find_word_start(rule.start->get(), text, from);
  if (!m) return std::nullopt;
  return KeyBlockBoundary{m->start(), m->end(), matched_form(*m, rule.block_ends.size())};
}

// The first closing boundary of `form` at or after `from`.
std::optional<std::pair<size_t, size_t>> key_block_end(const SecretRule& rule, std::string_view text, size_t from,
                                                       size_t form) {
  if (form >= rule.block_ends.size()) return std::nullopt;
  auto m = find_word_start(rule.block_ends[form]->get(), text, from);
  if (!m) return std::nullopt;
  return std::make_pair(m->start(), m->end());
}

// The extent of the last measured run of one KeyRun, so that candidates that
// begin inside the same run do not measure it again.
struct RunMemo {
  size_t from = std::string_view::npos;  // where the measurement started
  size_t end = 0;                        // first position after the run
  bool boundary_known = false;
  std::optional<size_t> last_boundary;   // rightmost boundary in (from, end]
};

// With `cut`, the text was cut short at its end (see
// redact_secrets_of_cut_text): a run that reaches the end may go on past it,
// so it matches with fewer key characters than it needs, as long as one
// follows the vendor prefix; so does a run whose literal the cut splits.
class TokenMatcher {
 public:
  TokenMatcher(const SecretRule& rule, std::string_view text, bool cut) : rule_(rule), text_(text), cut_(cut) {}

  // The leftmost match at or after `offset`.
  std::optional<std::pair<size_t, size_t>> next(size_t offset) {
    while (auto m = find_word_start(rule_.start->get(), text_, offset)) {
      const size_t form = matched_form(*m, rule_.forms.size());
      if (auto end = match_runs(form, m->end())) return std::make_pair(m->start(), *end);
      offset = m->start() + 1;
    }
    return std::nullopt;
  }

 private:
  size_t run_end(RunMemo& memo, KeyChars chars, size_t pos) {
    if (memo.from != std::string_view::npos && pos >= memo.from && pos <= memo.end) return memo.end;
    size_t end = pos;
    while (end < text_.size() && is_key_char(chars, static_cast<unsigned char>(text_[end]))) ++end;
    memo = RunMemo{pos, end, false, std::nullopt};
    return end;
  }

  std::optional<size_t> last_boundary(RunMemo& memo) {
    if (!memo.boundary_known) {
      memo.boundary_known = true;
      for (size_t e = memo.end; e > memo.from; --e) {
        if (boundary_after_key_char(text_, e)) {
          memo.last_boundary = e;
          break;
        }
      }
    }
    return memo.last_boundary;
  }

  std::optional<size_t> match_runs(size_t form, size_t pos) {
    const TokenForm& runs = rule_.forms[form];
    const size_t keys_from = pos;
    for (size_t i = 0; i < runs.size(); ++i) {
      const KeyRun& run = runs[i];
      RunMemo& memo = memos_[form][i];
      size_t end = run_end(memo, run.chars, pos);
      const bool within_max = run.max == kUnbounded || end - pos <= run.max;
      if (cut_ && end == text_.size() && end > keys_from && within_max) return end;
      size_t lo = pos + run.min;
      if (end < lo) return std::nullopt;
      bool last = i + 1 == runs.size();
      if (!last) {
        if (!within_max) return std::nullopt;
        const std::string_view rest = text_.substr(end);
        if (cut_ && rest.size() < run.followed_by.size() && run.followed_by.starts_with(rest)) return text_.size();
        if (text_.substr(end, run.followed_by.size()) != run.followed_by) return std::nullopt;
        pos = end + run.followed_by.size();
        continue;
      }
      if (run.max != kUnbounded) {
        size_t hi = std::min(end, pos + run.max);
        for (size_t e = hi; e >= lo && e > pos; --e) {
          if (boundary_after_key_char(text_, e)) return e;
        }
        return std::nullopt;
      }
      auto b = last_boundary(memo);
      if (b && *b >= lo) return *b;
      return std::nullopt;
    }
    return std::nullopt;
  }

  const SecretRule& rule_;
  std::string_view text_;
  bool cut_;
  std::array<std::array<RunMemo, kMaxRuns>, kMaxForms> memos_{};
};

// Finds the matches of one rule, left to right, non-overlapping. With
// `first_only`, stops after the first; with `cut`, the text was cut short at
// its end (see TokenMatcher).
std::vector<std::pair<size_t, size_t>> rule_matches(const SecretRule& rule, std::string_view text, bool first_only,
                                                    bool cut) {
  std::vector<std::pair<size_t, size_t>> out;
  if (rule.shape == ShapeKind::KeyBlock) {
    size_t offset = 0;
    while (auto begin = key_block_begin(rule, text, offset)) {
      auto end = key_block_end(rule, text, begin->end, begin->form);
      size_t stop = end ? end->second : text.size();
      out.emplace_back(begin->begin, stop);
      if (first_only || !end) break;
      offset = stop;
    }
    return out;
  }
  TokenMatcher matcher(rule, text, cut);
  size_t offset = 0;
  while (auto m = matcher.next(offset)) {
    out.push_back(*m);
    if (first_only) break;
    offset = m->second;
  }
  return out;
}

}  // namespace

const std::vector<std::string_view>& secret_rule_kinds() {
  static const Immortal<std::vector<std::string_view>> kinds([] {
    std::vector<std::string_view> k;
    for (const SecretRule& r : secret_rules()) k.push_back(r.kind);
    return k;
  }());
  return *kinds;
}

bool is_secret_rel_path(std::string_view path) {
  auto name = path_file_name(path);
  if (!name) return false;
  // Names are compared as bytes: a name with bytes that are not UTF-8 is
  // still judged by its extension rather than waved through.
  if (contains(kSecretFileNames, *name)) return true;
  size_t dot = name->rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  return contains(kSecretExtensions, name->substr(dot + 1));
}

namespace {

// Applies the rules in turn to a text the caller owns; each rule that
// matches rewrites it once, so no more than two copies exist at a time.
RedactionReport redact_owned(std::string& text, bool cut) {
  RedactionReport report;
  for (const SecretRule& rule : secret_rules()) {
    auto matches = rule_matches(rule, text, false, cut);
    if (matches.empty()) continue;
    report.count += matches.size();
    report.categories.emplace_back(rule.kind);
    std::string marker = "[REDACTED:" + std::string(rule.kind) + "]";
    std::string out;
    out.reserve(text.size());
    size_t last = 0;
    for (const auto& [start, end] : matches) {
      out.append(text, last, start - last);
      out += marker;
      last = end;
    }
    out.append(text, last, std::string::npos);
    text = std::move(out);
  }
  return report;
}

// Redacts `text` in place; leaves it untouched when nothing matches.
RedactionReport redact_in_place(std::string& text, bool cut) {
  for (const SecretRule& rule : secret_rules()) {
    if (!rule_matches(rule, text, true, cut).empty()) return redact_owned(text, cut);
  }
  return {};
}

}  // namespace

std::pair<std::string, RedactionReport> redact_secrets(std::string_view input) {
  std::string text(input);
  RedactionReport report = redact_owned(text, false);
  return {std::move(text), std::move(report)};
}

RedactionReport redact_secrets_if_any(std::string& text) { return redact_in_place(text, false); }

RedactionReport redact_secrets_of_cut_text(std::string& text) { return redact_in_place(text, true); }

std::optional<KeyBlockBoundary> find_private_key_begin(std::string_view text, size_t from) {
  return key_block_begin(secret_rules().front(), text, from);
}

std::optional<std::pair<size_t, size_t>> find_private_key_end(std::string_view text, size_t from, size_t form) {
  return key_block_end(secret_rules().front(), text, from, form);
}

std::span<const std::string_view> private_key_boundary_marks() {
  // PEM boundaries end in "PRIVATE KEY-----", OpenPGP armor lines in
  // "KEY BLOCK-----", SSH2 boundaries in "PRIVATE KEY ----"; a PuTTY file
  // opens with its header and closes with its MAC (or, in version 1, hash)
  // line.
  static constexpr std::string_view kMarks[] = {"PRIVATE KEY-----", "KEY BLOCK-----", "PRIVATE KEY ----",
                                                "PuTTY-User-Key-File-", "Private-MAC:", "Private-Hash:"};
  return kMarks;
}

bool may_hold_private_key_boundary(std::string_view text) {
  for (std::string_view mark : private_key_boundary_marks())
    if (text.find(mark) != std::string_view::npos) return true;
  return false;
}

bool KeyBlockLines::read(std::string_view line) {
  bool covered = in_block_;
  if (may_hold_private_key_boundary(line)) {
    size_t pos = 0;
    for (;;) {
      if (!in_block_) {
        auto begin = find_private_key_begin(line, pos);
        if (!begin) break;
        in_block_ = true;
        form_ = begin->form;
        start_ = line_no_;
        covered = true;
        pos = begin->end;
      }
      auto end = find_private_key_end(line, pos, form_);
      if (!end) break;
      blocks_.emplace_back(start_, line_no_);
      in_block_ = false;
      pos = end->second;
    }
  }
  ++line_no_;
  return covered;
}

bool KeyBlockLines::skip(uint64_t lines) {
  line_no_ += lines;
  return in_block_;
}

std::vector<std::pair<uint64_t, uint64_t>> KeyBlockLines::finish() {
  if (in_block_) blocks_.emplace_back(start_, line_no_ - 1);
  in_block_ = false;
  return std::move(blocks_);
}

std::vector<std::pair<uint64_t, uint64_t>> private_key_block_lines(std::string_view text) {
  if (!may_hold_private_key_boundary(text)) return {};
  KeyBlockLines blocks;
  for (size_t at = 0;;) {
    const size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos) {
      if (at < text.size()) blocks.read(text.substr(at));
      break;
    }
    blocks.read(text.substr(at, nl - at));
    at = nl + 1;
  }
  return blocks.finish();
}

std::vector<std::pair<uint64_t, uint64_t>> private_key_block_lines_of_piece(std::string_view piece) {
  if (!may_hold_private_key_boundary(piece)) return {};
  std::vector<std::pair<uint64_t, uint64_t>> out;
  // The first line with a boundary: a closing one before any opening one
  // ends a block that began before the piece.
  uint64_t line_no = 1;
  for (size_t at = 0; at <= piece.size(); ++line_no) {
    const size_t nl = std::min(piece.find('\n', at), piece.size());
    const std::string_view line = piece.substr(at, nl - at);
    at = nl + 1;
    if (!may_hold_private_key_boundary(line)) continue;
    const auto begin = find_private_key_begin(line, 0);
    std::optional<size_t> end;
    for (size_t form = 0; form < secret_rules().front().block_ends.size(); ++form)
      if (auto e = find_private_key_end(line, 0, form); e && (!end || e->first < *end)) end = e->first;
    if (end && (!begin || *end < begin->begin)) out.emplace_back(0, line_no);
    break;
  }
  const auto own = private_key_block_lines(piece);
  out.insert(out.end(), own.begin(), own.end());
  return out;
}

bool may_show_private_key_body(std::string_view piece) {
  constexpr size_t kMinBodyRun = 16;
  constexpr std::string_view kAround = " \t\r\"'`+,;()\\";
  for (size_t at = 0; at < piece.size();) {
    const size_t nl = std::min(piece.find('\n', at), piece.size());
    std::string_view line = piece.substr(at, nl - at);
    at = nl + 1;
    if (line.size() < kMinBodyRun) continue;
    // The line's core: without what a string literal puts around it ("...\n" +).
    for (bool trimmed = true; trimmed && !line.empty();) {
      trimmed = false;
      if (kAround.find(line.front()) != std::string_view::npos) {
        line.remove_prefix(1);
        trimmed = true;
      }
      if (line.ends_with("\\n")) {
        line.remove_suffix(2);
        trimmed = true;
      } else if (!line.empty() && kAround.find(line.back()) != std::string_view::npos) {
        line.remove_suffix(1);
        trimmed = true;
      }
    }
    if (line.size() < kMinBodyRun) continue;
    bool base64 = true, mixed = false;
    for (char c : line) {
      const bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
      const bool other = (c >= '0' && c <= '9') || c == '+' || c == '/';
      if (!alpha && !other && c != '=') {
        base64 = false;
        break;
      }
      mixed = mixed || other;
    }
    if (base64 && mixed) return true;
  }
  return false;
}

std::optional<std::pair<std::string, uint64_t>> redact_key_block_lines(
    std::string_view piece, uint64_t first_line, std::span<const std::pair<uint64_t, uint64_t>> blocks) {
  if (blocks.empty()) return std::nullopt;
  const uint64_t lines = static_cast<uint64_t>(std::count(piece.begin(), piece.end(), '\n')) +
                         (piece.empty() || piece.back() == '\n' ? 0 : 1);
  const uint64_t last_line = first_line + lines - 1;
  // The blocks that reach into the piece, less those it holds whole.
  std::vector<std::pair<uint64_t, uint64_t>> own;
  std::vector<std::pair<uint64_t, uint64_t>> hidden;
  bool own_known = false;
  for (const auto& [from, to] : blocks) {
    if (to < first_line || from > last_line) continue;
    if (from >= first_line && to <= last_line) {
      if (!own_known) {
        own = private_key_block_lines(piece);
        own_known = true;
      }
      const std::pair<uint64_t, uint64_t> local{from - first_line + 1, to - first_line + 1};
      if (std::find(own.begin(), own.end(), local) != own.end()) continue;
    }
    hidden.emplace_back(from, to);
  }
  if (hidden.empty()) return std::nullopt;
  constexpr std::string_view kMarker = "[REDACTED:private_key]";
  std::string out;
  out.reserve(piece.size());
  uint64_t replaced = 0;
  size_t next = 0;
  uint64_t line_no = first_line;
  for (size_t at = 0; at < piece.size(); ++line_no) {
    const size_t nl = std::min(piece.find('\n', at), piece.size());
    const std::string_view line = piece.substr(at, nl - at);
    while (next < hidden.size() && hidden[next].second < line_no) ++next;
    if (next < hidden.size() && hidden[next].first <= line_no) {
      out += kMarker;
      if (line.ends_with('\r')) out += '\r';
      ++replaced;
    } else {
      out += line;
    }
    if (nl < piece.size()) out += '\n';
    at = nl + 1;
  }
  return std::make_pair(std::move(out), replaced);
}

void merge_redactions(RedactionReport& total, const RedactionReport& report) {
  total.count += report.count;
  for (const std::string& c : report.categories) {
    bool seen = false;
    for (const std::string& t : total.categories) {
      if (t == c) {
        seen = true;
        break;
      }
    }
    if (!seen) total.categories.push_back(c);
  }
}

}  // namespace quorvel
