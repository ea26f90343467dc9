#pragma once
// Small, pure routines of the impact analysis over a path, a label or a few
// lines of source text: language families, label base names, leading
// annotations, framework imports, whole words, path pieces, the line patterns
// of the compatibility and stale-path tests, and the capped list writer of
// the markdown report.
#include <cstdint>
#include <string>
#include <functional>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "util/paths.h"
#include "util/regex.h"

namespace quorvel {

// The family label of a path's language ("native", "jvm", "js", "dotnet",
// "python", the language itself, or "" for an unknown language).
std::string language_family(std::string_view path);
// True when either family is "" or both are equal.
bool same_language_family(std::string_view a, std::string_view b);

// The label before its first "[".
std::string_view label_base_name(std::string_view label);

// The simple names of the leading "@" lines of a text (blank lines skipped,
// ended by the first other line): the name after "@" up to "(" or white
// space, cut after its last ".".
std::vector<std::string> leading_annotation_names(std::string_view text);
// The name of one trimmed "@" line: after the "@", up to "(" or white space.
std::string_view annotation_full_name(std::string_view line);

// Whether a line of `text` imports `name` (or a wildcard) from a JVM
// framework package (Spring, Jakarta, javax, Micronaut, Quarkus,
// MicroProfile).
bool imports_framework_member(std::string_view text, std::string_view name);

// Whether `word` equals one maximal run of word characters of `text` (the
// engine's word class, `is_word_char_cp`: letters, marks, decimal digits and
// connector punctuation).
bool contains_whole_word(std::string_view text, std::string_view word);
// Each such whole word of the text, in order, until `fn` returns true;
// whether it did.
bool any_whole_word(std::string_view text, const std::function<bool(std::string_view)>& fn);

// The source-layout directory names that never stand for a module.
bool is_layout_dir_name(std::string_view lower);

// Appends the title and up to `max_items` items as "  - item" lines, then
// "  - and N more" for the rest plus `extra`; nothing when both are empty.
void write_markdown_list_section(std::string& out, std::string_view title, const std::vector<std::string>& items,
                                 size_t max_items, uint64_t extra);

// A declaration line that a caller need not supply (an optional member, or a
// member with a default).
const Regex& defaulted_line_regex();
// The head of a member, field or parameter line.
const Regex& member_regex();
// A run of path characters holding a letter, digit, "_" or "$".
const Regex& path_token_regex();

// ---- Path pieces (util/paths.h splits paths at their last "/") ----

// Whether the extension equals one of `exts` ignoring ASCII case.
bool extension_is(std::string_view path, std::initializer_list<std::string_view> exts);

// Whether "." + the lower-cased extension is a source-code extension.
bool is_code_path(std::string_view path);

}  // namespace quorvel
