// The UTF-8 check and the JSON string writer scan eight bytes at a time:
// every special byte, at every offset around those words, is still found.
// The oracle is the JSON library's own writer, which refuses text that is
// not UTF-8 and escapes what a JSON string must.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "util/json.h"
#include "util/text.h"

namespace quorvel {
namespace {

// The library's verdict on `text`: its JSON form, or none when it is not UTF-8.
std::optional<std::string> library_form(const std::string& text) {
  try {
    return nlohmann::json(text).dump();
  } catch (const nlohmann::json::type_error&) {
    return std::nullopt;
  }
}

TEST(UtilTextScan, EverySpecialByteAtEveryOffsetOfAWord) {
  // A byte or sequence each: escaped ones, plain ASCII edges, multi-byte
  // characters, and sequences that are not UTF-8 (a stray byte, a cut
  // sequence, an overlong form, a surrogate, a code point past U+10FFFF).
  const std::vector<std::string> specials = {
      std::string(1, '\0'), "\x01", "\x1f", "\"", "\\", "\n", "\r", "\t", "\b", "\f", " ", "\x7f", "/",
      "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80",
      "\xff", "\x80", "\xc3", "\xe2\x82", "\xc0\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80"};
  for (const std::string& special : specials) {
    for (size_t at = 0; at <= 18; ++at) {
      for (size_t after : {0, 1, 7, 8, 9}) {
        const std::string text = std::string(at, 'a') + special + std::string(after, 'z');
        const std::optional<std::string> expected = library_form(text);
        SCOPED_TRACE(testing::Message() << "offset " << at << ", " << after << " after, text " << nlohmann::json(utf8_lossy(text)).dump());
        EXPECT_EQ(is_valid_utf8(text), expected.has_value());
        std::string written = "[";
        append_json_string(written, text);
        EXPECT_EQ(written, "[" + (expected ? *expected : *library_form(utf8_lossy(text))));
      }
    }
  }
}

}  // namespace
}  // namespace quorvel
