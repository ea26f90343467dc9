#pragma once
// The shared terms of call-site binding: how surely one mention of a changed
// definition's name reaches it (`GradedBinding`), the fold of all mentions of
// one caller scope (`CallSiteMatch`), the binding language of a path, and the
// records through which impact analysis describes a caller scope and a
// changed definition. Binding never fails: what cannot be read or decided
// lowers a grade.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

// How surely a mention reaches the definition: None does not reach it, Maybe
// may (a reason word says why it is uncertain), Binds does. These three are
// ordered by sureness, and the folds compare them so: a higher grade wins.
// Ungraded stands only in a CallSiteMatch that has graded nothing yet; it is
// no rank, whatever its number, so every fold tests for it first.
enum class BindingGrade : uint8_t { None = 0, Maybe = 1, Binds = 2, Ungraded = 3 };
static_assert(BindingGrade::None < BindingGrade::Maybe && BindingGrade::Maybe < BindingGrade::Binds);

// Reason words, kept with grade Maybe.
namespace binding_reason {
inline constexpr std::string_view kReceiverUnresolved = "receiver_unresolved";
inline constexpr std::string_view kImportUnresolved = "import_unresolved";
inline constexpr std::string_view kAmbiguousModule = "ambiguous_module";
inline constexpr std::string_view kDispatch = "dispatch";
inline constexpr std::string_view kOverloaded = "overloaded";
inline constexpr std::string_view kWildcardImport = "wildcard_import";
inline constexpr std::string_view kProjectDependencyUnknown = "project_dependency_unknown";
}  // namespace binding_reason

struct GradedBinding {
  BindingGrade grade = BindingGrade::None;
  std::optional<std::string_view> reason;  // present exactly when grade is Maybe (a static word)

  static GradedBinding none() { return {BindingGrade::None, std::nullopt}; }
  static GradedBinding binds() { return {BindingGrade::Binds, std::nullopt}; }
  static GradedBinding maybe(std::string_view reason) { return {BindingGrade::Maybe, reason}; }
  bool operator==(const GradedBinding&) const = default;
};

struct CallSiteMatch {
  BindingGrade grade = BindingGrade::Ungraded;
  std::optional<std::string_view> reason;  // kept with grade Maybe
  std::vector<uint32_t> lines;             // mentions at the current grade, first kept first, no duplicates
  bool reference_only = false;             // every kept mention is a reference, not a call

  bool matched() const { return grade != BindingGrade::Ungraded; }
};

// Folds one graded mention (a reference when `is_reference`, else a call) on
// `line` into `match`: a higher grade replaces what was kept, an equal grade
// adds the line, a lower grade changes nothing.
void merge_call_match(CallSiteMatch& match, const GradedBinding& mention, bool is_reference, uint32_t line);

enum class BindingLanguage : uint8_t { Python, JavaScript, Other };  // JavaScript includes TypeScript

// By the extension of the path's last component (ASCII case-insensitive):
// py, pyi -> Python; js, ts, jsx, tsx, mjs, cjs, mts, cts -> JavaScript.
BindingLanguage binding_language(std::string_view path);

// Whether a line opens an import or re-export statement: after leading white
// space it begins with "import " or "from ", or with "export " and holds
// " from ".
bool starts_import_statement(std::string_view line);

// Which lines of a text belong to an import statement, one flag per line. A
// statement begins on a line for which `starts` holds; when that line leaves
// a bracket open ("import {", "from m import (", "use m::{", Go's
// "import ("), the statement runs to the line that closes it and all its
// lines count, as in its one-line form. A re-export list ("export {" ...
// "} from './m';") or a destructured require ("const {" ... "} =
// require('m');") counts when the whole statement, read as one line,
// satisfies `starts`. Brackets inside quotes are not counted; a statement
// whose bracket never closes, or whose later lines call something (a
// parenthesis other than require's), keeps only its first line. Linear in
// the text.
std::vector<bool> import_statement_lines(const std::vector<std::string_view>& lines,
                                         bool (*starts)(std::string_view line));

// A caller scope as impact analysis describes it.
struct CallerScope {
  std::string path;                            // repository-relative
  std::string text;                            // the caller fragment's content
  std::optional<std::string> enclosing_class;  // the label of the narrowest enclosing class
  std::string class_header;                    // that class's first line; empty without one
  uint32_t start_line = 1;                     // the file line on which `text` begins
};

// The owner placeholder of a member of an object literal whose holder has no
// name a receiver could be typed to.
inline constexpr std::string_view kObjectLiteralOwner = "<object>";

// A changed definition.
struct BindingTarget {
  std::string path;  // repository-relative
  std::string name;
  std::optional<std::string> owner;  // the declaring class or object
};

}  // namespace quorvel
