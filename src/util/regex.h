#pragma once
// PCRE2-backed regular expressions. Every pattern is compiled with UTF and
// UCP (so \s and \d are Unicode-aware) and JIT where available. \w is the
// engine's word character (a letter, a mark, a decimal digit or connector
// punctuation; not "²"), and \W, \b and \B follow it. Subjects may hold
// invalid UTF-8 (such bytes never match). Matching runs under a match and
// depth limit, so hostile text cannot make a pattern run away: a match that
// hits the limit counts as no match. Compiled patterns are shared read-only;
// match data and the JIT stack are per thread.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/once_flag.h"

namespace quorvel {

enum RegexFlag : uint32_t {
  kRegexNone = 0,
  kRegexCaseless = 1u << 0,
  kRegexMultiline = 1u << 1,
  kRegexDotAll = 1u << 2,
  kRegexExtended = 1u << 3,
  kRegexAnchored = 1u << 4,
};

struct RegexMatch {
  // Byte offsets into the subject; an unset group has start == npos.
  static constexpr size_t npos = static_cast<size_t>(-1);
  std::vector<std::pair<size_t, size_t>> groups;  // groups[0] is the whole match

  size_t start() const { return groups[0].first; }
  size_t end() const { return groups[0].second; }
  bool has(size_t i) const { return i < groups.size() && groups[i].first != npos; }
  std::string_view group(std::string_view subject, size_t i) const {
    if (!has(i)) return {};
    return subject.substr(groups[i].first, groups[i].second - groups[i].first);
  }
};

class Regex {
 public:
  static Result<Regex> compile(std::string_view pattern, uint32_t flags = kRegexNone);
  // For patterns fixed in the source: a bad pattern is a programming error and
  // throws std::logic_error (which the Python boundary turns into RuntimeError).
  explicit Regex(std::string_view pattern, uint32_t flags = kRegexNone);

  Regex(const Regex&) = default;
  Regex& operator=(const Regex&) = default;

  const std::string& pattern() const { return pattern_; }
  size_t capture_count() const { return captures_; }
  // Named group index, or npos.
  size_t group_index(std::string_view name) const;

  bool is_match(std::string_view subject) const;
  std::optional<RegexMatch> find(std::string_view subject, size_t offset = 0) const;
  // Calls f(const RegexMatch&) for each non-overlapping match, left to right;
  // f returns false to stop.
  template <class F>
  void for_each(std::string_view subject, F&& f) const {
    size_t offset = 0;
    while (offset <= subject.size()) {
      auto m = find(subject, offset);
      if (!m) return;
      if (!f(*m)) return;
      offset = m->end() > m->start() ? m->end() : advance_one(subject, m->end());
    }
  }
  std::vector<RegexMatch> find_all(std::string_view subject) const;
  // Replaces every match with what `f(const RegexMatch&)` returns (a string).
  template <class F>
  std::string replace_all(std::string_view subject, F&& f, size_t* count = nullptr) const {
    std::string out;
    size_t last = 0, n = 0;
    for_each(subject, [&](const RegexMatch& m) {
      out.append(subject.substr(last, m.start() - last));
      out += f(m);
      last = m.end();
      ++n;
      return true;
    });
    out.append(subject.substr(last));
    if (count) *count = n;
    return out;
  }

 private:
  Regex() = default;
  static size_t advance_one(std::string_view s, size_t pos);
  struct Code;
  std::shared_ptr<const Code> code_;
  std::string pattern_;
  size_t captures_ = 0;
};

// `text` with every regular-expression metacharacter escaped, so that the
// pattern matches it literally.
std::string regex_escape(std::string_view text);

// A pattern fixed in the source, compiled once per process on first use and
// registered so that a test can compile every such pattern up front. Only for
// objects of static storage duration: the compiled pattern is never freed (and
// the object has a trivial destructor), so a thread still matching while the
// process exits never reads a freed pattern.
class LazyRegex {
 public:
  LazyRegex(const char* pattern, uint32_t flags = kRegexNone);
  LazyRegex(const LazyRegex&) = delete;
  LazyRegex& operator=(const LazyRegex&) = delete;
  const Regex& get() const;
  const Regex* operator->() const { return &get(); }
  const Regex& operator*() const { return get(); }
  const char* pattern() const { return pattern_; }
  uint32_t flags() const { return flags_; }

 private:
  const char* pattern_;
  uint32_t flags_;
  mutable OnceFlag once_;
  mutable const Regex* regex_ = nullptr;
};

}  // namespace quorvel
