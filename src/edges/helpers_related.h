#pragma once
// The related-files rule that several language builders share: the names
// that the changed files of the language refer to (read from the known
// contents or through the thread's source store), resolved against the
// candidates by file name or path segments.
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "edges/base.h"
#include "edges/helpers_semantic.h"

namespace quorvel {

// The union of `extract(text)` over the changed files that `is_language`
// accepts and that can be read; none when no changed file is of the language.
template <class IsLanguage, class Extract>
std::optional<std::unordered_set<std::string>> changed_file_references(std::span<const std::string> changed,
                                                                       const RelatedPaths& paths,
                                                                       IsLanguage&& is_language, Extract&& extract) {
  std::optional<std::unordered_set<std::string>> out;
  for (const std::string& c : changed) {
    if (!is_language(c)) continue;
    if (!out) out.emplace();
    if (const std::optional<std::string> text = paths.text(paths.make(c))) extract(*text, c, *out);
  }
  return out;
}

// `resolve_related_files` of those references; empty when no changed file is
// of the language.
template <class IsLanguage, class Extract>
std::vector<std::string> related_by_references(std::span<const std::string> changed,
                                               std::span<const std::string> candidates, RepoRoot root,
                                               const FileTextIndex* texts, IsLanguage&& is_language,
                                               Extract&& extract) {
  const RelatedPaths paths(root, texts);
  const auto references = changed_file_references(changed, paths, is_language, extract);
  if (!references) return {};
  return resolve_related_files(*references, changed, candidates, root);
}

}  // namespace quorvel
