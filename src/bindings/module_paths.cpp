/*
 * Joins path texts as they stand and reads repository files, normalising a relative path just
 * before joining it to the root.
 */
#include "bindings/module_paths.h"

#include <vector>

#include "source/source_store.h"
#include "types/fragment_id.h"
#include "util/paths.h"
#include "util/text.h"

namespace quorvel {

std::string join_module_path(std::string_view dir, std::string_view text) {
  if (text.starts_with('/') || dir.empty()) return std::string(text);
  std::string out(dir);
  out += '/';
  out += text;
  return out;
}

std::optional<std::string> read_repo_bytes(SourceStore* store, std::string_view root, std::string_view rel) {
  const std::string path = join_root(root, normalize_module_path(rel));
  // The root check belongs to working-tree reads and comes before any byte is read.
  if (store == nullptr && !path_inside_root(root, path)) return std::nullopt;
  return read_bytes(store, path);
}

std::optional<std::string> read_repo_text(SourceStore* store, std::string_view root, std::string_view rel) {
  std::optional<std::string> bytes = read_repo_bytes(store, root, rel);
  // A failed read and invalid UTF-8 both give none, so a caller cannot tell them apart.
  if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
  return bytes;
}

}  // namespace quorvel
