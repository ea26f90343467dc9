#pragma once
// Identifier extraction: the lower-cased identifiers of a text, as a set or
// in order, and the minimum lengths the engine reads them with.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace quorvel {

using IdentifierSet = std::unordered_set<std::string>;

class FragmentArena;

// Frees an identifier list's block unless an arena holds it (the list is
// then placed in the same arena, which outlives it).
struct IdentifierBlockRelease {
  bool owned = true;
  void operator()(char* p) const noexcept {
    if (owned) delete[] p;
  }
};

// A fragment's identifiers, fixed once made: the texts side by side in one
// block with a small open-addressing index, iterated in the order of the
// set they were made from (so that every walk over them sees what a walk
// over the set saw). One block instead of a node per identifier keeps the
// many fragments of a large repository cheap to make, walk and free.
class IdentifierList {
 public:
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::string_view;
    const_iterator() = default;
    const_iterator(const IdentifierList* list, uint32_t at) : list_(list), at_(at) {}
    std::string_view operator*() const { return list_->at(at_); }
    const_iterator& operator++() {
      ++at_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++at_;
      return old;
    }
    bool operator==(const const_iterator& o) const { return at_ == o.at_; }

   private:
    const IdentifierList* list_ = nullptr;
    uint32_t at_ = 0;
  };

  IdentifierList() = default;
  // The members of `set`, in its iteration order.
  explicit IdentifierList(const IdentifierSet& set);

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  bool contains(std::string_view word) const;
  size_t count(std::string_view word) const { return contains(word) ? 1 : 0; }
  // The i-th member (i < size()).
  std::string_view at(size_t i) const {
    const uint32_t* ends = reinterpret_cast<const uint32_t*>(block_.get());
    const uint32_t start = i == 0 ? 0 : ends[i - 1];
    return {chars() + start, ends[i] - start};
  }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size_}; }
  // The members as a set.
  IdentifierSet members() const;

 private:
  friend std::shared_ptr<const IdentifierList> identifier_list(std::string_view text, size_t min_len);
  // Takes the members of a set (any set of strings) in its order, into a
  // block of its own or, given an arena, one placed there.
  template <class Set>
  void fill(const Set& set, FragmentArena* arena = nullptr);

  const char* chars() const { return block_.get() + (size_t{size_} + slot_count_) * sizeof(uint32_t); }

  // [end of each member: size_ x u32][slots: slot_count_ x u32, 0 empty,
  // else member + 1][the members' bytes]
  std::unique_ptr<char[], IdentifierBlockRelease> block_;
  uint32_t size_ = 0;
  uint32_t slot_count_ = 0;  // a power of two, or 0 for no members
};

struct IdentifierLengths {
  size_t min_identifier_length = 2;
  size_t min_term_length = 3;
};
const IdentifierLengths& identifier_lengths();

// Identifiers: `[A-Za-z_]\w*` (Unicode \w), matches of at least `min_len`
// bytes, lower-cased by full Unicode lower-casing.
IdentifierSet extract_identifiers(std::string_view text, size_t min_len);
// extract_identifiers as a fragment keeps them (in this thread's fragment
// arena when one is installed).
std::shared_ptr<const IdentifierList> identifier_list(std::string_view text, size_t min_len);
std::vector<std::string> identifier_terms(std::string_view text, size_t min_len);
// The same terms handed to `f` one at a time, without a list (each view lasts
// for its call only).
void for_each_identifier_term(std::string_view text, size_t min_len, const std::function<void(std::string_view)>& f);

}  // namespace quorvel
