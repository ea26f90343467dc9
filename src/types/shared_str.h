#pragma once
// Shared immutable strings: the texts shared by every record that names
// them, never copied (a fragment's path and content are shared texts of their
// own kind, types/shared_text.h).
#include <memory>
#include <string>
#include <string_view>

namespace quorvel {

using SharedStr = std::shared_ptr<const std::string>;

inline SharedStr make_shared_str(std::string s) {
  return std::make_shared<const std::string>(std::move(s));
}
inline SharedStr make_shared_str(std::string_view s) {
  return std::make_shared<const std::string>(s);
}
inline SharedStr make_shared_str(const char* s) {
  return std::make_shared<const std::string>(s);
}

}  // namespace quorvel
