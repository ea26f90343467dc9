#pragma once
// Regular-expression capture helpers of the edge builders: group texts, a
// cursor over the matches of one pattern, the upper-case initial test, and a
// fragment's text.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "types/fragment.h"
#include "util/regex.h"

namespace quorvel {

// Walks the non-overlapping matches of one pattern in one text, left to right.
class MatchCursor {
 public:
  MatchCursor(const Regex& regex, std::string_view subject) : regex_(&regex), subject_(subject) {}
  std::optional<RegexMatch> next();
  std::string_view subject() const { return subject_; }

 private:
  const Regex* regex_;
  std::string_view subject_;
  size_t offset_ = 0;
  bool done_ = false;
};

// The next match's (group 1, group 2) as owned texts, or none at the end.
std::optional<std::pair<std::string, std::string>> capture_pairs_next(MatchCursor& cursor);

// Whether the first code point of `text` is upper case (Unicode property).
bool starts_with_upper(std::string_view text);

// A fragment's content, empty when it has none.
inline std::string_view fragment_text(const Fragment& f) { return f.content ? std::string_view(*f.content) : std::string_view(); }

}  // namespace quorvel
