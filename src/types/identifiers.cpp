#include "types/identifiers.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory_resource>
#include <stdexcept>
#include <utility>

#include "types/arena_texts.h"
#include "types/fragment_arena.h"
#include "util/regex.h"
#include "util/text.h"
#include "util/thread_owned.h"

namespace quorvel {

const IdentifierLengths& identifier_lengths() {
  static const IdentifierLengths lengths{};
  return lengths;
}

namespace {
const LazyRegex kIdentifierRegex("[A-Za-z_]\\w*");

bool is_ascii_text(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// Each identifier of the text as it stands (not lower-cased). An ASCII text,
// nearly every source file, is read byte by byte: the pattern's matches there
// are the runs of word bytes that begin at a letter or "_", wherever they start.
template <class F>
void for_each_raw_identifier(std::string_view text, size_t min_len, F&& f) {
  if (is_ascii_text(text)) {
    const size_t n = text.size();
    for (size_t i = 0; i < n;) {
      const auto c = static_cast<unsigned char>(text[i]);
      if (!(c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) {
        ++i;
        continue;
      }
      size_t j = i + 1;
      while (j < n && is_ascii_word_byte(static_cast<unsigned char>(text[j]))) ++j;
      if (j - i >= min_len) f(text.substr(i, j - i));
      i = j;
    }
    return;
  }
  kIdentifierRegex->for_each(text, [&](const RegexMatch& m) {
    if (m.end() - m.start() >= min_len) f(text.substr(m.start(), m.end() - m.start()));
    return true;
  });
}

// `raw` lower-cased into the reused buffer `key`.
template <class Key>
void lower_into(std::string_view raw, Key& key) {
  if (is_ascii_text(raw)) {
    key.assign(raw);
    for (char& c : key)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  } else {
    key.assign(to_lower(raw));
  }
}

// The lower-cased identifiers of `text` added to `out`, in text order;
// `key` is the reused buffer each is lower-cased in (only a word not yet in
// the set is copied: the set looks a key up before it makes a member of it,
// hashing it once).
template <class Set, class Key>
void add_identifiers(std::string_view text, size_t min_len, Set& out, Key& key) {
  for_each_raw_identifier(text, min_len, [&](std::string_view raw) {
    lower_into(raw, key);
    out.insert(key);
  });
}

// A set of the standard library's kind whose nodes and texts come from a
// scratch arena: its hashes and bucket policy are those of IdentifierSet, so
// it lists the same members in the same order, and it costs no allocation
// per member.
using ScratchSet = std::pmr::unordered_set<std::pmr::string>;

}  // namespace

IdentifierSet extract_identifiers(std::string_view text, size_t min_len) {
  IdentifierSet out;
  std::string key;
  add_identifiers(text, min_len, out, key);
  return out;
}

template <class Set>
void IdentifierList::fill(const Set& set, FragmentArena* arena) {
  if (set.empty()) return;
  size_t bytes = 0;
  for (const auto& w : set) bytes += w.size();
  if (set.size() >= (uint32_t{1} << 30) || bytes > UINT32_MAX) throw std::length_error("too many identifiers");
  size_ = static_cast<uint32_t>(set.size());
  slot_count_ = std::bit_ceil(2 * size_);
  const size_t header = (size_t{size_} + slot_count_) * sizeof(uint32_t);
  if (arena)
    block_ = std::unique_ptr<char[], IdentifierBlockRelease>(
        static_cast<char*>(arena->allocate(header + bytes, alignof(uint32_t))), IdentifierBlockRelease{false});
  else
    block_.reset(new char[header + bytes]);
  auto* ends = reinterpret_cast<uint32_t*>(block_.get());
  uint32_t* slots = ends + size_;
  std::fill(slots, slots + slot_count_, 0);
  char* out = block_.get() + header;
  uint32_t end = 0, i = 0;
  const uint32_t mask = slot_count_ - 1;
  for (const auto& w : set) {
    std::memcpy(out + end, w.data(), w.size());
    end += static_cast<uint32_t>(w.size());
    ends[i] = end;
    // (The members are distinct: each finds a free slot.)
    size_t at = std::hash<std::string_view>{}(std::string_view(w)) & mask;
    while (slots[at] != 0) at = (at + 1) & mask;
    slots[at] = ++i;
  }
}

IdentifierList::IdentifierList(const IdentifierSet& set) { fill(set); }

bool IdentifierList::contains(std::string_view word) const {
  if (size_ == 0) return false;
  const uint32_t* slots = reinterpret_cast<const uint32_t*>(block_.get()) + size_;
  const uint32_t mask = slot_count_ - 1;
  for (size_t at = std::hash<std::string_view>{}(word) & mask;; at = (at + 1) & mask) {
    const uint32_t member = slots[at];
    if (member == 0) return false;
    if (this->at(member - 1) == word) return true;
  }
}

IdentifierSet IdentifierList::members() const {
  IdentifierSet out;
  for (std::string_view w : *this) out.emplace(w);
  return out;
}

std::shared_ptr<const IdentifierList> identifier_list(std::string_view text, size_t min_len) {
  // The set is made in the thread's scratch block (beyond it, in blocks
  // freed with the arena) and read into the list.
  struct Scratch {
    std::byte bytes[size_t{64} << 10];
  };
  thread_local Scratch* scratch = nullptr;
  std::byte* block = thread_owned(scratch).bytes;
  Arena arena(block, sizeof(Scratch::bytes), std::pmr::new_delete_resource());
  ScratchSet set(&arena);
  std::pmr::string key;
  add_identifiers(text, min_len, set, key);
  FragmentArena* pool = current_fragment_arena();
  if (!pool) {
    auto list = std::make_shared<IdentifierList>();
    list->fill(set);
    return list;
  }
  auto list = std::allocate_shared<IdentifierList>(FragmentArenaAllocator<IdentifierList>(*pool));
  list->fill(set, pool);
  return list;
}

void for_each_identifier_term(std::string_view text, size_t min_len, const std::function<void(std::string_view)>& f) {
  std::string key;
  for_each_raw_identifier(text, min_len, [&](std::string_view raw) {
    lower_into(raw, key);
    f(key);
  });
}

std::vector<std::string> identifier_terms(std::string_view text, size_t min_len) {
  std::vector<std::string> out;
  for_each_identifier_term(text, min_len, [&](std::string_view term) { out.emplace_back(term); });
  return out;
}

}  // namespace quorvel
