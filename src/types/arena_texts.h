#pragma once
// The arena toolkit: tables whose blocks live in an arena, so that a table
// of a million paths or terms is freed in a few large blocks, not in one or
// two per entry (a run stopped with such tables full otherwise spends
// seconds freeing them). An arena is an `Arena`; what is placed in one is
// never destroyed, so it must own nothing outside it (`ArenaItem`, checked
// when it is placed).
#include <algorithm>
#include <initializer_list>
#include <memory>
#include <memory_resource>
#include <new>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "types/path_set.h"
#include "util/stoppable_sort.h"

namespace quorvel {

// The memory of a pass's tables: every block it hands out is freed at once
// when it goes.
using Arena = std::pmr::monotonic_buffer_resource;

namespace arena_detail {

template <class T>
struct pair_parts : std::false_type {};
template <class A, class B>
struct pair_parts<std::pair<A, B>> : std::true_type {
  using first = std::remove_const_t<A>;
  using second = B;
};
template <class A>
struct is_polymorphic_allocator : std::false_type {};
template <class U>
struct is_polymorphic_allocator<std::pmr::polymorphic_allocator<U>> : std::true_type {};

// Whether a T left in an arena, never destroyed, owns nothing outside it: a
// pair of such; a container on a polymorphic allocator (whose blocks come
// from the arena that its table hands it) of such; a value of its own that
// lists its members' types (ArenaMembers, each checked) or takes a
// polymorphic allocator, its members made with it; or a trivially
// destructible value.
template <class T>
constexpr bool owns_only_arena() {
  if constexpr (requires { typename T::arena_members; })
    return true;
  else if constexpr (pair_parts<T>::value)
    return owns_only_arena<typename pair_parts<T>::first>() && owns_only_arena<typename pair_parts<T>::second>();
  else if constexpr (requires {
                       typename T::allocator_type;
                       typename T::value_type;
                     })
    return std::is_same_v<typename T::allocator_type, std::pmr::polymorphic_allocator<typename T::value_type>> &&
           owns_only_arena<typename T::value_type>();
  else if constexpr (requires { typename T::allocator_type; })
    return is_polymorphic_allocator<typename T::allocator_type>::value;
  else
    return std::is_trivially_destructible_v<T>;
}

}  // namespace arena_detail

// What may live in an arena: a value that owns nothing outside it.
template <class T>
concept ArenaItem = arena_detail::owns_only_arena<T>();

// Declared by a struct of the project's own that is placed in an arena,
// `using arena_members = ArenaMembers<its members' types...>;`: each member
// must be one that may live there.
template <class... Members>
  requires(ArenaItem<Members> && ...)
struct ArenaMembers {};

// Sets of views of texts, their tables on a memory resource (an arena's):
// the texts live elsewhere, or in the same arena (keep_in). A path set
// takes its texts by any view.
using TextSet = std::pmr::unordered_set<std::string_view>;
using PathViewSet = std::pmr::unordered_set<std::string_view, PathHash, std::equal_to<>>;

// `text` copied into `arena` (an empty text is not copied).
std::string_view keep_text(std::pmr::memory_resource& arena, std::string_view text);

// A new, empty table (any container on a memory resource) placed in `arena`
// along with every block it takes, and never destroyed: the arena frees it
// at once, where its destructor walked every node (a cache miss each) only to
// hand back blocks that the arena drops anyway. Its elements must own
// nothing outside the arena.
template <class Table>
  requires ArenaItem<Table>
Table& arena_table(std::pmr::memory_resource& arena) {
  return *::new (arena.allocate(sizeof(Table), alignof(Table))) Table(&arena);
}

// The copy of `text` in `set` (a set of views), copied into `arena` and
// inserted when it is new.
template <class Set>
std::string_view keep_in(std::pmr::memory_resource& arena, Set& set, std::string_view text) {
  if (auto it = set.find(text); it != set.end()) return *it;
  return *set.insert(keep_text(arena, text)).first;
}

namespace arena_detail {

// Whether `stop` says stop before the `step`-th item: a stop object is asked
// its `should_stop()` (it counts its own steps), a question is asked with
// the step.
template <class Stop>
bool asks_stop(Stop& stop, size_t step) {
  if constexpr (requires { stop.should_stop(); })
    return stop.should_stop();
  else
    return stop(step);
}

// Puts the key of each of `paths` with `put`, asking `stop` before each;
// false, the keys put so far left in place, once it says stop.
template <class Paths, class KeyOf, class Stop, class Put>
bool put_keys_unless_stopped(const Paths& paths, KeyOf& key_of, Stop& stop, Put put) {
  size_t step = 0;
  for (const auto& path : paths) {
    if (asks_stop(stop, step++)) return false;
    put(key_of(path));
  }
  return true;
}

}  // namespace arena_detail

// The key of each of `paths` (`key_of(path)`: a text or a view) copied into
// `arena` and put into `set` (a set of views) once, asking `stop` (a stop
// object, or a question given the step) before each path. False once the
// stop said so: the set is then cut short, and the caller must stop too,
// never take it as whole.
template <class Set, class Paths, class KeyOf, class Stop>
[[nodiscard]] bool keep_paths_unless_stopped(std::pmr::memory_resource& arena, Set& set, const Paths& paths,
                                             KeyOf&& key_of, Stop&& stop) {
  return arena_detail::put_keys_unless_stopped(paths, key_of, stop,
                                               [&](std::string_view key) { keep_in(arena, set, key); });
}

// A set of texts, kept with their table in an arena of its own. It moves
// (texts and table together); a copy copies the texts into an arena of its
// own.
class ArenaTextSet {
 public:
  using Table = std::pmr::unordered_set<std::string_view, PathHash, std::equal_to<>>;

  ArenaTextSet()
      : arena_(std::make_unique<Arena>()), table_(&arena_table<Table>(*arena_)) {}
  ArenaTextSet(std::initializer_list<std::string_view> texts) : ArenaTextSet() {
    for (std::string_view t : texts) insert(t);
  }
  ArenaTextSet(const ArenaTextSet& other) : ArenaTextSet() {
    for (std::string_view t : other) insert(t);
  }
  ArenaTextSet& operator=(const ArenaTextSet& other) {
    if (this != &other) *this = ArenaTextSet(other);
    return *this;
  }
  ArenaTextSet(ArenaTextSet&&) noexcept = default;
  ArenaTextSet& operator=(ArenaTextSet&&) noexcept = default;

  // Whether the text was new.
  bool insert(std::string_view text) {
    if (table_->count(text)) return false;
    table_->insert(keep_text(*arena_, text));
    return true;
  }
  bool contains(std::string_view text) const { return table_->count(text) > 0; }
  size_t count(std::string_view text) const { return table_->count(text); }
  // Whether one more text would make the table grow: on a set of millions,
  // one long step (every text placed anew, a fresh bucket array).
  bool grows_on_insert() const {
    return static_cast<double>(table_->size() + 1) >
           static_cast<double>(table_->bucket_count()) * static_cast<double>(table_->max_load_factor());
  }
  size_t size() const { return table_->size(); }
  bool empty() const { return table_->empty(); }
  Table::const_iterator begin() const { return table_->begin(); }
  Table::const_iterator end() const { return table_->end(); }
  // The texts in byte order; none once `stopped` answers true (see
  // sorted_views_unless_stopped).
  template <class Stopped>
  std::optional<std::vector<std::string_view>> sorted(Stopped&& stopped) const {
    return sorted_views_unless_stopped(*table_, stopped);
  }

 private:
  std::unique_ptr<Arena> arena_;  // declared first: it outlives the table
  Table* table_;
};

// The same into an ArenaTextSet, which keeps the keys in its own arena.
template <class Paths, class KeyOf, class Stop>
[[nodiscard]] bool keep_paths_unless_stopped(ArenaTextSet& set, const Paths& paths, KeyOf&& key_of, Stop&& stop) {
  return arena_detail::put_keys_unless_stopped(paths, key_of, stop, [&](std::string_view key) { set.insert(key); });
}

// A map from texts to plain values, kept with its table in an arena of its
// own, as ArenaTextSet: a map of a million paths frees in a few blocks. It
// moves; a copy copies the texts into an arena of its own.
template <class V>
class ArenaPathMap {
  static_assert(ArenaItem<V>, "the arena never destroys its values");

 public:
  using Table = std::pmr::unordered_map<std::string_view, V, PathHash, std::equal_to<>>;
  using value_type = typename Table::value_type;
  using iterator = typename Table::const_iterator;
  using const_iterator = typename Table::const_iterator;

  ArenaPathMap()
      : arena_(std::make_unique<Arena>()), table_(&arena_table<Table>(*arena_)) {}
  ArenaPathMap(std::initializer_list<std::pair<std::string_view, V>> entries) : ArenaPathMap() {
    for (const auto& [text, value] : entries) (*this)[text] = value;
  }
  ArenaPathMap(const ArenaPathMap& other) : ArenaPathMap() {
    for (const auto& [text, value] : other) (*this)[text] = value;
  }
  ArenaPathMap& operator=(const ArenaPathMap& other) {
    if (this != &other) *this = ArenaPathMap(other);
    return *this;
  }
  ArenaPathMap(ArenaPathMap&&) noexcept = default;
  ArenaPathMap& operator=(ArenaPathMap&&) noexcept = default;

  // The value of `text`, made (a default value) when the text is new.
  V& operator[](std::string_view text) {
    if (auto it = table_->find(text); it != table_->end()) return it->second;
    return table_->emplace(keep_text(*arena_, text), V{}).first->second;
  }
  // Adds `text` with `value` unless it is there; whether it was added.
  bool emplace(std::string_view text, V value) {
    if (table_->count(text)) return false;
    table_->emplace(keep_text(*arena_, text), value);
    return true;
  }
  const_iterator find(std::string_view text) const { return table_->find(text); }
  // The value of `text`, which must be there.
  const V& at(std::string_view text) const {
    auto it = table_->find(text);
    if (it == table_->end()) throw std::out_of_range("no such path in the map");
    return it->second;
  }
  size_t count(std::string_view text) const { return table_->count(text); }
  size_t size() const { return table_->size(); }
  bool empty() const { return table_->empty(); }
  const_iterator begin() const { return table_->begin(); }
  const_iterator end() const { return table_->end(); }
  friend bool operator==(const ArenaPathMap& a, const ArenaPathMap& b) { return *a.table_ == *b.table_; }

 private:
  std::unique_ptr<Arena> arena_;  // declared first: it outlives the table
  Table* table_;
};

}  // namespace quorvel
