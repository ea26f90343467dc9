#pragma once
// Text helpers shared by every layer: UTF-8 validation and lossy decoding,
// full Unicode lower-casing (ICU) and code-point properties.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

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

// Decodes the code point at `pos`, advancing it; invalid bytes decode as
// U+FFFD and advance by one.
char32_t next_code_point(std::string_view text, size_t& pos);
void append_utf8(std::string& out, char32_t cp);
size_t count_code_points(std::string_view text);

// Unicode upper-case property (Other_Uppercase included).
bool is_upper_cp(char32_t cp);
bool is_alphabetic_cp(char32_t cp);
bool is_alphanumeric_cp(char32_t cp);
bool is_whitespace_cp(char32_t cp);

}  // namespace quorvel
