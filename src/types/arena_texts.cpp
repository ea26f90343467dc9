/*
 * Copies a text's bytes into an arena, returning a view valid until the arena frees them.
 */
#include "types/arena_texts.h"

#include <cstring>

namespace quorvel {

std::string_view keep_text(std::pmr::memory_resource& arena, std::string_view text) {
  if (text.empty()) return {};
  char* copy = static_cast<char*>(arena.allocate(text.size(), 1));
  std::memcpy(copy, text.data(), text.size());
  return {copy, text.size()};
}

}  // namespace quorvel
