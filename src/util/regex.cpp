#define PCRE2_CODE_UNIT_WIDTH 8
#include "util/regex.h"

#include <pcre2.h>

#include <stdexcept>
#include <string_view>
#include <type_traits>

#include "util/immortal.h"
#include "util/regex_internal.h"
#include "util/thread_owned.h"

namespace quorvel {
namespace {

constexpr uint32_t kMatchLimit = 5'000'000;
constexpr uint32_t kDepthLimit = 100'000;
constexpr size_t kOvectorPairs = 128;

struct ThreadMatchState {
  pcre2_match_data* data = nullptr;
  pcre2_match_context* ctx = nullptr;
  pcre2_jit_stack* jit_stack = nullptr;
  ThreadMatchState() {
    data = pcre2_match_data_create(kOvectorPairs, nullptr);
    ctx = pcre2_match_context_create(nullptr);
    jit_stack = pcre2_jit_stack_create(32 * 1024, 4 * 1024 * 1024, nullptr);
    if (ctx) {
      pcre2_set_match_limit(ctx, kMatchLimit);
      pcre2_set_depth_limit(ctx, kDepthLimit);
      if (jit_stack) pcre2_jit_stack_assign(ctx, nullptr, jit_stack);
    }
  }
  ~ThreadMatchState() {
    if (data) pcre2_match_data_free(data);
    if (ctx) pcre2_match_context_free(ctx);
    if (jit_stack) pcre2_jit_stack_free(jit_stack);
  }
};

ThreadMatchState& thread_state() {
  thread_local ThreadMatchState* state = nullptr;
  return thread_owned(state);
}

std::mutex& registry_mutex() {
  static std::mutex m;
  return m;
}
std::vector<const LazyRegex*>& registry() {
  static Immortal<std::vector<const LazyRegex*>> r;
  return *r;
}

// The engine's word character: a letter, a mark, a decimal digit or connector
// punctuation (`is_word_char_cp` is the same class outside patterns). PCRE2's own \w under UCP differs (it takes every number, so
// "²" is a word character, and leaves out marks), so the compiler spells the
// class out wherever a pattern says \w, \W, \b or \B. ASCII ranges come first
// so that the common case is decided by the class bitmap.
constexpr std::string_view kWordItems = "A-Za-z0-9_\\p{L}\\p{M}\\p{Nd}\\p{Pc}";
// Every general category outside the word class (each code point has exactly
// one category, so this is the complement), for \W inside a bracket class.
constexpr std::string_view kNonWordItems =
    "\\p{Nl}\\p{No}\\p{Pd}\\p{Ps}\\p{Pe}\\p{Pi}\\p{Pf}\\p{Po}\\p{S}\\p{Z}\\p{C}";

std::string word_class() { return std::string("[").append(kWordItems).append("]"); }
std::string non_word_class() { return std::string("[^").append(kWordItems).append("]"); }
std::string word_boundary(bool at_boundary) {
  const std::string w = word_class();
  if (at_boundary) return "(?:(?<=" + w + ")(?!" + w + ")|(?<!" + w + ")(?=" + w + "))";
  return "(?:(?<=" + w + ")(?=" + w + ")|(?<!" + w + ")(?!" + w + "))";
}

// The end of the POSIX class ("[:name:]", "[.x.]", "[=x=]") that starts at
// p[at] inside a bracket class, or npos when that "[" is a plain member. As
// PCRE2 reads it: the closing pair must come before any "]" or "[" followed by
// the same delimiter ("\]" and "\\" are stepped over), so "[[.]\w" is a class
// of "[" and "." followed by a word character.
size_t posix_class_end(std::string_view p, size_t at) {
  if (at + 1 >= p.size() || (p[at + 1] != ':' && p[at + 1] != '.' && p[at + 1] != '=')) return std::string_view::npos;
  const char delimiter = p[at + 1];
  for (size_t k = at + 2; k + 1 < p.size(); ++k) {
    if (p[k] == '\\' && (p[k + 1] == ']' || p[k + 1] == '\\')) {
      ++k;
    } else if ((p[k] == '[' && p[k + 1] == delimiter) || p[k] == ']') {
      return std::string_view::npos;
    } else if (p[k] == delimiter && p[k + 1] == ']') {
      return k + 2;
    }
  }
  return std::string_view::npos;
}

// Rewrites \w, \W, \b, \B, [:word:], [:^word:] and the word start and end
// [[:<:]] and [[:>:]] into the engine's word class. Other escapes, \Q...\E
// quotes, (?#...) comments, other POSIX classes and \b inside a bracket class
// (a backspace) are copied as they stand; with kRegexExtended, "#" comments
// too. (An inline (?x) is not followed: its comments must not hold brackets.)
std::string translate_word_class(std::string_view p, bool extended) {
  std::string out;
  out.reserve(p.size() + 16);
  bool in_class = false;
  size_t i = 0;
  auto copy_through = [&](std::string_view terminator, size_t from) {
    size_t end = p.find(terminator, from);
    end = end == std::string_view::npos ? p.size() : end + terminator.size();
    out.append(p.substr(i, end - i));
    i = end;
  };
  while (i < p.size()) {
    const char c = p[i];
    if (c == '\\' && i + 1 < p.size()) {
      const char d = p[i + 1];
      if (d == 'Q') {
        copy_through("\\E", i + 2);
        continue;
      }
      if (d == 'w' || d == 'W') {
        if (in_class) {
          out += d == 'w' ? kWordItems : kNonWordItems;
        } else {
          out += d == 'w' ? word_class() : non_word_class();
        }
        i += 2;
        continue;
      }
      if (!in_class && (d == 'b' || d == 'B')) {
        out += word_boundary(d == 'b');
        i += 2;
        continue;
      }
      // \cX takes the next character whatever it is ("\c[" is ESC).
      const size_t len = d == 'c' && i + 2 < p.size() ? 3 : 2;
      out.append(p.substr(i, len));
      i += len;
      continue;
    }
    if (in_class) {
      if (const size_t end = posix_class_end(p, i); end != std::string_view::npos) {
        const std::string_view posix = p.substr(i, end - i);
        if (posix == "[:word:]" || posix == "[:^word:]") {
          out += posix[2] == '^' ? kNonWordItems : kWordItems;
        } else {
          out.append(posix);
        }
        i = end;
        continue;
      }
      if (c == ']') in_class = false;
      out += c;
      ++i;
      continue;
    }
    // PCRE2's spellings of a word start and a word end.
    if (p.substr(i).starts_with("[[:<:]]") || p.substr(i).starts_with("[[:>:]]")) {
      const std::string w = word_class();
      out += p[i + 3] == '<' ? "(?<!" + w + ")(?=" + w + ")" : "(?<=" + w + ")(?!" + w + ")";
      i += 7;
      continue;
    }
    if (c == '[') {
      in_class = true;
      out += c;
      ++i;
      if (i < p.size() && p[i] == '^') out += p[i++];
      // A "]" right after the opening bracket is a literal member.
      if (i < p.size() && p[i] == ']') out += p[i++];
      continue;
    }
    if (p.substr(i).starts_with("(?#")) {
      copy_through(")", i + 3);
      continue;
    }
    if (extended && c == '#') {
      copy_through("\n", i + 1);
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

}  // namespace

struct Regex::Code {
  pcre2_code* code = nullptr;
  bool jit = false;
  ~Code() {
    if (code) pcre2_code_free(code);
  }
};

Result<Regex> Regex::compile(std::string_view pattern, uint32_t flags) {
  uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
  if (flags & kRegexCaseless) options |= PCRE2_CASELESS;
  if (flags & kRegexMultiline) options |= PCRE2_MULTILINE;
  if (flags & kRegexDotAll) options |= PCRE2_DOTALL;
  if (flags & kRegexExtended) options |= PCRE2_EXTENDED;
  if (flags & kRegexAnchored) options |= PCRE2_ANCHORED;
  const std::string translated = translate_word_class(pattern, flags & kRegexExtended);
  int errcode = 0;
  PCRE2_SIZE erroffset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(translated.data()), translated.size(),
                                   options, &errcode, &erroffset, nullptr);
  if (!code) {
    // Report the error of the pattern as written when it fails on its own
    // (offsets then point into the caller's text).
    int plain_errcode = 0;
    PCRE2_SIZE plain_erroffset = 0;
    pcre2_code* plain = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options,
                                      &plain_errcode, &plain_erroffset, nullptr);
    if (plain) {
      pcre2_code_free(plain);
    } else {
      errcode = plain_errcode;
      erroffset = plain_erroffset;
    }
    PCRE2_UCHAR buf[256];
    pcre2_get_error_message(errcode, buf, sizeof buf);
    return Error("invalid regular expression '" + std::string(pattern) + "' at offset " +
                 std::to_string(erroffset) + ": " + reinterpret_cast<const char*>(buf));
  }
  auto c = std::make_shared<Code>();
  c->code = code;
  c->jit = pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) == 0;
  uint32_t captures = 0;
  pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &captures);
  if (captures + 1 > kOvectorPairs) {
    return Error("regular expression has too many capture groups: " + std::string(pattern));
  }
  Regex r;
  r.code_ = std::move(c);
  r.pattern_ = std::string(pattern);
  r.captures_ = captures;
  return r;
}

Regex::Regex(std::string_view pattern, uint32_t flags) {
  auto r = compile(pattern, flags);
  if (!r) throw std::logic_error(r.error().message());
  *this = std::move(r).value();
}

size_t Regex::group_index(std::string_view name) const {
  std::string n(name);
  int idx = pcre2_substring_number_from_name(code_->code, reinterpret_cast<PCRE2_SPTR>(n.c_str()));
  return idx < 0 ? RegexMatch::npos : static_cast<size_t>(idx);
}

size_t Regex::advance_one(std::string_view s, size_t pos) {
  if (pos >= s.size()) return pos + 1;
  size_t next = pos + 1;
  // Step over UTF-8 continuation bytes so matching resumes on a boundary.
  while (next < s.size() && (static_cast<unsigned char>(s[next]) & 0xC0) == 0x80) ++next;
  return next;
}

std::optional<RegexMatch> Regex::find(std::string_view subject, size_t offset) const {
  if (offset > subject.size()) return std::nullopt;
  ThreadMatchState& st = thread_state();
  if (!st.data || !st.ctx) return std::nullopt;
  int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(),
                       offset, 0, st.data, st.ctx);
  if (rc < 0) return std::nullopt;  // no match, limit reached or bad offset
  PCRE2_SIZE* ov = pcre2_get_ovector_pointer(st.data);
  RegexMatch m;
  m.groups.resize(captures_ + 1, {RegexMatch::npos, RegexMatch::npos});
  for (size_t i = 0; i <= captures_; ++i) {
    if (ov[2 * i] == PCRE2_UNSET) continue;
    m.groups[i] = {ov[2 * i], ov[2 * i + 1]};
  }
  return m;
}

bool Regex::is_match(std::string_view subject) const { return find(subject, 0).has_value(); }

std::vector<RegexMatch> Regex::find_all(std::string_view subject) const {
  std::vector<RegexMatch> out;
  for_each(subject, [&](const RegexMatch& m) {
    out.push_back(m);
    return true;
  });
  return out;
}

LazyRegex::LazyRegex(const char* pattern, uint32_t flags) : pattern_(pattern), flags_(flags) {
  std::lock_guard<std::mutex> lock(registry_mutex());
  registry().push_back(this);
}

static_assert(std::is_trivially_destructible_v<LazyRegex>, "a LazyRegex must outlive every thread that matches");

const Regex& LazyRegex::get() const {
  // Never freed: see the class comment.
  once_.call([this] { regex_ = new Regex(pattern_, flags_); });
  return *regex_;
}

std::vector<const LazyRegex*> registered_regexes() {
  std::lock_guard<std::mutex> lock(registry_mutex());
  return registry();
}

std::string regex_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (std::string_view("\\^$.|?*+()[]{}-#/").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace quorvel
