/*
 * Copies each C string into an owning set, where duplicates collapse into one.
 */
#include "types/string_set.h"

namespace quorvel {

std::unordered_set<std::string> string_set(std::initializer_list<const char*> items) {
  std::unordered_set<std::string> out;
  out.reserve(items.size());
  for (const char* s : items) out.emplace(s);
  return out;
}

}  // namespace quorvel
