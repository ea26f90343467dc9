#pragma once
// Text helpers shared by every layer: UTF-8 validation and lossy decoding,
// full Unicode lower-casing (ICU) and code-point properties.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

bool is_valid_utf8(std::string_view bytes);
// Replaces each maximal invalid UTF-8 subsequence with U+FFFD (the same
// replacement rule as the Unicode standard's recommended practice).
std::string utf8_lossy(std::string_view bytes);

// Full Unicode lower-casing (multi-character mappings and final sigma
// included). ASCII text takes a fast path. Invalid UTF-8 is decoded lossily.
std::string to_lower(std::string_view text);
// ASCII-only lower-casing.
std::string to_lower_ascii(std::string_view text);
// Equal bytes after ASCII lower-casing of both sides.
bool equals_ascii_nocase(std::string_view a, std::string_view b);

// Decodes the code point at `pos`, advancing it; invalid bytes decode as
// U+FFFD and advance by one.
char32_t next_code_point(std::string_view text, size_t& pos);
// Decodes the code point that ends at `end` (> 0), moving `end` to its
// start; bytes that end no valid sequence there decode as U+FFFD, one byte
// back.
char32_t previous_code_point(std::string_view text, size_t& end);
void append_utf8(std::string& out, char32_t cp);
size_t count_code_points(std::string_view text);
// The first `n` code points of the text (all of it when shorter).
std::string truncate_chars(std::string_view text, size_t n);

// Unicode upper-case property (Other_Uppercase included).
bool is_upper_cp(char32_t cp);
bool is_alphabetic_cp(char32_t cp);
bool is_alphanumeric_cp(char32_t cp);
bool is_whitespace_cp(char32_t cp);
// is_whitespace_cp below 0x80, for scanners that walk bytes: TAB..CR and the
// space; no byte of 0x80 or more.
inline bool is_ascii_whitespace_byte(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
// The engine's word character, the one `\w` of every pattern matches (see
// util/regex.h): a letter, a mark, a decimal digit or connector punctuation
// ("_", "‿"); not "²" or "Ⅰ".
bool is_word_char_cp(char32_t cp);
// The same class for scanners that walk bytes: an ASCII word character; no
// byte of a multi-byte character is a word byte.
inline bool is_ascii_word_byte(unsigned char c) { return c < 0x80 && is_word_char_cp(c); }
// C0 and C1 control characters and DEL (U+0000-U+001F, U+007F-U+009F).
bool is_control_cp(char32_t cp);
// Whether any code point of `text` is a control character; invalid bytes
// decode as U+FFFD, which is not one.
bool has_control_cp(std::string_view text);

// Unicode white space (the White_Space property) removed from both ends,
// from the start only, or from the end only. Invalid bytes are not white
// space.
std::string_view trim_whitespace(std::string_view text);
std::string_view trim_leading_whitespace(std::string_view text);
std::string_view trim_trailing_whitespace(std::string_view text);

// The pieces of `text` between runs of Unicode white space; only the first
// `max_pieces` when there are more.
std::vector<std::string_view> split_whitespace(std::string_view text, size_t max_pieces = SIZE_MAX);

// The maximal runs of code points for which `member` holds, in order.
std::vector<std::string_view> code_point_runs(std::string_view text, bool (*member)(char32_t));

// Every piece of `text` between `sep` bytes, empty pieces kept: n separators
// give n + 1 pieces (so "" gives one empty piece and a trailing separator an
// empty last piece). The views point into `text`.
std::vector<std::string_view> split_every(std::string_view text, char sep);

}  // namespace quorvel
