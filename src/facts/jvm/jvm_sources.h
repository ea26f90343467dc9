#pragma once
// Java, Kotlin and Scala sources as any stage may ask about them: which of
// the three languages a path names, and the indentation that tells a class
// from its members.
#include <cstddef>
#include <string_view>

namespace quorvel {

bool is_java_path(std::string_view path);    // ".java"
bool is_kotlin_path(std::string_view path);  // ".kt", ".kts"
bool is_scala_path(std::string_view path);   // ".scala", ".sc"
bool is_jvm_path(std::string_view path);     // any of the three (Groovy is not)

// Bytes of leading white space of the first line that is neither blank nor an
// annotation; 0 without one.
size_t first_code_line_indent(std::string_view text);

}  // namespace quorvel
