/*
 * Gathers a document's terms by appending their bytes to one buffer, then sorts only the small
 * entries that point into it. Lookup and comparison rely on that order, so `finish` must run after
 * the last `add` and before either of them.
 */
#include "token_corpus/term_counts.h"

#include <algorithm>

namespace quorvel {

void TermCounts::add(std::string_view term, uint32_t count) {
  // An offset, unlike a view, stays right when the append below reallocates the buffer.
  entries_.push_back({static_cast<uint32_t>(text_.size()), static_cast<uint32_t>(term.size()), count});
  text_.append(term);
}

void TermCounts::finish() {
  // Stable, so that of repeated terms the later stays last and wins.
  std::stable_sort(entries_.begin(), entries_.end(), [&](const Entry& a, const Entry& b) {
    return std::string_view(text_.data() + a.offset, a.size) < std::string_view(text_.data() + b.offset, b.size);
  });
  std::vector<Entry> unique;
  unique.reserve(entries_.size());
  for (const Entry& e : entries_) {
    // Equal terms are neighbours now: a:1, b:2, a:5 sorts to a:1, a:5, b:2 and leaves a:5, b:2.
    if (!unique.empty() && std::string_view(text_.data() + unique.back().offset, unique.back().size) ==
                               std::string_view(text_.data() + e.offset, e.size))
      unique.back() = e;
    else
      unique.push_back(e);
  }
  entries_ = std::move(unique);
}

std::optional<uint32_t> TermCounts::find(std::string_view t) const {
  size_t lo = 0, hi = entries_.size();
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    const int c = term(mid).compare(t);
    if (c == 0) return entries_[mid].count;
    if (c < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  return std::nullopt;
}

std::unordered_map<std::string, uint32_t> TermCounts::to_map() const {
  std::unordered_map<std::string, uint32_t> out;
  for (size_t i = 0; i < size(); ++i) out.emplace(term(i), count_at(i));
  return out;
}

bool TermCounts::operator==(const TermCounts& o) const {
  if (size() != o.size()) return false;
  // Compares texts, not offsets, which depend on the order of adding.
  for (size_t i = 0; i < size(); ++i)
    if (term(i) != o.term(i) || count_at(i) != o.count_at(i)) return false;
  return true;
}

// The views borrow from `terms`, which must outlive them unchanged.
std::vector<std::string_view> sorted_terms(const std::vector<std::string>& terms) {
  std::vector<std::string_view> out(terms.begin(), terms.end());
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace quorvel
