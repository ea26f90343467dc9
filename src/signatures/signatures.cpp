#include "signatures/signatures.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "resource/settings.h"
#include "util/stop_poll.h"
#include "util/text.h"
#include "util/worker_slot.h"

namespace quorvel {
namespace {

std::optional<FragmentKind> signature_kind(FragmentKind kind) {
  switch (kind) {
    case FragmentKind::Function:
    case FragmentKind::Variable:
      return FragmentKind::FunctionSignature;
    case FragmentKind::Class:
      return FragmentKind::ClassSignature;
    case FragmentKind::Struct:
      return FragmentKind::StructSignature;
    case FragmentKind::Interface:
      return FragmentKind::InterfaceSignature;
    case FragmentKind::Enum:
      return FragmentKind::EnumSignature;
    default:
      return std::nullopt;
  }
}

// Bracket counts of one line outside string literals.
struct BracketCounts {
  int64_t open_paren = 0;
  int64_t close_paren = 0;
  int64_t open_brace = 0;
  int64_t close_brace = 0;
};

// Strings are delimited by double quotes, backticks and (except in Rust,
// where the apostrophe marks lifetimes) apostrophes; a backslash inside one
// escapes the next character. Every line starts outside a string.
BracketCounts count_brackets(std::string_view line, bool apostrophe_quotes) {
  BracketCounts counts;
  char quote = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quote) {
      if (c == '\\') {
        ++i;
      } else if (c == quote) {
        quote = 0;
      }
      continue;
    }
    switch (c) {
      case '"':
      case '`':
        quote = c;
        break;
      case '\'':
        if (apostrophe_quotes) quote = c;
        break;
      case '(':
        ++counts.open_paren;
        break;
      case ')':
        ++counts.close_paren;
        break;
      case '{':
        ++counts.open_brace;
        break;
      case '}':
        ++counts.close_brace;
        break;
      default:
        break;
    }
  }
  return counts;
}

// The lines of a text as far as they are asked for: a definition's head is
// found in its first lines, so a long body is never split. Lines end at line
// feeds (a carriage return before one is dropped); a final line feed starts
// no empty last line.
class LazyLines {
 public:
  explicit LazyLines(std::string_view text) : text_(text) {}

  // Line j, reading on as needed; none past the last line.
  const std::string_view* at(size_t j) {
    while (lines_.size() <= j && start_ < text_.size()) {
      const size_t nl = text_.find('\n', start_);
      std::string_view line = text_.substr(start_, nl == std::string_view::npos ? std::string_view::npos : nl - start_);
      if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
      lines_.push_back(line);
      start_ = nl == std::string_view::npos ? text_.size() : nl + 1;
    }
    return j < lines_.size() ? &lines_[j] : nullptr;
  }
  // The number of lines read so far: all of them once `at` has returned none.
  size_t read() const { return lines_.size(); }

 private:
  std::string_view text_;
  size_t start_ = 0;
  std::vector<std::string_view> lines_;
};

// The number of head lines of a definition's lines (at least one line).
size_t head_line_count(LazyLines& lines, bool apostrophe_quotes) {
  // Decorators, annotations and attributes, with their continued arguments.
  size_t i = 0;
  int64_t depth = 0;
  for (; const std::string_view* line = lines.at(i); ++i) {
    const std::string_view rest = trim_leading_whitespace(*line);
    const bool prefix = rest.starts_with('@') || depth > 0 || rest.starts_with("#[");
    if (!prefix) break;
    const BracketCounts c = count_brackets(*line, apostrophe_quotes);
    depth += c.open_paren - c.close_paren;
  }
  if (!lines.at(i)) i = 0;

  // The head: up to the line that closes the parameter list or opens the body.
  depth = 0;
  bool had_paren = false;
  for (size_t j = i; const std::string_view* line = lines.at(j); ++j) {
    const BracketCounts c = count_brackets(*line, apostrophe_quotes);
    depth += c.open_paren - c.close_paren;
    const bool stop = c.open_paren > 0 ? depth <= 0 : depth <= 0 && (c.open_brace > c.close_brace || had_paren);
    if (c.open_paren > 0) had_paren = true;
    if (stop) return j + 1;
  }
  // No line ends the head: every line has been read.
  return std::max<size_t>(i + std::min<size_t>(lines.read() - i, 2), 1);
}

}  // namespace

size_t signature_fragment_bound(std::span<const Fragment> fragments) {
  size_t n = 0;
  for (const Fragment& f : fragments) n += signature_kind(f.kind).has_value();
  return n;
}

std::vector<Fragment> add_signature_fragments(const std::vector<Fragment>& fragments,
                                              const std::function<bool()>& stopped) {
  const uint32_t min_span = shared_settings().signature_min_span;
  // Each definition's signature, made side by side (each block of 64 asks
  // the stop first); then the signatures in fragment order, the first of each
  // id kept.
  std::vector<std::optional<Fragment>> made(fragments.size());
  std::atomic<bool> gave_up{false};
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, fragments.size(), 64), [&](const tbb::blocked_range<size_t>& r) {
      if (gave_up.load(std::memory_order_relaxed)) return;
      if (stopped && stopped()) {
        gave_up.store(true, std::memory_order_relaxed);
        return;
      }
      for (size_t f = r.begin(); f != r.end(); ++f) {
        const Fragment& source = fragments[f];
        const std::optional<FragmentKind> kind = signature_kind(source.kind);
        if (!kind) continue;
        const uint64_t span = static_cast<uint64_t>(source.end_line()) - source.start_line() + 1;
        if (span < min_span || !source.content) continue;
        LazyLines lines(*source.content);
        if (!lines.at(0)) continue;
        const bool apostrophe_quotes = !source.path().ends_with(".rs");
        const size_t n = head_line_count(lines, apostrophe_quotes);
        std::string content;
        for (size_t i = 0; i < n; ++i) {
          if (i) content.push_back('\n');
          content.append(*lines.at(i));
        }
        Fragment& sig = made[f].emplace();
        sig.label = source.label;
        sig.id = FragmentId(source.id.path, source.start_line(),
                            static_cast<uint32_t>(std::min<uint64_t>(uint64_t{source.start_line()} + n - 1, UINT32_MAX)));
        sig.content = make_shared_text(std::move(content));
        sig.identifiers = source.identifiers;
        sig.token_count = 0;
        sig.kind = *kind;
        sig.worker = worker_slot(Fragment::kNoWorker);
      }
    }, tbb::simple_partitioner());
  });

  struct IdHash {
    size_t operator()(const FragmentId* id) const noexcept { return static_cast<size_t>(id->hash); }
  };
  struct IdEqual {
    bool operator()(const FragmentId* a, const FragmentId* b) const { return *a == *b; }
  };
  if (gave_up.load()) return {};
  StopPoll stop(stopped, kStopPeriods.items);
  std::unordered_set<const FragmentId*, IdHash, IdEqual> seen;
  std::vector<uint8_t> keep(made.size(), 0);
  size_t kept = 0;
  for (size_t f = 0; f < made.size(); ++f) {
    if (stop.should_stop()) return {};
    if (made[f] && seen.insert(&made[f]->id).second) {
      keep[f] = 1;
      ++kept;
    }
  }
  std::vector<Fragment> out;
  out.reserve(kept);
  for (size_t f = 0; f < made.size(); ++f)
    if (keep[f]) out.push_back(std::move(*made[f]));
  return out;
}

}  // namespace quorvel
