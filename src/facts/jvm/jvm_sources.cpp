/*
 * Tells Java, Kotlin and Scala paths apart by their lower-cased extension and measures the
 * indentation of a text's first code line.
 */
#include "facts/jvm/jvm_sources.h"

#include "languages/languages.h"
#include "util/paths.h"
#include "util/text.h"

namespace quorvel {

bool is_java_path(std::string_view path) { return java_extensions().contains(lowercase_extension(path)); }
bool is_kotlin_path(std::string_view path) { return kotlin_extensions().contains(lowercase_extension(path)); }
bool is_scala_path(std::string_view path) { return scala_extensions().contains(lowercase_extension(path)); }
bool is_jvm_path(std::string_view path) { return jvm_extensions().contains(lowercase_extension(path)); }

size_t first_code_line_indent(std::string_view text) {
  for (std::string_view line : split_every(text, '\n')) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::string_view rest = trim_leading_whitespace(line);
    // The first character decides, so "@A class B" is skipped whole; "@A" followed by a line "
    // fun f()" gives 4.
    if (trim_whitespace(rest).empty() || rest.starts_with('@')) continue;
    return line.size() - rest.size();
  }
  return 0;
}

}  // namespace quorvel
