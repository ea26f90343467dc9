#pragma once
// A multi-pattern literal matcher (Aho-Corasick automaton): finds every
// occurrence of every pattern in one pass over a text, overlapping ones
// included, optionally with ASCII case folding; or, anchored, the patterns
// that occur at one position, for callers that only accept occurrences
// starting at certain positions. Built once, then read-only and safe to share
// between threads.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

class MultiLiteralMatcher {
 public:
  struct Options {
    bool ascii_case_insensitive = false;
    // The most automaton states the build may create; above it the build
    // gives up (the caller then has no matcher).
    size_t max_states = size_t{1} << 22;
  };

  // The matcher of `patterns`; pattern i is reported with index i. Empty
  // patterns never match. None when the automaton would exceed its limit.
  static std::optional<MultiLiteralMatcher> build(std::span<const std::string> patterns, Options options);
  static std::optional<MultiLiteralMatcher> build(std::span<const std::string> patterns) {
    return build(patterns, Options{});
  }

  size_t pattern_count() const { return lengths_.size(); }
  size_t state_count() const { return output_head_.size(); }

  // Calls f(pattern index, start byte, end byte) for every occurrence, in
  // order of end position; occurrences ending at the same byte come longest
  // first (equal patterns in index order).
  template <class F>
  void for_each_match(std::string_view text, F&& f) const {
    for_each_match_ending(text, [](size_t) { return true; }, f);
  }

  // As `for_each_match`, for the occurrences whose end byte `e` passes
  // `accept_end(e)` only; the occurrences ending elsewhere are not visited,
  // so a caller that needs a boundary after each occurrence pays one step per
  // byte plus the occurrences at the accepted ends.
  template <class A, class F>
  void for_each_match_ending(std::string_view text, A&& accept_end, F&& f) const {
    uint32_t state = 0;
    for (size_t i = 0; i < text.size(); ++i) {
      state = next_[static_cast<size_t>(state) * classes_ + byte_class_[static_cast<unsigned char>(text[i])]];
      if (output_head_[state] == kNone || !accept_end(i + 1)) continue;
      for (uint32_t o = output_head_[state]; o != kNone; o = outputs_[o].next) {
        const uint32_t p = outputs_[o].pattern;
        f(static_cast<size_t>(p), i + 1 - lengths_[p], i + 1);
      }
    }
  }

  // Calls f(pattern index, start, end) for every pattern occurring at
  // `start`, shortest first (equal patterns in index order). Walks only the
  // trie below the root, so its cost is the length of the longest pattern
  // prefix found there.
  template <class F>
  void for_each_match_at(std::string_view text, size_t start, F&& f) const {
    uint32_t state = 0;
    for (size_t i = start; i < text.size(); ++i) {
      const uint32_t next =
          next_[static_cast<size_t>(state) * classes_ + byte_class_[static_cast<unsigned char>(text[i])]];
      if (depth_[next] != depth_[state] + 1) return;  // no pattern continues this prefix
      state = next;
      uint32_t o = output_head_[state];
      for (uint32_t k = 0; k < own_outputs_[state]; ++k, o = outputs_[o].next)
        f(static_cast<size_t>(outputs_[o].pattern), start, i + 1);
    }
  }

 private:
  static constexpr uint32_t kNone = UINT32_MAX;
  struct Output {
    uint32_t pattern;
    uint32_t next;  // the next output of the same state, or kNone
  };

  MultiLiteralMatcher() = default;

  uint8_t byte_class_[256] = {};
  size_t classes_ = 1;
  std::vector<uint32_t> next_;         // state x class -> state (a complete automaton)
  std::vector<uint32_t> output_head_;  // state -> first output, or kNone
  std::vector<uint32_t> own_outputs_;  // state -> outputs that end exactly its prefix (they come first)
  std::vector<uint32_t> depth_;        // state -> length of its prefix
  std::vector<Output> outputs_;
  std::vector<uint32_t> lengths_;  // pattern -> length in bytes
};

}  // namespace quorvel
