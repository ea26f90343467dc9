#include "types/identifiers.h"

#include <utility>

#include "util/regex.h"
#include "util/text.h"

namespace quorvel {

const IdentifierLengths& identifier_lengths() {
  static const IdentifierLengths lengths{};
  return lengths;
}

namespace {
const LazyRegex kIdentifierRegex("[A-Za-z_]\\w*");

bool is_ascii_text(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// Each identifier of the text as it stands (not lower-cased). An ASCII text,
// nearly every source file, is read byte by byte: the pattern's matches there
// are the runs of word bytes that begin at a letter or "_", wherever they start.
template <class F>
void for_each_raw_identifier(std::string_view text, size_t min_len, F&& f) {
  if (is_ascii_text(text)) {
    const size_t n = text.size();
    for (size_t i = 0; i < n;) {
      const auto c = static_cast<unsigned char>(text[i]);
      if (!(c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) {
        ++i;
        continue;
      }
      size_t j = i + 1;
      while (j < n && is_ascii_word_byte(static_cast<unsigned char>(text[j]))) ++j;
      if (j - i >= min_len) f(text.substr(i, j - i));
      i = j;
    }
    return;
  }
  kIdentifierRegex->for_each(text, [&](const RegexMatch& m) {
    if (m.end() - m.start() >= min_len) f(text.substr(m.start(), m.end() - m.start()));
    return true;
  });
}
}  // namespace

IdentifierSet extract_identifiers(std::string_view text, size_t min_len) {
  IdentifierSet out;
  // Lower-cased in one reused buffer; only a word not yet in the set is copied.
  std::string key;
  for_each_raw_identifier(text, min_len, [&](std::string_view raw) {
    if (is_ascii_text(raw)) {
      key.assign(raw);
      for (char& c : key)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    } else {
      key = to_lower(raw);
    }
    if (out.find(key) == out.end()) out.insert(key);
  });
  return out;
}

std::vector<std::string> identifier_terms(std::string_view text, size_t min_len) {
  std::vector<std::string> out;
  for_each_raw_identifier(text, min_len, [&](std::string_view raw) { out.push_back(to_lower(raw)); });
  return out;
}

}  // namespace quorvel
