#pragma once
// The textual machinery of the needs: the changed lines of a unified diff,
// the comment-line test, import lists, the built-in call names and the words
// of the changed lines.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "types/arena_texts.h"
#include "util/regex.h"
#include "utility/needs/needs.h"

namespace quorvel {

// The added and removed lines of a unified diff (file headers excluded),
// without their sign, in diff order, as views of the diff; those found so far
// once `stopped` (asked every few thousand lines) answers true.
std::vector<std::string_view> changed_diff_lines(std::string_view diff_text, const std::function<bool()>& stopped = {});
bool is_comment_line(std::string_view line);
// The lower-cased names of an import list ("a, b as c" gives a and b).
std::unordered_set<std::string> parse_imported_names(std::string_view list);
// The words of the changed lines that may serve as needs: identifiers of at
// least three bytes, lower-cased, without stop words and built-in calls.
// The lines are read in blocks; none once `stopped` (asked before each
// block, when given) answers true.
std::optional<ArenaTextSet> changed_line_words(const std::vector<std::string_view>& lines,
                                               const std::function<bool()>& stopped = {});
const std::unordered_set<std::string_view>& builtin_call_names();

void add_import_definition_needs(const std::unordered_set<std::string>& names, NeedTable& table);
void add_signature_need(std::string_view text, const ArenaTextSet& external, NeedTable& table);

const Regex& call_name_regex();
const Regex& type_annotation_regex();
const Regex& type_argument_regex();
const Regex& js_named_import_regex();
const Regex& js_import_regex();
const Regex& py_from_import_regex();
const Regex& invariant_call_regex();
const Regex& tf_var_ref_regex();
const Regex& tf_attribute_ref_regex();

}  // namespace quorvel
