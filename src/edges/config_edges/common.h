#pragma once
// Small path and text pieces shared by the configuration builders.
#include <optional>
#include <string>
#include <string_view>

#include "edges/base.h"

namespace quorvel {

// The text of a file for a related-files search: the caller's already-read
// text when it holds the path, else the file read through the thread's source
// store (none when absent, unreadable or not UTF-8, or once the thread's run
// has stopped).
std::optional<std::string> related_file_text(std::string_view path, const FileTextIndex* texts);

// The last normal component, invalid UTF-8 replaced, Unicode lower-cased;
// empty when the path has none ("", "/", a path ending in "..").
std::string lower_file_name(std::string_view path);

// The path relative to the root when it lies under it, else as stored.
std::string root_key_form(std::string_view path, RepoRoot root);

// Whether the lower-cased extension is ".yaml" or ".yml".
bool has_yaml_extension(std::string_view path);

// `text` without leading "./" pairs (removed while at least 2 bytes remain
// and they start with "./").
std::string_view strip_dot_slash_prefixes(std::string_view text);

}  // namespace quorvel
