
/*
 * Holds the shared pieces that parsers build on: status wording, line splitting and joining,
 * fragment construction, token counting and the process-wide caches. A text is split once into
 * views, ranges of those views are joined into owned strings, and such a string becomes a fragment
 * whose token count stays 0 until it is counted. The views need the original content to stay
 * alive; the joined strings do not.
 */
#include <algorithm>
#include <array>

#include "parsers/fragment_make.h"
#include "parsers/fragment_parser.h"
#include "parsers/line_list.h"
#include "parsers/parse_caches.h"
#include "parsers/parse_status.h"
#include "parsers/parse_status_internal.h"
#include "parsers/token_count.h"
#include "resource/settings.h"
#include "tokenizer/o200k.h"
#include "types/fragment_arena.h"
#include "types/fragment_id.h"
#include "types/identifiers.h"
#include "types/siphash.h"
#include "util/immortal.h"
#include "util/text.h"

namespace quorvel {
namespace {

struct StatusRow {
  ParseStatus status;
  std::string_view word;
  std::string_view message;
};

// ParseFailed must stay at index 3: status_row returns that row for a status that matches none.
constexpr StatusRow kStatusRows[] = {
    {ParseStatus::NoGrammar, "no_grammar", "no grammar in this build"},
    {ParseStatus::ParseTimeout, "parse_timeout", "parse timed out"},
    {ParseStatus::ParsePartial, "parse_partial", "parsed with errors"},
    {ParseStatus::ParseFailed, "parse_failed", "parse failed"},
    {ParseStatus::Unreadable, "unreadable", "could not be read"},
    {ParseStatus::TooLarge, "too_large", "over the size cap"},
};

const StatusRow& status_row(ParseStatus status) {
  for (const StatusRow& row : kStatusRows) {
    if (row.status == status) return row;
  }
  return kStatusRows[3];
}

// A 64-bit finaliser (splitmix64) to combine two hashes into one key.
uint64_t mix64(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

}  // namespace

// ---- Parse status ----

std::string_view parse_status_word(ParseStatus status) { return status_row(status).word; }

std::optional<ParseStatus> parse_status_from_word(std::string_view word) {
  for (const StatusRow& row : kStatusRows) {
    if (row.word == word) return row.status;
  }
  return std::nullopt;
}

std::string_view parse_status_message(std::string_view word) {
  if (auto status = parse_status_from_word(word)) return status_row(*status).message;
  return status_row(ParseStatus::ParseFailed).message;
}

std::string_view parse_status_message(ParseStatus status) { return status_row(status).message; }

// ---- Line list ----

LineList line_list(std::string_view content) { return split_every(content, '\n'); }

uint32_t file_line_count(const LineList& lines) {
  size_t n = lines.size();
  // Drops one empty piece at most: "a\n\n" splits into "a", "" and "", and counts as two lines.
  if (n > 0 && lines.back().empty()) --n;
  return static_cast<uint32_t>(std::min<size_t>(n, UINT32_MAX));
}

bool is_blank(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[pos]);
    if (c < 0x80) {
      // The range from tab to carriage return also takes in newline, vertical tab and form feed.
      if (!(c == ' ' || (c >= '\t' && c <= '\r'))) return false;
      ++pos;
      continue;
    }
    // Nothing else on this path moves pos, so the loop relies on next_code_point to step past the
    // bytes it reads.
    if (!is_whitespace_cp(next_code_point(text, pos))) return false;
  }
  return true;
}

std::string join_lines(const LineList& lines, uint32_t start, uint32_t end) {
  std::string text;
  // Keeps lines[i - 1] in bounds below; a bad range gives an empty string, without even the final
  // newline.
  if (start == 0 || start > end || end > lines.size()) return text;
  size_t total = 0;
  // One extra byte per line pays for its separator or the final newline: "ab" and "c" need 3 + 2 =
  // 5 bytes, as in "ab\nc\n".
  for (uint32_t i = start; i <= end; ++i) total += lines[i - 1].size() + 1;
  text.reserve(total);
  for (uint32_t i = start; i <= end; ++i) {
    if (i > start) text.push_back('\n');
    text.append(lines[i - 1]);
  }
  // If the range ends in an empty line, the separator before it already closes the text: "a" and
  // "" give "a\n". A single empty line gives "\n".
  if (text.empty() || text.back() != '\n') text.push_back('\n');
  return text;
}

std::optional<std::string> line_range_text(const LineList& lines, uint32_t start, uint32_t end) {
  if (start == 0 || start > end || start > lines.size() || end > lines.size()) return std::nullopt;
  std::string text = join_lines(lines, start, end);
  if (is_blank(text)) return std::nullopt;
  return text;
}

std::string lowercase_dot_suffix(std::string_view path) {
  size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return {};
  return to_lower_ascii(path.substr(dot));
}

// ---- Fragment construction ----

Fragment make_fragment(const SharedText& path, uint32_t start, uint32_t end, std::string content,
                       FragmentKind kind, std::optional<std::string> label) {
  Fragment f;
  f.label = std::move(label);
  f.id = FragmentId(path, start, end);
  // Must run before the next statement, which moves content away.
  f.identifiers = identifier_list(content, identifier_lengths().min_identifier_length);
  f.content = make_fragment_content(std::move(content));
  f.token_count = 0;
  f.kind = kind;
  return f;
}

// ---- Token count rule ----

uint32_t fragment_token_count(std::string_view content) {
  uint32_t n;
  if (auto counted = count_o200k_tokens(content); counted.ok()) {
    n = *counted;
  } else {
    // Ten bytes count as 2; three bytes divide to 0 and are raised to 1.
    const uint64_t quarter = content.size() / 4;
    n = content.empty() ? 0 : static_cast<uint32_t>(std::clamp<uint64_t>(quarter, 1, UINT32_MAX));
  }
  n = scale_token_count(n);
  // Saturating, so that no count can wrap below the overhead (or to the
  // "not counted" 0).
  const uint64_t total = uint64_t{n} + default_limits().fragment_token_overhead;
  return static_cast<uint32_t>(std::min<uint64_t>(total, UINT32_MAX));
}

void count_fragment_tokens(Fragment& fragment) {
  // A count already set is kept, so repeated calls do no work, but content replaced after counting
  // needs token_count put back to 0 first.
  if (fragment.token_count != 0) return;
  fragment.token_count = fragment_token_count(fragment.content ? std::string_view(*fragment.content) : "");
}

// ---- Caches ----

uint64_t content_hash(std::string_view text) { return siphash13(text); }

uint64_t masked_text_key(std::string_view row_name, std::string_view text) {
  // Mixing the text's hash before the XOR makes the two inputs unequal in role: swapping name and
  // text changes the key, and identical hashes do not simply cancel out.
  return mix64(siphash13(row_name) ^ mix64(siphash13(text) + 0x9e3779b97f4a7c15ULL));
}

BoundedHashCache<ParseOutcome>& parse_outcome_cache() {
  // Built by the first call, which C++ makes safe between threads; later calls return the same
  // object, and its own mutex guards each access.
  static Immortal<BoundedHashCache<ParseOutcome>> cache(kParseOutcomeCacheCapacity);
  return *cache;
}

BoundedHashCache<SharedStr>& masked_text_cache() {
  static Immortal<BoundedHashCache<SharedStr>> cache(kMaskedTextCacheCapacity);
  return *cache;
}

}  // namespace quorvel
