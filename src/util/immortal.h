#pragma once
// A process-wide object that is built once and never destroyed. Engine code
// reads its tables without the interpreter lock, so a host thread may still be
// inside a lookup while the process runs its exit-time destructors; a table
// that was freed then would crash the exit. Immortal<T> builds the object in
// storage of its own and has a trivial destructor, so nothing is registered to
// run at exit. Use it for every static table, cache or settings group of a
// type with a non-trivial destructor:
//
//   static const Immortal<std::unordered_set<std::string_view>> kWords{"a", "b"};
//   static const Immortal<Table> kTable(build_table());
//   ... kWords->contains(w) ... *kTable ...
#include <initializer_list>
#include <new>
#include <type_traits>
#include <utility>

namespace quorvel {

namespace immortal_detail {
struct NoItem {};
template <class T>
struct ListItem {
  using type = NoItem;
};
template <class T>
  requires requires { typename T::value_type; }
struct ListItem<T> {
  using type = typename T::value_type;
};
}  // namespace immortal_detail

template <class T>
class Immortal {
  using Item = typename immortal_detail::ListItem<T>::type;

 public:
  // Builds the object from the arguments (a factory's result, a size, ...).
  template <class... Args>
  explicit Immortal(Args&&... args) {
    ::new (static_cast<void*>(storage_)) T(std::forward<Args>(args)...);
  }
  // Builds a container from a brace list of its items.
  Immortal(std::initializer_list<Item> items)
    requires std::is_constructible_v<T, std::initializer_list<Item>>
  {
    ::new (static_cast<void*>(storage_)) T(items);
  }

  Immortal(const Immortal&) = delete;
  Immortal& operator=(const Immortal&) = delete;
  ~Immortal() = default;  // deliberately leaves the object alive

  T& get() { return *std::launder(reinterpret_cast<T*>(storage_)); }
  const T& get() const { return *std::launder(reinterpret_cast<const T*>(storage_)); }
  T& operator*() { return get(); }
  const T& operator*() const { return get(); }
  T* operator->() { return &get(); }
  const T* operator->() const { return &get(); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace quorvel
