#pragma once
// Bounds that keep the language builders' work near-linear in their input.
//
// The fan-out of "every member of a group links to every other" rules
// (fragments of one package or namespace, parts of one partial type), so that
// they grow with a group's size rather than with its square: a small group
// links all its pairs; in a larger one each member links to a window of its
// neighbours in list order. (Definition look-ups have their own bound: a name
// defined in too many files, or by too many fragments, links nowhere,
// `drop_ambiguous_names`.)
//
// The scan of declaration patterns that match at a line start and read a
// leading run on across line breaks (`LineStartPattern`).
#include <algorithm>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "types/fragment_id_index.h"
#include "util/regex.h"

namespace quorvel {

// The most other members one member of a group links to.
inline constexpr size_t kGroupFanOut = 32;

// A name defined by more distinct fragments than this links to none of them,
// in however few files: one file of many repeated definitions would otherwise
// link each use of the name to each definition, the square of the file's
// length (and a node keeps no more out-edges than this anyway).
inline constexpr size_t kMaxNameFragments = 64;

// The members that a fragment outside a group links to when it links to the
// whole group (a wildcard import of a package, a using of a namespace): all of
// them up to kMaxNameFragments, else the first kMaxNameFragments in list
// order, so that many importers of a large group do not link to each member.
template <class T, class Allocator>
std::span<const T> importable_members(const std::vector<T, Allocator>& members) {
  return std::span<const T>(members).first(std::min(members.size(), kMaxNameFragments));
}

// Whether the definitions of one name (anything `id_of` maps to a
// `FragmentId`) are more than kMaxNameFragments distinct fragments.
template <class List, class IdOf>
bool too_many_fragments(const List& definitions, IdOf&& id_of) {
  if (definitions.size() <= kMaxNameFragments) return false;
  FragmentIdSet seen;
  for (const auto& d : definitions)
    if (seen.insert(id_of(d)).second && seen.size() > kMaxNameFragments) return true;
  return false;
}

// Calls f(j) for every position j != position linked from `position` in a
// group of `count` members: all of them when count <= kGroupFanOut + 1, else
// the kGroupFanOut members of the window of kGroupFanOut + 1 positions
// centred on `position` (shifted inwards at the ends of the list).
template <class F>
void for_each_group_neighbour(size_t count, size_t position, F&& f) {
  size_t begin = 0, end = count;
  if (count > kGroupFanOut + 1) {
    const size_t half = kGroupFanOut / 2;
    begin = std::min(position > half ? position - half : 0, count - (kGroupFanOut + 1));
    end = begin + kGroupFanOut + 1;
  }
  for (size_t j = begin; j < end; ++j)
    if (j != position) f(j);
}

// A "(?m)^"-anchored pattern whose leading part may run on over following
// lines, such as "(?m)^\s*(?:\w+\s+)*class\s+(\w+)" (words and white space,
// line breaks included, before "class"). Searched as is, every line start of
// a long run of such lines reads the run to its end again, so the scan costs
// the square of the text's length. `for_each` gives the same matches, reading
// each run once: `run` is the leading part on its own (anchored, possessive),
// and when the attempt from a line start fails, so does the attempt from every
// later line start inside the run read from it (whatever matched there would
// match from the earlier start, the run taking up the lines between). Like a
// `LazyRegex`, only for objects of static storage duration.
class LineStartPattern {
 public:
  LineStartPattern(const char* pattern, const char* run)
      : pattern_(pattern, kRegexAnchored), run_(run, kRegexAnchored) {}
  LineStartPattern(const LineStartPattern&) = delete;
  LineStartPattern& operator=(const LineStartPattern&) = delete;

  // Calls f(const RegexMatch&) for each match, as `Regex::for_each` of the
  // pattern would; f returns false to stop.
  template <class F>
  void for_each(std::string_view text, F&& f) const {
    size_t line = 0;
    while (line < text.size()) {
      size_t next = line + 1;
      if (std::optional<RegexMatch> m = pattern_->find(text, line)) {
        if (!f(*m)) return;
        next = std::max(next, m->end());
      } else if (std::optional<RegexMatch> r = run_->find(text, line)) {
        next = std::max(next, r->end());
      }
      line = line_start_from(text, next);
    }
  }

  // The distinct texts of group 1 of the matches.
  std::unordered_set<std::string> group1_set(std::string_view text) const {
    std::unordered_set<std::string> out;
    for_each(text, [&](const RegexMatch& m) {
      out.emplace(m.group(text, 1));
      return true;
    });
    return out;
  }

 private:
  // The first line start at or after `at` (the text's size when none): the
  // start of the text or a position after "\n", as for the engine's "(?m)^".
  static size_t line_start_from(std::string_view text, size_t at) {
    if (at >= text.size()) return text.size();
    if (at == 0 || text[at - 1] == '\n') return at;
    const size_t newline = text.find('\n', at);
    return newline == std::string_view::npos ? text.size() : newline + 1;
  }

  LazyRegex pattern_;
  LazyRegex run_;
};

}  // namespace quorvel
