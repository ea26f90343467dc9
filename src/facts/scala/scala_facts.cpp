/*
 * Extracts import clauses, the package name and supertype names from Scala source text. A lookup
 * first consults a memo owned by the calling thread; on a miss the text is parsed, and one pass
 * over the root's children reads imports and package clauses at that level, while extends clauses
 * are searched for at any depth below the rest. When that yields no facts, the import lookup alone
 * falls back to scanning lines by regex and brace counting. Both routes produce the same kind of
 * record: a base path, the selected names and a wildcard flag.
 */
#include "facts/scala/scala_facts.h"

#include <cstdint>
#include <functional>
#include <unordered_map>
#include <utility>

#include "facts/scala/scala_facts_internal.h"
#include "parsers/grammars.h"
#include "parsers/parse_caches.h"
#include "parsers/tree_sitter_strategy.h"
#include "parsers/ts_walk.h"
#include "resource/run_state.h"
#include "util/regex.h"
#include "util/text.h"
#include "util/thread_owned.h"

namespace quorvel {

namespace {

using SV = std::string_view;

const LazyRegex kImportLine("(?m)^\\s*import\\s+(.+)$");
const LazyRegex kAsRename("\\s+as\\s+");

// Compared with `>` before each lookup, so the memo can reach 4097 entries; the next call then
// empties it, even if its own text was among them.
constexpr size_t kMemoCapacity = 4096;
constexpr size_t kMaxContinuationLines = 32;

// The memo key: two independent 64-bit hashes and the length, so that two
// different texts never share an entry in practice.
struct MemoKey {
  uint64_t a;
  uint64_t b;
  size_t length;
  bool operator==(const MemoKey&) const = default;
};
struct MemoKeyHash {
  // Multiplying `b` before the xor keeps keys whose two hashes are equal from all landing on 0.
  size_t operator()(const MemoKey& k) const noexcept { return static_cast<size_t>(k.a ^ (k.b * 0x9E3779B97F4A7C15ULL)); }
};
using Memo = std::unordered_map<MemoKey, std::optional<ScalaFileFacts>, MemoKeyHash>;

Memo& thread_memo() {
  thread_local Memo* memo = nullptr;
  return thread_owned(memo);
}

MemoKey memo_key(SV text) { return {content_hash(text), std::hash<SV>{}(text), text.size()}; }

SV node_kind(TSNode n) { return ts_node_type(n); }

// Yields an empty view when the node's byte range does not fit `text`, so a tree must be paired
// with the text it was parsed from.
SV node_text(TSNode n, SV text) {
  const uint32_t start = ts_node_start_byte(n), end = ts_node_end_byte(n);
  if (start > end || end > text.size()) return {};
  return trim_whitespace(text.substr(start, end - start));
}

// None means the field is absent; a field that is present but blank gives an empty string.
std::optional<std::string> field_text(TSNode n, const char* field, SV text) {
  TSNode child = ts_node_child_by_field_name(n, field, static_cast<uint32_t>(std::char_traits<char>::length(field)));
  if (ts_node_is_null(child)) return std::nullopt;
  return std::string(node_text(child, text));
}

bool has_field(TSNode n, const char* field) {
  return !ts_node_is_null(
      ts_node_child_by_field_name(n, field, static_cast<uint32_t>(std::char_traits<char>::length(field))));
}

bool is_renamed(SV kind) { return kind == "as_renamed_identifier" || kind == "arrow_renamed_identifier"; }

// Joins the first `count` parts; `count` must not exceed `parts.size()`, and 0 gives an empty
// string.
std::string join_dotted(const std::vector<std::string>& parts, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    if (i) out += '.';
    out += parts[i];
  }
  return out;
}

// The records of one import declaration. Each comma-separated expression
// (`import a.B, c.D`) is a record of its own.
void read_import_declaration(TSNode decl, SV text, std::vector<ScalaImport>& out) {
  std::vector<std::string> path, selectors;
  bool wildcard = false, has_selectors = false;
  // Closes the clause read so far. With neither selectors nor a wildcard, the last path segment is
  // itself the imported name: `a.b.C` leaves base "a.b" and selector C, and a lone `C` leaves an
  // empty base. A clause without a path adds no record.
  auto finish = [&] {
    if (!path.empty()) {
      if (!has_selectors && !wildcard) {
        selectors.push_back(std::move(path.back()));
        path.pop_back();
      }
      out.push_back({join_dotted(path, path.size()), std::move(selectors), wildcard});
    }
    // The state is shared by all clauses of the declaration, so it is reset here; `selectors` may
    // just have been moved from, and clearing makes it empty for certain.
    path.clear();
    selectors.clear();
    wildcard = has_selectors = false;
  };
  for_each_child(decl, [&](TSNode child) {
    const SV kind = node_kind(child);
    if (kind == "identifier") {
      path.emplace_back(node_text(child, text));
    } else if (kind == "namespace_wildcard") {
      wildcard = true;
    } else if (kind == "namespace_selectors") {
      // Set even if the braces turn out to hold no names, so that `finish` keeps the whole path as
      // the base.
      has_selectors = true;
      for_each_child(child, [&](TSNode item) {
        const SV k = node_kind(item);
        if (k == "identifier") {
          selectors.emplace_back(node_text(item, text));
        } else if (k == "namespace_wildcard") {
          wildcard = true;
        } else if (is_renamed(k)) {
          if (auto name = field_text(item, "name", text)) selectors.push_back(std::move(*name));
        }
        return true;
      });
    } else if (is_renamed(kind)) {
      // A rename without braces, as in `a.B as C`, has only `a` in the path; the flag stops
      // `finish` from taking `a` for the imported name.
      has_selectors = true;
      if (auto name = field_text(child, "name", text)) selectors.push_back(std::move(*name));
    } else if (kind == ",") {
      finish();
    }
    return true;
  });
  // No comma follows the last clause, so it is closed here.
  finish();
}

// Whether the thread's run has been stopped (cancelled, expired or past its
// deadline): a parse that gave no tree then says nothing about the text.
bool run_stopped() {
  const RunPtr run = current_run();
  if (!run) return false;
  if (run->is_cancelled() || run->is_expired()) return true;
  const auto deadline = run->deadline();
  return deadline && Clock::now() >= *deadline;
}

// The facts of a text, or none; `stopped` is set when the parse was stopped
// by the run rather than failing on the text.
std::optional<ScalaFileFacts> facts_from_text(SV text, bool& stopped) {
  const TSLanguage* grammar = grammar_for_name("scala");
  if (grammar == nullptr) return std::nullopt;
  TreePtr tree = parse_with_cached_parser("scala", grammar, text);
  if (!tree) {
    // Only a missing tree can be blamed on the run; the other ways to get no facts leave `stopped`
    // false and are therefore memoised.
    stopped = run_stopped();
    return std::nullopt;
  }
  const TSNode root = ts_tree_root_node(tree.get());
  if (ts_node_has_error(root)) return std::nullopt;

  ScalaFileFacts facts;
  std::vector<std::string> package;
  bool collecting = true;
  for_each_child(root, [&](TSNode child) {
    const SV kind = node_kind(child);
    if (kind == "import_declaration") {
      read_import_declaration(child, text, facts.imports);
      return true;
    }
    if (kind == "package_clause") {
      if (collecting) {
        if (auto name = field_text(child, "name", text)) package.push_back(std::move(*name));
        // Successive clauses without a body add up, so `package a` then `package b` gives "a.b".
        // The first clause with a body is the last one counted, since what follows it at the root
        // is outside that package.
        collecting = !has_field(child, "body");
      }
    }
    // Package clauses fall through to here on purpose: the types in a package's body are reached
    // only by this search.
    collect_scala_supertypes(child, text, facts.supertypes);
    return true;
  });
  if (!package.empty()) facts.package = join_dotted(package, package.size());
  return facts;
}

bool is_selector_char(char32_t cp) { return cp == '$' || cp == '_' || is_alphanumeric_cp(cp); }

// True for an empty string, so callers rule that out first.
bool all_code_points(SV s, bool (*ok)(char32_t)) {
  size_t pos = 0;
  while (pos < s.size())
    if (!ok(next_code_point(s, pos))) return false;
  return true;
}

bool is_dotted_name_char(char32_t cp) { return cp == '.' || is_selector_char(cp); }

// The text before the first "//", trimmed.
SV strip_line_comment(SV line) {
  const size_t slash = line.find("//");
  return trim_whitespace(slash == SV::npos ? line : line.substr(0, slash));
}

size_t count_char(SV s, char c) {
  size_t n = 0;
  for (char x : s) n += x == c;
  return n;
}

// One comma-separated clause of an import line.
void read_import_clause(SV clause, std::vector<ScalaImport>& out) {
  // Blank clauses, such as the one after a trailing comma, are dropped here.
  clause = trim_whitespace(clause);
  if (clause.empty()) return;
  const size_t open = clause.find('{');
  if (open != SV::npos) {
    SV base = trim_whitespace(clause.substr(0, open));
    while (!base.empty() && base.back() == '.') base.remove_suffix(1);
    const size_t close = clause.rfind('}');
    if (close != SV::npos && close < open) return;
    // Without a closing brace, as when the limit on joined lines was reached, the rest of the
    // clause is read: `a.{B, C` still gives B and C.
    const SV inner = clause.substr(open + 1, close == SV::npos ? SV::npos : close - open - 1);
    ScalaImport record{std::string(base), {}, false};
    for (SV piece : split_every(inner, ',')) {
      SV name = trim_whitespace(scala_selector_name(piece));
      while (!name.empty() && name.front() == '`') name.remove_prefix(1);
      while (!name.empty() && name.back() == '`') name.remove_suffix(1);
      if (name.empty()) continue;
      if (name == "given" || name == "*" || name == "_") {
        record.wildcard = true;
      } else if (all_code_points(name, is_selector_char)) {
        record.selectors.emplace_back(name);
      }
    }
    // Pushed even when no selector survived, which leaves a record with only its base.
    out.push_back(std::move(record));
    return;
  }
  const SV s = trim_whitespace(scala_selector_name(clause));
  if (s.size() > 1 && (s.ends_with("._") || s.ends_with(".*"))) {
    out.push_back({std::string(s.substr(0, s.size() - 2)), {}, true});
    return;
  }
  if (s.size() >= 6 && s.ends_with(".given")) {
    out.push_back({std::string(s.substr(0, s.size() - 6)), {}, true});
    return;
  }
  // Text left over from something other than a plain dotted name is dropped rather than recorded
  // as an import.
  if (s.empty() || !all_code_points(s, is_dotted_name_char)) return;
  const size_t dot = s.rfind('.');
  if (dot == SV::npos) {
    out.push_back({std::string(), {std::string(s)}, false});
    return;
  }
  if (dot + 1 == s.size()) return;
  // `a.b.C` splits at its last dot into base "a.b" and selector "C".
  out.push_back({std::string(s.substr(0, dot)), {std::string(s.substr(dot + 1))}, false});
}

std::vector<ScalaImport> imports_from_lines(SV text) {
  std::vector<SV> lines = split_every(text, '\n');
  for (SV& line : lines)
    if (line.ends_with('\r')) line.remove_suffix(1);
  std::vector<ScalaImport> out;
  for (size_t i = 0; i < lines.size(); ++i) {
    auto m = kImportLine->find(lines[i]);
    if (!m) continue;
    std::string expression(strip_line_comment(m->group(lines[i], 1)));
    size_t opens = count_char(expression, '{'), closes = count_char(expression, '}');
    size_t joined = 0;
    while (opens > closes && i + 1 < lines.size() && joined < kMaxContinuationLines) {
      // A line that starts another import ends the joining, so an unclosed brace cannot swallow
      // the imports after it.
      if (kImportLine->is_match(lines[i + 1])) break;
      const SV next = strip_line_comment(lines[i + 1]);
      opens += count_char(next, '{');
      closes += count_char(next, '}');
      // The space keeps words on either side of the line break apart, which the ` as ` match
      // relies on.
      expression += ' ';
      expression += next;
      // Advances the outer loop's index too, so a joined line is not examined again as a possible
      // import.
      ++i;
      ++joined;
    }
    // Clauses split at commas outside braces.
    int depth = 0;
    size_t start = 0;
    // Runs one step past the end with a made-up comma, which flushes the last clause even if a
    // brace is still open. In `a.{B, C}, d.E` the first comma is at depth 1 and is skipped, the
    // second splits, and the made-up one delivers `d.E`.
    for (size_t k = 0; k <= expression.size(); ++k) {
      const char c = k < expression.size() ? expression[k] : ',';
      if (c == '{') {
        ++depth;
      } else if (c == '}') {
        // A stray closing brace must not take the depth below 0, or later commas would no longer
        // split.
        if (depth > 0) --depth;
      } else if (c == ',' && (depth == 0 || k == expression.size())) {
        read_import_clause(SV(expression).substr(start, k - start), out);
        start = k + 1;
      }
    }
  }
  return out;
}

}  // namespace

std::optional<ScalaFileFacts> scala_file_facts(std::string_view text) {
  Memo& memo = thread_memo();
  if (memo.size() > kMemoCapacity) memo.clear();
  const MemoKey key = memo_key(text);
  // A stored none counts as a hit, so a text that failed to parse is not parsed again while its
  // entry lasts.
  if (auto it = memo.find(key); it != memo.end()) return it->second;
  bool stopped = false;
  std::optional<ScalaFileFacts> facts = facts_from_text(text, stopped);
  // A parse stopped by the run is not remembered: a later run parses again.
  if (!stopped) memo.emplace(key, facts);
  return facts;
}

size_t scala_facts_memo_size() { return thread_memo().size(); }

// The line scan's result is not memoised, so a text without facts is scanned on every call. A
// parse stopped by the run also ends up here.
std::vector<ScalaImport> scala_imports(std::string_view text) {
  if (std::optional<ScalaFileFacts> facts = scala_file_facts(text)) return std::move(facts->imports);
  return imports_from_lines(text);
}

void collect_scala_supertypes(TSNode node, std::string_view text, std::unordered_set<std::string>& out) {
  std::vector<TSNode> stack{node};
  while (!stack.empty()) {
    const TSNode n = stack.back();
    stack.pop_back();
    if (node_kind(n) == "extends_clause") {
      for_each_child(n, [&](TSNode child) {
        if (auto name = scala_type_name(child, text)) out.insert(std::move(*name));
        return true;
      });
      // Nothing below an extends clause is pushed, so types declared inside it, such as in
      // constructor arguments, are not searched.
      continue;
    }
    // Children pushed in reverse keep the walk in source order.
    const uint32_t count = ts_node_child_count(n);
    for (uint32_t i = count; i > 0; --i) stack.push_back(ts_node_child(n, i - 1));
  }
}

std::optional<std::string> scala_type_name(TSNode node, std::string_view text) {
  // Heads of generic, compound and infix types are followed in a loop, so
  // that no nesting depth can exhaust the stack.
  TSNode n = node;
  // Each round either returns or moves to a child, so the loop ends. For `a.B[C]`, the generic
  // type leads to its head `a.B`, whose last segment gives "B".
  while (true) {
    const SV kind = node_kind(n);
    if (kind == "type_identifier") return std::string(node_text(n, text));
    if (kind == "stable_type_identifier") {
      const SV t = node_text(n, text);
      const size_t dot = t.rfind('.');
      return std::string(dot == SV::npos ? t : t.substr(dot + 1));
    }
    if (kind != "generic_type" && kind != "compound_type" && kind != "infix_type") return std::nullopt;
    TSNode head = ts_node_child_by_field_name(n, "type", 4);
    if (ts_node_is_null(head)) {
      if (ts_node_child_count(n) == 0) return std::nullopt;
      head = ts_node_child(n, 0);
    }
    n = head;
  }
}

// The result is a view into `selector` and must not outlive its text.
std::string_view scala_selector_name(std::string_view selector) {
  SV s = selector;
  if (size_t arrow = s.find("=>"); arrow != SV::npos) s = s.substr(0, arrow);
  if (auto m = kAsRename->find(s)) s = s.substr(0, m->start());
  return s;
}

}  // namespace quorvel
