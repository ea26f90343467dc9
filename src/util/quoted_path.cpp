/*
 * Copies a path through when no byte needs quoting, else rebuilds it byte by byte in double
 * quotes, preferring a letter escape to an octal one.
 */
#include "util/quoted_path.h"

#include <algorithm>

namespace quorvel {
namespace {

// The letter git escapes a byte with, or 0 for an octal escape.
char c_escape_letter(unsigned char c) {
  switch (c) {
    case '\a': return 'a';
    case '\b': return 'b';
    case '\t': return 't';
    case '\n': return 'n';
    case '\v': return 'v';
    case '\f': return 'f';
    case '\r': return 'r';
    case '"': return '"';
    case '\\': return '\\';
    default: return 0;
  }
}

bool git_quotes_byte(unsigned char c) { return c < 0x20 || c == '"' || c == '\\' || c >= 0x7f; }

}  // namespace

void append_git_quoted_path(std::string& out, std::string_view path) {
  if (std::none_of(path.begin(), path.end(), [](char c) { return git_quotes_byte(static_cast<unsigned char>(c)); })) {
    out.append(path);
    return;
  }
  out += '"';
  for (char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    // Plain bytes are sorted out first because c_escape_letter gives 0 for them too, which would
    // send them to the octal branch.
    if (!git_quotes_byte(c)) {
      out += ch;
    } else if (const char letter = c_escape_letter(c)) {
      out += '\\';
      out += letter;
    } else {
      out += '\\';
      // Takes two, three and three bits from the top: 0xC3 becomes \303, and 0x01 keeps its zeros
      // as \001.
      out += static_cast<char>('0' + ((c >> 6) & 7));
      out += static_cast<char>('0' + ((c >> 3) & 7));
      out += static_cast<char>('0' + (c & 7));
    }
  }
  out += '"';
}

std::string git_quoted_path(std::string_view path) {
  std::string out;
  append_git_quoted_path(out, path);
  return out;
}

}  // namespace quorvel
