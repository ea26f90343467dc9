#include "fragmentation/path_key.h"

#include "types/fragment_id.h"

namespace quorvel {

std::string repo_path_key(std::string_view root, std::string_view path) {
  const std::string rel = root.empty() ? std::string(path) : relative_to_root(root, path);
  std::string key;
  key.reserve(rel.size());
  if (!rel.empty() && rel[0] == '/') key.push_back('/');
  size_t i = 0;
  while (i <= rel.size()) {
    size_t j = rel.find('/', i);
    if (j == std::string::npos) j = rel.size();
    std::string_view piece(rel.data() + i, j - i);
    if (!piece.empty() && piece != ".") {
      if (!key.empty() && key.back() != '/') key.push_back('/');
      key.append(piece);
    }
    i = j + 1;
  }
  return key;
}

}  // namespace quorvel
