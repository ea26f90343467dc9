#include "util/multi_literal.h"

#include <deque>

namespace quorvel {

namespace {

// The most cells (states x byte classes) of the transition table: 128 MiB.
constexpr size_t kMaxTableCells = size_t{1} << 25;

unsigned char fold(unsigned char b, bool ascii_case_insensitive) {
  if (ascii_case_insensitive && b >= 'A' && b <= 'Z') return static_cast<unsigned char>(b - 'A' + 'a');
  return b;
}

}  // namespace

std::optional<MultiLiteralMatcher> MultiLiteralMatcher::build(std::span<const std::string> patterns,
                                                              Options options) {
  MultiLiteralMatcher m;
  const bool ci = options.ascii_case_insensitive;

  // Byte classes: one per distinct (folded) byte of the patterns; every other
  // byte shares class 0, which no pattern holds.
  int class_of_folded[256];
  for (int& c : class_of_folded) c = -1;
  size_t classes = 1;
  for (const std::string& p : patterns)
    for (char ch : p) {
      const unsigned char b = fold(static_cast<unsigned char>(ch), ci);
      if (class_of_folded[b] < 0) class_of_folded[b] = static_cast<int>(classes++);
    }
  for (int b = 0; b < 256; ++b) {
    const int c = class_of_folded[fold(static_cast<unsigned char>(b), ci)];
    m.byte_class_[b] = static_cast<uint8_t>(c < 0 ? 0 : c);
  }
  m.classes_ = classes;

  // The trie, in the transition table (kNone for a missing edge).
  auto too_big = [&](size_t states) { return states > options.max_states || states * classes > kMaxTableCells; };
  std::vector<uint32_t>& next = m.next_;
  next.assign(classes, kNone);
  size_t states = 1;
  std::vector<std::vector<uint32_t>> own(1);  // state -> patterns ending there, in index order
  m.lengths_.reserve(patterns.size());
  for (size_t i = 0; i < patterns.size(); ++i) {
    const std::string& p = patterns[i];
    m.lengths_.push_back(static_cast<uint32_t>(p.size()));
    if (p.empty()) continue;
    uint32_t s = 0;
    for (char ch : p) {
      const size_t cell = static_cast<size_t>(s) * classes + m.byte_class_[static_cast<unsigned char>(ch)];
      if (next[cell] == kNone) {
        if (too_big(states + 1)) return std::nullopt;
        next[cell] = static_cast<uint32_t>(states++);
        next.resize(states * classes, kNone);
        own.emplace_back();
      }
      s = next[cell];
    }
    own[s].push_back(static_cast<uint32_t>(i));
  }

  // Breadth-first: failure links, the complete automaton, and each state's
  // output chain (its own patterns, then those of its failure state).
  std::vector<uint32_t> fail(states, 0);
  m.output_head_.assign(states, kNone);
  m.own_outputs_.assign(states, 0);
  m.depth_.assign(states, 0);
  std::deque<uint32_t> queue;
  auto link_outputs = [&](uint32_t s, uint32_t tail) {
    m.own_outputs_[s] = static_cast<uint32_t>(own[s].size());
    uint32_t head = tail;
    for (auto it = own[s].rbegin(); it != own[s].rend(); ++it) {
      m.outputs_.push_back({*it, head});
      head = static_cast<uint32_t>(m.outputs_.size() - 1);
    }
    m.output_head_[s] = head;
  };
  link_outputs(0, kNone);
  for (size_t c = 0; c < classes; ++c) {
    uint32_t& t = next[c];
    if (t == kNone) {
      t = 0;
    } else {
      fail[t] = 0;
      m.depth_[t] = 1;
      queue.push_back(t);
    }
  }
  while (!queue.empty()) {
    const uint32_t s = queue.front();
    queue.pop_front();
    link_outputs(s, m.output_head_[fail[s]]);
    const size_t row = static_cast<size_t>(s) * classes;
    const size_t fail_row = static_cast<size_t>(fail[s]) * classes;
    for (size_t c = 0; c < classes; ++c) {
      uint32_t& t = next[row + c];
      if (t == kNone) {
        t = next[fail_row + c];
      } else {
        fail[t] = next[fail_row + c];
        m.depth_[t] = m.depth_[s] + 1;
        queue.push_back(t);
      }
    }
  }
  return m;
}

}  // namespace quorvel
