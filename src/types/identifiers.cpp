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

template <class F>
void for_each_identifier(std::string_view text, size_t min_len, F&& f) {
  kIdentifierRegex->for_each(text, [&](const RegexMatch& m) {
    if (m.end() - m.start() >= min_len) f(to_lower(text.substr(m.start(), m.end() - m.start())));
    return true;
  });
}
}  // namespace

IdentifierSet extract_identifiers(std::string_view text, size_t min_len) {
  IdentifierSet out;
  for_each_identifier(text, min_len, [&](std::string id) { out.insert(std::move(id)); });
  return out;
}

std::vector<std::string> identifier_terms(std::string_view text, size_t min_len) {
  std::vector<std::string> out;
  for_each_identifier(text, min_len, [&](std::string id) { out.push_back(std::move(id)); });
  return out;
}

}  // namespace quorvel
