#pragma once
// The layout-only test of one change run: both sides are normalised under the
// comment, quote, import, separator and indentation rules of the file's
// language (chosen by extension) and compared.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "change_class/change_runs.h"

namespace quorvel {

// What the normaliser knows of a file's language, chosen from its extension
// (see the table in layout.cpp). A file without an extension, or with one the
// table does not know, has every flag false and is compared token by token
// (`quotes_distinct` alone also knows a few file names, such as Makefile).
struct ChangeSyntax {
  bool hash_comments = false;            // '#' starts a comment
  bool hash_anywhere = false;            // ... also in the middle of a word
  bool c_comments = false;               // "//" and "/* */"
  bool python = false;                   // docstrings are skipped
  bool js_asi = false;                   // line starts that continue an expression
  bool indentation_significant = false;  // indentation ranks are compared
  // Single and double quotes mean different things (a character literal, an
  // atom, an identifier, a comment, or different interpolation), so swapping
  // them is not layout. Everywhere else it is. Chosen by extension, or by
  // the names of well-known files (Makefile, .bashrc, CMakeLists.txt, ...).
  bool quotes_distinct = false;
  // ';' is a statement separator that cannot be dropped: in the C family,
  // Java, C#, Rust, PHP, Zig, Dart, Perl and shell, "return; f();" and
  // "return f();" differ.
  bool semicolons_significant = false;
  // "(x,)" is a one-element tuple and "(x)" is not (Python, Rust).
  bool one_element_tuples = false;

  bool operator==(const ChangeSyntax&) const = default;
};

// The normal form of the removed or the added lines of one run.
struct NormalizedSide {
  std::vector<std::vector<std::string>> imports;  // canonical statements, sorted
  std::vector<std::string> tokens;                // non-import tokens, separators dropped
  std::vector<uint64_t> indent_ranks;             // dense ranks of indentation widths

  bool operator==(const NormalizedSide&) const = default;
};

class RunState;

// True when the run only changes whitespace, comments, quote style, import
// order or optional separators. Never fails. Both sides are read token by
// token side by side (the first difference ends the test), so the memory it
// takes does not grow with the run's tokens. The run, if any (the thread's
// current run in the first form), is polled every few thousand tokens: once
// it stops, the answer is false, the run's lines not known to be layout only.
bool classify_hunk_lines(const ChangeRun& run);
bool classify_hunk_lines(const ChangeRun& run, RunState* poll);

}  // namespace quorvel
