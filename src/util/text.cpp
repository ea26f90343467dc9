/*
 * Checks, repairs, decodes, encodes, lowercases, trims and splits UTF-8 text. Decoding rests on
 * one strict sequence check: its 0 makes the decoder yield U+FFFD and move one byte, while the
 * lossy copy replaces a whole broken prefix at once. Trimming, whitespace splitting and run
 * finding walk with that decoder and put each code point to a class test, partly answered by ICU.
 * No state is kept between calls, and the functions returning views point into the caller's text,
 * which must outlive them.
 */
#include "util/text.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace quorvel {
namespace {

// Length of the valid UTF-8 sequence at `pos`, or 0 when it is invalid.
size_t valid_sequence_length(std::string_view s, size_t pos) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  // The lead byte is read unchecked, so `pos` must be below the size; the bytes after it are
  // bounds-checked here.
  unsigned char c = p[pos];
  if (c < 0x80) return 1;
  // C0 and C1 could only start overlong forms of ASCII, so two-byte leads begin at C2.
  if (c >= 0xC2 && c <= 0xDF) {
    return (pos + 1 < n && (p[pos + 1] & 0xC0) == 0x80) ? 2 : 0;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (pos + 1 >= n) return 0;
    unsigned char c1 = p[pos + 1];
    // After E0, a second byte below A0 would be an overlong form; after ED, one above 9F would
    // encode a surrogate (U+D800 to U+DFFF).
    if (c == 0xE0 && (c1 < 0xA0 || c1 > 0xBF)) return 0;
    if (c == 0xED && (c1 < 0x80 || c1 > 0x9F)) return 0;
    if ((c1 & 0xC0) != 0x80) return 0;
    if (pos + 2 >= n || (p[pos + 2] & 0xC0) != 0x80) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (pos + 1 >= n) return 0;
    unsigned char c1 = p[pos + 1];
    // F0 followed by less than 90 is overlong, and F4 followed by more than 8F would pass
    // U+10FFFF, which is F4 8F BF BF.
    if (c == 0xF0 && (c1 < 0x90 || c1 > 0xBF)) return 0;
    if (c == 0xF4 && (c1 < 0x80 || c1 > 0x8F)) return 0;
    if ((c1 & 0xC0) != 0x80) return 0;
    if (pos + 2 >= n || (p[pos + 2] & 0xC0) != 0x80) return 0;
    if (pos + 3 >= n || (p[pos + 3] & 0xC0) != 0x80) return 0;
    return 4;
  }
  return 0;
}

// Length of the maximal prefix of an invalid sequence at `pos` (at least 1),
// so that each maximal subpart becomes one U+FFFD.
size_t invalid_subpart_length(std::string_view s, size_t pos) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  unsigned char c = p[pos];
  size_t need = 0;
  // Only the first continuation byte can have a narrower range than 80..BF; the limits match those
  // in valid_sequence_length.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) need = 1;
  else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    // A stray continuation byte, or a byte that can never lead a sequence, is replaced on its own.
    return 1;
  }
  size_t len = 1;
  // Stops before the first byte that does not fit, so that byte is read afresh: for E2 82 41 the
  // result is 2, and 41 survives as "A".
  for (size_t k = 0; k < need; ++k) {
    if (pos + len >= n) break;
    unsigned char b = p[pos + len];
    unsigned char l = k == 0 ? lo : 0x80, h = k == 0 ? hi : 0xBF;
    if (b < l || b > h) break;
    ++len;
  }
  return len;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    // ASCII, the bulk of paths and code, eight bytes at a time.
    if (i + 8 <= bytes.size()) {
      uint64_t word;
      std::memcpy(&word, bytes.data() + i, 8);
      // The mask picks the top bit of each byte, so byte order does not matter. A word with any
      // non-ASCII byte falls through to the single-step code below, as does a tail shorter than
      // eight bytes.
      if ((word & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t l = valid_sequence_length(bytes, i);
    if (l == 0) return false;
    i += l;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    size_t l = valid_sequence_length(bytes, i);
    if (l) {
      out.append(bytes.substr(i, l));
      i += l;
    } else {
      // U+FFFD takes three bytes, so the result can outgrow the reserved size: a lone FF becomes
      // EF BF BD.
      out += "\xEF\xBF\xBD";
      i += invalid_subpart_length(bytes, i);
    }
  }
  return out;
}

std::string to_lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Bytes of multi-byte sequences are all 80 or above, so they pass through unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 0x20);
  }
  return out;
}

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string to_lower(std::string_view text) {
  bool ascii = true;
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) return to_lower_ascii(text);
  // Malformed bytes are made U+FFFD before ICU sees the text.
  std::string valid = is_valid_utf8(text) ? std::string(text) : utf8_lossy(text);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(valid);
  // The root locale keeps the result independent of the machine's settings. The length may change:
  // U+0130 (two bytes) becomes "i" and U+0307 (three bytes).
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// Needs `pos` below the size, and moves it forward by at least one byte, which is what makes the
// loops over it end.
char32_t next_code_point(std::string_view text, size_t& pos) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  size_t l = valid_sequence_length(text, pos);
  char32_t cp;
  switch (l) {
    case 1: cp = p[pos]; break;
    case 2: cp = ((p[pos] & 0x1F) << 6) | (p[pos + 1] & 0x3F); break;
    case 3: cp = ((p[pos] & 0x0F) << 12) | ((p[pos + 1] & 0x3F) << 6) | (p[pos + 2] & 0x3F); break;
    case 4:
      cp = ((p[pos] & 0x07) << 18) | ((p[pos + 1] & 0x3F) << 12) | ((p[pos + 2] & 0x3F) << 6) |
           (p[pos + 3] & 0x3F);
      break;
    // Moves one byte, not a whole broken prefix: E2 82 41 gives two U+FFFD here but one in
    // utf8_lossy, so counts taken before and after repair can differ.
    default:
      pos += 1;
      return 0xFFFD;
  }
  pos += l;
  return cp;
}

// Needs `end` of at least 1. Steps back over at most three continuation bytes to a possible lead,
// then decodes forward from there.
char32_t previous_code_point(std::string_view text, size_t& end) {
  size_t start = end - 1;
  for (int i = 0; i < 3 && start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80; ++i) --start;
  size_t pos = start;
  const char32_t cp = next_code_point(text, pos);
  // The decoded sequence must finish exactly at `end`; otherwise the last byte stands alone as
  // U+FFFD. For "a" followed by 80, decoding "a" stops at 1, not 2, so only the 80 is consumed.
  if (pos != end) {
    --end;
    return 0xFFFD;
  }
  end = start;
  return cp;
}

std::string truncate_chars(std::string_view text, size_t n) {
  size_t pos = 0;
  // Cuts between code points, never inside a valid sequence; a malformed byte counts as one, and a
  // large `n` keeps the whole text.
  for (size_t i = 0; i < n && pos < text.size(); ++i) next_code_point(text, pos);
  return std::string(text.substr(0, pos));
}

// The inverse of next_code_point for valid code points; the caller must pass no surrogate and
// nothing above U+10FFFF.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // For U+20AC the three bytes are E0|2, 80|2 and 80|2C, that is E2 82 AC.
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

size_t count_code_points(std::string_view text) {
  size_t n = 0, pos = 0;
  while (pos < text.size()) {
    next_code_point(text, pos);
    ++n;
  }
  return n;
}

bool is_upper_cp(char32_t cp) { return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_UPPERCASE); }
bool is_alphabetic_cp(char32_t cp) {
  return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_ALPHABETIC);
}
bool is_alphanumeric_cp(char32_t cp) {
  // The number categories are added to the alphabetic property, so "²" counts here though
  // is_word_char_cp rejects it.
  return is_alphabetic_cp(cp) || u_charType(static_cast<UChar32>(cp)) == U_DECIMAL_DIGIT_NUMBER ||
         u_charType(static_cast<UChar32>(cp)) == U_LETTER_NUMBER ||
         u_charType(static_cast<UChar32>(cp)) == U_OTHER_NUMBER;
}
bool is_word_char_cp(char32_t cp) {
  if (cp < 0x80) return cp == '_' || (cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
  // Letters, marks, decimal digits and connector punctuation: the same set as the regex engine's
  // \w, so change neither alone.
  return (U_GET_GC_MASK(static_cast<UChar32>(cp)) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_ND_MASK | U_GC_PC_MASK)) != 0;
}
bool is_whitespace_cp(char32_t cp) {
  // ASCII's White_Space characters are TAB..CR and the space; trims run per
  // line, so the common case stays out of ICU.
  if (cp < 0x80) return is_ascii_whitespace_byte(static_cast<unsigned char>(cp));
  return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_WHITE_SPACE);
}

bool is_control_cp(char32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

bool has_control_cp(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    // Decodes instead of scanning bytes, because 80..9F also occur as continuation bytes: "É" is
    // C3 89 and holds no control character.
    if (is_control_cp(next_code_point(text, pos))) return true;
  }
  return false;
}

std::string_view trim_leading_whitespace(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    // Decoding moves a copy, so `begin` passes a code point only once it is known to be
    // whitespace.
    size_t pos = begin;
    if (!is_whitespace_cp(next_code_point(text, pos))) break;
    begin = pos;
  }
  return text.substr(begin);
}

std::string_view trim_trailing_whitespace(std::string_view text) {
  size_t end = text.size();
  while (end > 0) {
    // Step back to the start of the previous code point (at most four bytes).
    size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    size_t pos = start;
    char32_t cp = next_code_point(text, pos);
    // A malformed tail counts as text and ends the trim. For a space followed by 80, the step back
    // lands on the space; without the `pos != end` test both bytes would be cut.
    if (pos != end || !is_whitespace_cp(cp)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim_whitespace(std::string_view text) {
  return trim_trailing_whitespace(trim_leading_whitespace(text));
}

// Runs of whitespace give no empty pieces. Text past `max_pieces` is dropped, not joined to the
// last piece: "a b c" with 2 gives "a" and "b".
std::vector<std::string_view> split_whitespace(std::string_view text, size_t max_pieces) {
  std::vector<std::string_view> pieces;
  size_t pos = 0;
  size_t piece_start = std::string_view::npos;
  while (pos < text.size() && pieces.size() < max_pieces) {
    size_t at = pos;
    if (is_whitespace_cp(next_code_point(text, pos))) {
      if (piece_start != std::string_view::npos) pieces.push_back(text.substr(piece_start, at - piece_start));
      piece_start = std::string_view::npos;
    } else if (piece_start == std::string_view::npos) {
      piece_start = at;
    }
  }
  if (piece_start != std::string_view::npos && pieces.size() < max_pieces) pieces.push_back(text.substr(piece_start));
  return pieces;
}

std::vector<std::string_view> split_every(std::string_view text, char sep) {
  std::vector<std::string_view> pieces;
  // One more than the separators is the exact number of pieces, since empty ones are kept: "a,,b"
  // gives three, and empty text gives one.
  pieces.reserve(static_cast<size_t>(std::count(text.begin(), text.end(), sep)) + 1);
  size_t start = 0;
  for (;;) {
    size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

// Malformed bytes reach `member` as U+FFFD, so they break a run unless it accepts that code point.
std::vector<std::string_view> code_point_runs(std::string_view text, bool (*member)(char32_t)) {
  std::vector<std::string_view> runs;
  size_t pos = 0, start = std::string_view::npos;
  while (pos < text.size()) {
    const size_t at = pos;
    if (member(next_code_point(text, pos))) {
      if (start == std::string_view::npos) start = at;
    } else if (start != std::string_view::npos) {
      runs.push_back(text.substr(start, at - start));
      start = std::string_view::npos;
    }
  }
  // A run that reaches the end of the text has no following non-member to close it.
  if (start != std::string_view::npos) runs.push_back(text.substr(start));
  return runs;
}

}  // namespace quorvel
