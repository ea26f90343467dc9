#pragma once
// The term counts of one corpus document, flat: the distinct terms in byte
// order, held in one buffer, with their counts. A corpus holds thousands of
// documents of hundreds of terms each; one allocation per document instead of
// one per term keeps loading it (and dropping it) cheap, and sorted terms let
// a sorted query meet a document in one merge.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quorvel {

class TermCounts {
 public:
  // Collects (term, count) pairs in any order, then `finish` sorts them; of
  // a term given twice the later count stays.
  void add(std::string_view term, uint32_t count);
  void finish();

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  std::string_view term(size_t i) const { return {text_.data() + entries_[i].offset, entries_[i].size}; }
  uint32_t count_at(size_t i) const { return entries_[i].count; }
  // The count of a term, or none when the document lacks it.
  std::optional<uint32_t> find(std::string_view term) const;
  bool contains(std::string_view term) const { return find(term).has_value(); }

  // Calls f(query index, count) for every term of `sorted_query` (byte order,
  // no repeats) that the document holds, in query order.
  // A query many times longer than the document (the terms of a diff of
  // many files) is searched for each of the document's terms instead of
  // walked: a walk would cost the query's length for every document.
  template <class F>
  void intersect(std::span<const std::string_view> sorted_query, F&& f) const {
    size_t i = 0, j = 0;
    if (sorted_query.size() > kSearchedQueryFactor * entries_.size()) {
      for (; i < entries_.size() && j < sorted_query.size(); ++i) {
        const std::string_view t = term(i);
        j = static_cast<size_t>(std::lower_bound(sorted_query.begin() + j, sorted_query.end(), t) - sorted_query.begin());
        if (j < sorted_query.size() && sorted_query[j] == t) f(j++, entries_[i].count);
      }
      return;
    }
    while (i < entries_.size() && j < sorted_query.size()) {
      const int c = term(i).compare(sorted_query[j]);
      if (c < 0) {
        ++i;
      } else if (c > 0) {
        ++j;
      } else {
        f(j, entries_[i].count);
        ++i;
        ++j;
      }
    }
  }

  std::unordered_map<std::string, uint32_t> to_map() const;
  bool operator==(const TermCounts& o) const;

 private:
  static constexpr size_t kSearchedQueryFactor = 16;
  struct Entry {
    uint32_t offset;
    uint32_t size;
    uint32_t count;
  };
  std::string text_;
  std::vector<Entry> entries_;
};

// The distinct terms of a set in byte order, as views into it.
std::vector<std::string_view> sorted_terms(const std::vector<std::string>& terms);

}  // namespace quorvel
