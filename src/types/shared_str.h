#pragma once
// Shared immutable strings: paths and the other texts shared by every record
// that names them, never copied (fragment contents are shared texts of their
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

// Whether two texts read alike, by object first: records that share a text
// (the fragments of one file, their path) are equal without comparing bytes.
inline bool same_text(const std::string& a, const std::string& b) { return &a == &b || a == b; }

}  // namespace quorvel
