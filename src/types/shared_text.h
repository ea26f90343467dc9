#pragma once
// Shared immutable texts whose characters need not be a block of their own:
// a text either owns its characters or views characters placed beside it in
// an arena that the shared block holding it keeps alive. Fragment contents
// and paths made under a thread's arena thus take no heap block at all, and
// a large run frees them with the arena's chunks.
#include <compare>
#include <cstddef>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

namespace quorvel {

class Text {
 public:
  using const_iterator = std::string_view::const_iterator;
  using iterator = const_iterator;

  // Marks characters that lie outside the text and outlive it.
  struct Placed {};
  static constexpr Placed placed{};

  // Owns `text`'s characters.
  explicit Text(std::string text) noexcept : owned_(std::move(text)), view_(owned_) {}
  // Views `size` characters at `chars`, followed by a NUL, that stay put for
  // as long as the text lives (an arena held by the text's shared block).
  Text(Placed, const char* chars, size_t size) noexcept : view_(size ? chars : "", size) {}

  // Views into itself: it stays where it was made (inside a shared block).
  Text(const Text&) = delete;
  Text& operator=(const Text&) = delete;

  std::string_view view() const noexcept { return view_; }
  operator std::string_view() const noexcept { return view_; }
  // NUL-terminated, as a std::string's.
  const char* data() const noexcept { return view_.data(); }
  size_t size() const noexcept { return view_.size(); }
  bool empty() const noexcept { return view_.empty(); }
  const_iterator begin() const noexcept { return view_.begin(); }
  const_iterator end() const noexcept { return view_.end(); }

  // By bytes; the same text object is equal without reading them.
  friend bool operator==(const Text& a, const Text& b) noexcept { return &a == &b || a.view_ == b.view_; }
  friend bool operator==(const Text& a, std::string_view b) noexcept { return a.view_ == b; }
  friend std::strong_ordering operator<=>(const Text& a, const Text& b) noexcept { return a.view_ <=> b.view_; }
  friend std::strong_ordering operator<=>(const Text& a, std::string_view b) noexcept { return a.view_ <=> b; }

 private:
  std::string owned_;  // empty when the characters are placed elsewhere
  std::string_view view_;
};

std::ostream& operator<<(std::ostream& out, const Text& text);

using SharedText = std::shared_ptr<const Text>;

// A text that owns its characters, in a block of its own.
inline SharedText make_shared_text(std::string text) { return std::make_shared<const Text>(std::move(text)); }
inline SharedText make_shared_text(std::string_view text) { return make_shared_text(std::string(text)); }
inline SharedText make_shared_text(const char* text) { return make_shared_text(std::string(text)); }

// Whether two texts read alike, by their characters' place first: records
// that share a text (the fragments of one file, their path) are equal without
// comparing bytes.
inline bool same_text(std::string_view a, std::string_view b) noexcept {
  return (a.data() == b.data() && a.size() == b.size()) || a == b;
}

}  // namespace quorvel
