#pragma once
// Fetching ahead in walks over many texts that each lie apart in memory (the
// paths of a million changed files): such a walk waits on memory for
// every entry unless the entries a few steps on are fetched while it works
// on the current one. The fetches are hints to the processor only; for a
// shared text, the object of the text (a live one) is read to find its
// characters.
#include <cstddef>

namespace quorvel {

inline constexpr size_t kFetchAhead = 8;

// The characters of text `i + kFetchAhead` of `texts` (strings or views).
template <class Texts>
inline void fetch_text_ahead(const Texts& texts, size_t i) {
  if (i + kFetchAhead < texts.size()) __builtin_prefetch(texts[i + kFetchAhead].data());
}

// The same for entries that hold a text (`text_of` gives it).
template <class Items, class TextOf>
inline void fetch_text_ahead(const Items& items, size_t i, TextOf text_of) {
  if (i + kFetchAhead < items.size()) __builtin_prefetch(text_of(items[i + kFetchAhead]).data());
}

// For entries that hold a shared text (`text_of` gives the pointer): the
// text's object twice as far ahead, and the characters of the one
// `kFetchAhead` on, whose object the step before fetched.
template <class Items, class TextOf>
inline void fetch_shared_text_ahead(const Items& items, size_t i, TextOf text_of) {
  if (i + 2 * kFetchAhead < items.size())
    if (const auto* text = text_of(items[i + 2 * kFetchAhead]).get()) __builtin_prefetch(text);
  if (i + kFetchAhead < items.size())
    if (const auto* text = text_of(items[i + kFetchAhead]).get()) __builtin_prefetch(text->data());
}

}  // namespace quorvel
