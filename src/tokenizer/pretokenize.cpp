#include "tokenizer/pretokenize.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include <unicode/uchar.h>

namespace quorvel {
namespace {

constexpr uint8_t kU = PreTokenizer::kUpperish;
constexpr uint8_t kW = PreTokenizer::kLowerish;
constexpr uint8_t kL = PreTokenizer::kLetter;
constexpr uint8_t kN = PreTokenizer::kNumber;
constexpr uint8_t kS = PreTokenizer::kSpace;
constexpr uint8_t kNl = PreTokenizer::kNewline;

uint8_t unicode_class(UChar32 c) {
  uint8_t k = 0;
  switch (u_charType(c)) {
    case U_UPPERCASE_LETTER:
    case U_TITLECASE_LETTER:
      k = kU | kL;
      break;
    case U_LOWERCASE_LETTER:
      k = kW | kL;
      break;
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
      k = kU | kW | kL;
      break;
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
      k = kU | kW;
      break;
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
      k = kN;
      break;
    default:
      break;
  }
  if (u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) k |= kS;
  if (c == '\r' || c == '\n') k |= kNl;
  return k;
}

// The reference pattern classifies characters by Unicode 16.0, the ICU
// library here by an older version. These are the code points whose class
// differs between ICU 72 (Unicode 15.0) and Unicode 16.0 (letters, marks and
// numbers added in 15.1 and 16.0), with their Unicode 16.0 class; they take
// precedence over ICU.
struct ClassRange {
  char32_t first, last;
  uint8_t cls;
};
constexpr ClassRange kUnicode16Classes[] = {
    {0x0897, 0x0897, kU | kW},
    {0x1C89, 0x1C89, kU | kL},
    {0x1C8A, 0x1C8A, kW | kL},
    {0xA7CB, 0xA7CC, kU | kL},
    {0xA7CD, 0xA7CD, kW | kL},
    {0xA7DA, 0xA7DA, kU | kL},
    {0xA7DB, 0xA7DB, kW | kL},
    {0xA7DC, 0xA7DC, kU | kL},
    {0x105C0, 0x105F3, kU | kW | kL},
    {0x10D40, 0x10D49, kN},
    {0x10D4A, 0x10D4F, kU | kW | kL},
    {0x10D50, 0x10D65, kU | kL},
    {0x10D69, 0x10D6D, kU | kW},
    {0x10D6F, 0x10D6F, kU | kW | kL},
    {0x10D70, 0x10D85, kW | kL},
    {0x10EC2, 0x10EC4, kU | kW | kL},
    {0x10EFC, 0x10EFC, kU | kW},
    {0x11380, 0x11389, kU | kW | kL},
    {0x1138B, 0x1138B, kU | kW | kL},
    {0x1138E, 0x1138E, kU | kW | kL},
    {0x11390, 0x113B5, kU | kW | kL},
    {0x113B7, 0x113B7, kU | kW | kL},
    {0x113B8, 0x113C0, kU | kW},
    {0x113C2, 0x113C2, kU | kW},
    {0x113C5, 0x113C5, kU | kW},
    {0x113C7, 0x113CA, kU | kW},
    {0x113CC, 0x113D0, kU | kW},
    {0x113D1, 0x113D1, kU | kW | kL},
    {0x113D2, 0x113D2, kU | kW},
    {0x113D3, 0x113D3, kU | kW | kL},
    {0x113E1, 0x113E2, kU | kW},
    {0x116D0, 0x116E3, kN},
    {0x11BC0, 0x11BE0, kU | kW | kL},
    {0x11BF0, 0x11BF9, kN},
    {0x11F5A, 0x11F5A, kU | kW},
    {0x13460, 0x143FA, kU | kW | kL},
    {0x16100, 0x1611D, kU | kW | kL},
    {0x1611E, 0x1612F, kU | kW},
    {0x16130, 0x16139, kN},
    {0x16D40, 0x16D6C, kU | kW | kL},
    {0x16D70, 0x16D79, kN},
    {0x18CFF, 0x18CFF, kU | kW | kL},
    {0x1CCF0, 0x1CCF9, kN},
    {0x1E5D0, 0x1E5ED, kU | kW | kL},
    {0x1E5EE, 0x1E5EF, kU | kW},
    {0x1E5F0, 0x1E5F0, kU | kW | kL},
    {0x1E5F1, 0x1E5FA, kN},
    {0x2EBF0, 0x2EE5D, kU | kW | kL},
};

inline bool is_symbol(uint8_t cls) { return (cls & (kS | kL | kN)) == 0; }  // [^\s\p{L}\p{N}]
inline bool is_mark(uint8_t cls) { return (cls & (kU | kW)) && !(cls & kL); }

}  // namespace

PreTokenizer PreTokenizer::build() {
  constexpr UChar32 kEnd = 0x110000;
  std::vector<uint8_t> classes(kEnd);
  for (UChar32 c = 0; c < kEnd; ++c) classes[c] = unicode_class(c);
  for (const ClassRange& r : kUnicode16Classes)
    for (char32_t c = r.first; c <= r.last; ++c) classes[c] = r.cls;

  // Two-level table: identical blocks of 256 code points are stored once.
  PreTokenizer t;
  t.block_of_.assign(kEnd >> 8, 0);
  std::unordered_map<std::string_view, uint16_t> seen;
  for (UChar32 base = 0; base < kEnd; base += 256) {
    std::string_view block(reinterpret_cast<const char*>(classes.data()) + base, 256);
    auto [it, fresh] = seen.try_emplace(block, static_cast<uint16_t>(seen.size()));
    if (fresh) t.blocks_.insert(t.blocks_.end(), block.begin(), block.end());
    t.block_of_[base >> 8] = it->second;
  }
  std::copy(classes.begin(), classes.begin() + 128, t.ascii_);
  return t;
}

// One scan over one text; each alternative of the pattern is a member that
// returns the end of its match at a position, or 0 when it does not match
// (a match is never empty, so 0 is never a valid end).
struct PieceScanner {
  const PreTokenizer& t;
  const uint8_t* s;
  size_t n;

  struct Char {
    uint8_t cls;
    uint8_t len;
  };

  Char at(size_t i) const {
    uint8_t b = s[i];
    if (b < 0x80) return {t.ascii_[b], 1};
    return decode(i);
  }

  // Strict UTF-8; an invalid byte is a one-byte symbol.
  Char decode(size_t i) const {
    uint8_t b = s[i];
    auto cont = [&](size_t k, uint8_t lo = 0x80, uint8_t hi = 0xBF) {
      return i + k < n && s[i + k] >= lo && s[i + k] <= hi;
    };
    uint32_t cp;
    uint8_t len;
    if (b >= 0xC2 && b <= 0xDF && cont(1)) {
      cp = (uint32_t{b} & 0x1F) << 6 | (s[i + 1] & 0x3F);
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF &&
               cont(1, b == 0xE0 ? 0xA0 : 0x80, b == 0xED ? 0x9F : 0xBF) && cont(2)) {
      cp = (uint32_t{b} & 0x0F) << 12 | (uint32_t{s[i + 1]} & 0x3F) << 6 | (s[i + 2] & 0x3F);
      len = 3;
    } else if (b >= 0xF0 && b <= 0xF4 &&
               cont(1, b == 0xF0 ? 0x90 : 0x80, b == 0xF4 ? 0x8F : 0xBF) && cont(2) && cont(3)) {
      cp = (uint32_t{b} & 0x07) << 18 | (uint32_t{s[i + 1]} & 0x3F) << 12 |
           (uint32_t{s[i + 2]} & 0x3F) << 6 | (s[i + 3] & 0x3F);
      len = 4;
    } else {
      return {0, 1};
    }
    return {t.blocks_[size_t{t.block_of_[cp >> 8]} * 256 + (cp & 0xFF)], len};
  }

  size_t run(size_t i, uint8_t any_of) const {
    while (i < n) {
      Char c = at(i);
      if (!(c.cls & any_of)) break;
      i += c.len;
    }
    return i;
  }

  // (?i:'s|'t|'re|'ve|'m|'ll|'d)? at e; case folding also maps U+017F to s.
  size_t contraction(size_t e) const {
    if (e + 1 >= n || s[e] != '\'') return e;
    uint8_t c = s[e + 1] | 0x20;
    if (c == 's' || c == 't' || c == 'm' || c == 'd') return e + 2;
    if (e + 2 < n) {
      uint8_t c2 = s[e + 2] | 0x20;
      if ((c == 'r' || c == 'v') && c2 == 'e') return e + 3;
      if (c == 'l' && c2 == 'l') return e + 3;
      if (s[e + 1] == 0xC5 && s[e + 2] == 0xBF) return e + 3;
    }
    return e;
  }

  // [\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+ then the
  // contraction, from q. The greedy upper-ish run gives back characters until
  // the lower-ish run can start.
  size_t upper_then_lower(size_t q) const {
    size_t u = q, last_lowerish_end = 0;
    while (u < n) {
      Char c = at(u);
      if (!(c.cls & kU)) break;
      u += c.len;
      if (c.cls & kW) last_lowerish_end = u;
    }
    if (u < n && (at(u).cls & kW)) return contraction(run(u, kW));
    // Backtracked: the last lower-ish character of the run starts the lower
    // run, which ends right after it (what follows is not lower-ish).
    return last_lowerish_end ? contraction(last_lowerish_end) : 0;
  }

  // [\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]* then the
  // contraction, from q.
  size_t upper_run(size_t q) const {
    if (q >= n || !(at(q).cls & kU)) return 0;
    return contraction(run(run(q, kU), kW));
  }

  // \p{N}{1,3}
  size_t digits(size_t p) const {
    size_t e = p;
    for (int k = 0; k < 3 && e < n; ++k) {
      Char c = at(e);
      if (!(c.cls & kN)) break;
      e += c.len;
    }
    return e;
  }

  // [^\s\p{L}\p{N}]+[\r\n/]* from q (the first character is a symbol).
  size_t symbols(size_t q) const {
    size_t e = q;
    while (e < n) {
      Char c = at(e);
      if (!is_symbol(c.cls)) break;
      e += c.len;
    }
    while (e < n && (s[e] == '\r' || s[e] == '\n' || s[e] == '/')) ++e;
    return e;
  }

  // \s*[\r\n]+ | \s+(?!\S) | \s+ from p (p is white space).
  size_t spaces(size_t p) const {
    size_t e = p, last_start = p, newline_end = 0;
    while (e < n) {
      Char c = at(e);
      if (!(c.cls & kS)) break;
      last_start = e;
      e += c.len;
      if (c.cls & kNl) newline_end = e;
    }
    if (newline_end) return newline_end;  // up to the run's last \r or \n
    if (e == n) return e;                 // nothing follows: the whole run
    if (last_start > p) return last_start;  // leave the last space for the next word
    return e;
  }

  size_t piece_end(size_t p) const {
    Char c0 = at(p);
    if (c0.cls & kL) {
      size_t e = upper_then_lower(p);
      return e ? e : upper_run(p);
    }
    if (c0.cls & kN) return digits(p);
    if (c0.cls & kNl) return spaces(p);
    // c0 may serve as the one-character prefix [^\r\n\p{L}\p{N}] of a word.
    size_t q = p + c0.len;
    if (size_t e = upper_then_lower(q)) return e;
    if (is_mark(c0.cls)) return upper_then_lower(p);  // a mark is itself lower-ish
    if (size_t e = upper_run(q)) return e;
    if (s[p] == ' ') {
      if (q < n && is_symbol(at(q).cls)) return symbols(q);
    } else if (!(c0.cls & kS)) {
      return symbols(p);
    }
    return spaces(p);
  }
};

size_t PreTokenizer::piece_end(std::string_view text, size_t pos) const {
  PieceScanner scan{*this, reinterpret_cast<const uint8_t*>(text.data()), text.size()};
  return scan.piece_end(pos);
}

}  // namespace quorvel
