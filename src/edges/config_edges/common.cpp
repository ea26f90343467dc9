/*
 * Gives the configuration builders one shared way to fetch a file's text and to bring paths and
 * references into the forms they compare.
 */
#include "edges/config_edges/common.h"

#include <vector>

#include "edges/helpers_semantic.h"
#include "languages/languages.h"
#include "util/paths.h"
#include "util/text.h"

namespace quorvel {

std::optional<std::string> related_file_text(std::string_view path, const FileTextIndex* texts) {
  if (texts) {
    // An entry without a text counts as missing and falls through to the read below.
    if (const SharedStr* text = texts->find(path); text && *text) return **text;
  }
  return read_related_text(path);
}

std::string lower_file_name(std::string_view path) {
  const auto name = path_file_name(path);
  return name ? to_lower(utf8_lossy(*name)) : std::string();
}

std::string root_key_form(std::string_view path, RepoRoot root) {
  // The leading dot is kept because pipeline recognition searches the result for names such as
  // ".github" and ".circleci".
  if (root)
    if (auto stripped = path_below_root(*root, path, LeadingDot::Kept)) return *stripped;
  return std::string(path);
}

bool has_yaml_extension(std::string_view path) {
  const std::string extension = lowercase_extension(path);
  return extension == ".yaml" || extension == ".yml";
}

std::string_view strip_dot_slash_prefixes(std::string_view text) {
  while (text.size() >= 2 && text.starts_with("./")) text.remove_prefix(2);
  return text;
}

}  // namespace quorvel
