/*
 * Extracts from a unified diff what needs are built from, and adds two kinds of need to a
 * NeedTable. The changed lines come out as views of the diff text, which must therefore outlive
 * them, and are then joined into blocks whose identifiers are gathered in one arena set. Names are
 * compared in lower case throughout, against the stop words, the built-in call names and the
 * caller's set of external names. The two steps that may run long poll a stop callback, and they
 * report a stop differently: a partial list of lines, or no word set at all.
 */
#include "utility/needs/patterns.h"

#include "git/git_text.h"
#include "languages/stop_words.h"
#include "types/identifiers.h"
#include "util/text.h"
#include "utility/needs/relatedness.h"
#include "util/stop_poll.h"

namespace quorvel {
namespace {

// Takes the word directly before the parenthesis, so `a.load (x)` gives load; a keyword as in `if
// (` matches too.
const LazyRegex kCallName(R"((\w+)\s*\()");
// The name needs a capital and one more character: `x: Foo` gives Foo, while `-> T` gives nothing.
const LazyRegex kTypeAnnotation(R"((?::|->)\s*([A-Z]\w+))");
// Successive matches walk through an argument list: `Map[Key, Value]` gives Key, then Value. A
// single capital such as T is accepted here.
const LazyRegex kTypeArgument(R"([\[<,]\s*([A-Z]\w*))");
const LazyRegex kJsNamedImport(R"(import\s+\{([^}]+)\}\s+from\s+['"]([^'"]+)['"])");
// Either group 1 (the braced list) or group 2 (a capitalised default import) is set, so test which
// one matched; the module is group 3.
const LazyRegex kJsImport(R"(import\s+(?:\{([^}]+)\}|([A-Z]\w+))\s+from\s+['"]([^'"]+)['"])");
const LazyRegex kPyFromImport(R"(from\s+(\S+)\s+import\s+(.+))");
// The word boundary keeps `reassert(` out, and the argument must begin with a word: `assert(count
// > 0)` gives count, `assert(!ok)` gives nothing.
const LazyRegex kInvariantCall(R"((?i)\b(?:assert|require|ensure|precondition|postcondition|invariant)\s*\(\s*(\w+))");
const LazyRegex kTfVarRef(R"(var\.(\w+))");
// Three dotted parts are required: `aws_vpc.main[0].id` gives aws_vpc and main. The leading group
// stops a match from starting in the middle of a longer chain.
const LazyRegex kTfAttributeRef(R"((?:^|[^.\w])([a-zA-Z]\w*)\.(\w+)(?:\[\*?\w*\])?\.[\w\[\]*]+)");

// Entries must be lower case, because words are lower-cased before the lookup: `ValueError` is
// found as valueerror.
constexpr std::string_view kBuiltinCallNames[] = {
    "range", "enumerate", "zip", "sorted", "reversed", "isinstance", "issubclass", "hasattr", "getattr",
    "setattr", "delattr", "callable", "iter", "next", "any", "all", "abs", "round", "pow", "divmod", "repr",
    "dir", "vars", "globals", "locals", "breakpoint", "property", "classmethod", "staticmethod", "dataclass",
    "object", "exception", "baseexception", "valueerror", "typeerror", "keyerror", "indexerror",
    "attributeerror", "importerror", "runtimeerror", "stopiteration", "generatorexit", "oserror", "ioerror",
    "filenotfounderror", "permissionerror", "notimplementederror", "zerodivisionerror", "overflowerror",
    "memoryerror", "recursionerror", "unicodeerror", "assertionerror", "lookuperror", "arithmeticerror",
    "array.from", "object.keys", "object.values", "object.entries", "array.isarray", "number.isnan",
    "number.isfinite", "parseint", "parsefloat", "isnan", "isfinite", "settimeout", "setinterval",
    "clearinterval", "cleartimeout", "requestanimationframe", "cancelanimationframe", "typeof", "void", "make",
    "append", "panic", "recover", "cap", "println", "printf", "sprintf", "fprintf", "errorf", "vec", "arc",
    "unwrap", "usestate", "useeffect", "usecontext", "usereducer", "usecallback", "usememo", "useref",
    "uselayouteffect", "useimperativehandle", "usedebugvalue", "useid", "usetransition", "usedeferredvalue",
    "createcontext", "forwardref", "createref", "suspense", "strictmode", "profiler", "usenavigate",
    "useparams", "uselocation", "usesearchparams", "useloaderdata", "useactiondata", "usefetcher",
    "useoutletcontext", "usedispatch", "useselector", "usestore", "usequery", "usemutation", "usesubscription",
    "describe", "beforeeach", "aftereach", "beforeall", "afterall", "assert",
};

}  // namespace

const Regex& call_name_regex() { return *kCallName; }
const Regex& type_annotation_regex() { return *kTypeAnnotation; }
const Regex& type_argument_regex() { return *kTypeArgument; }
const Regex& js_named_import_regex() { return *kJsNamedImport; }
const Regex& js_import_regex() { return *kJsImport; }
const Regex& py_from_import_regex() { return *kPyFromImport; }
const Regex& invariant_call_regex() { return *kInvariantCall; }
const Regex& tf_var_ref_regex() { return *kTfVarRef; }
const Regex& tf_attribute_ref_regex() { return *kTfAttributeRef; }

// Built on the first call; the views in the set point at string literals, which live as long as
// the program.
const std::unordered_set<std::string_view>& builtin_call_names() {
  static const std::unordered_set<std::string_view> names(std::begin(kBuiltinCallNames), std::end(kBuiltinCallNames));
  return names;
}

std::vector<std::string_view> changed_diff_lines(std::string_view diff_text, const std::function<bool()>& stopped) {
  constexpr uint64_t kLinesPerPoll = kStopPeriods.items;
  std::vector<std::string_view> lines;
  size_t at = 0;
  uint64_t read = 0;
  while (const std::optional<std::string_view> next = next_line(diff_text, at)) {
    if (stopped && step_due(++read, kLinesPerPoll) && stopped()) break;
    const std::string_view line = *next;
    // Drops context lines and hunk headers, which start with neither sign.
    if (line.empty() || (line[0] != '+' && line[0] != '-')) continue;
    if (line.starts_with("+++") || line.starts_with("---")) continue;
    lines.emplace_back(line.substr(1));
  }
  return lines;
}

bool is_comment_line(std::string_view line) {
  const std::string_view rest = trim_leading_whitespace(line);
  if (rest.empty()) return false;
  // The space in "* " matters: it takes the inner lines of a block comment but leaves `*ptr = 1`
  // as code.
  return rest.starts_with("#") || rest.starts_with("//") || rest.starts_with("* ") || rest.starts_with("/*") ||
         rest.starts_with("--") || rest.starts_with(R"(""")") || rest.starts_with("'''") || rest.starts_with("<!--");
}

std::unordered_set<std::string> parse_imported_names(std::string_view list) {
  std::unordered_set<std::string> names;
  for (std::string_view piece : split_every(list, ',')) {
    piece = trim_whitespace(piece);
    if (size_t as = piece.find(" as "); as != std::string_view::npos) piece = trim_whitespace(piece.substr(0, as));
    if (!piece.empty()) names.insert(to_lower(piece));
  }
  return names;
}

// No value means the work was stopped; an empty set means that the lines held no usable word.
std::optional<ArenaTextSet> changed_line_words(const std::vector<std::string_view>& lines,
                                               const std::function<bool()>& stopped) {
  // Identifiers end at a line's end, so blocks of whole lines yield the
  // words of all of them.
  constexpr size_t kBlockBytes = size_t{1} << 20;
  ArenaTextSet out;
  const auto& stop = code_stop_words();
  const auto& builtins = builtin_call_names();
  std::string block;
  size_t i = 0;
  while (i < lines.size()) {
    if (stopped && stopped()) return std::nullopt;
    block.clear();
    // The size is tested before a line is added, so a block may overrun by one line, and a line
    // longer than a whole block still goes through and the loop advances.
    for (; i < lines.size() && block.size() < kBlockBytes; ++i) {
      // Without the separator the last word of one line would fuse with the first of the next.
      if (!block.empty()) block += '\n';
      block += lines[i];
    }
    for (const std::string& w : extract_identifiers(block, kNeedWeights.min_name_len))
      if (!stop.count(w) && !builtins.count(w)) out.insert(w);
  }
  return out;
}

void add_import_definition_needs(const std::unordered_set<std::string>& names, NeedTable& table) {
  // A hash set has no fixed order while the table keeps insertion order, so sorting makes the
  // needs come out the same on each run.
  std::vector<std::string> sorted(names.begin(), names.end());
  std::sort(sorted.begin(), sorted.end());
  for (std::string& name : sorted) {
    if (name.size() < kNeedWeights.min_name_len || code_stop_words().count(name)) continue;
    table.insert("definition", std::move(name), nullptr, kNeedWeights.local_import_weight);
  }
}

// `external` must hold lower-case names, since the lookup uses the lowered text.
void add_signature_need(std::string_view text, const ArenaTextSet& external, NeedTable& table) {
  std::string name = to_lower(text);
  if (external.count(name)) return;
  table.insert("signature", std::move(name), nullptr, kNeedWeights.signature_weight);
}

}  // namespace quorvel
