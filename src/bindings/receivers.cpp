/*
 * Extracts the receiver written before a name and grades how surely it stands for the class that
 * owns the target, using text patterns and the file's imports. A non-empty result of call_receiver
 * is what grade_receiver expects; it tells apart self-like names, constructor calls, plain names
 * and dotted names. A variable goes through infer_receiver_type, whose answer is remembered in the
 * context per scope, and grade_type_name then compares the type text with the owner. Contrary
 * evidence gives none, while missing evidence gives a maybe. The helpers for parameters and
 * rebinding read the scope text alone and share no state with the grading.
 */
#include "bindings/receivers.h"

#include "bindings/import_chain.h"
#include "bindings/js_imports.h"
#include "bindings/masked_text.h"
#include "bindings/receivers_internal.h"
#include "git/git_text.h"
#include "util/text.h"

namespace quorvel {
namespace {

// The def/function form and the const form stop right after their '(', while the method form runs
// on to its '{'. scope_parameter_names tells the const form from the others by that final '('
// together with an '='.
const LazyRegex kFunctionHeader(
    R"(^\s*(?:(?:export|default|public|private|protected|static|async|get|set|override)\s+)*(?:(?:def|function)\s*\*?\s*[\w$]*\s*\(|[\w$]+\s*\((?:[^()]*)\)\s*(?::[^{=]*)?\{|(?:const|let|var)\s+[\w$]+\s*=\s*(?:async\s*)?\())");
// The class-header pattern, tried at each "class" in turn (see
// find_class_header); the second form is the pattern without its base list,
// for where no ')' follows (group 1 never takes part).
const LazyRegex kClassHeader(R"(class\s+[\w$]+\s*(?:\(([^)]*)\)|extends\s+([\w$.]+)(?:\s+implements\s+([\w$.,\s]+))?))",
                             kRegexAnchored);
// The empty negative lookahead can never match, which switches the list form off but keeps groups
// 2 and 3 at the numbers class_base_names reads.
const LazyRegex kClassHeaderWithoutList(
    R"(class\s+[\w$]+\s*(?:(?!)\(([^)]*)\)|extends\s+([\w$.]+)(?:\s+implements\s+([\w$.,\s]+))?))", kRegexAnchored);

// The identifier bytes plus '.', ASCII alone: a byte of a longer character ends the run.
bool is_receiver_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '$' ||
         c == '_';
}

bool is_name_cp(char32_t cp) { return cp == '_' || cp == '$' || is_alphanumeric_cp(cp); }

// The start of the run of receiver bytes that ends at `end`.
size_t receiver_run_start(std::string_view s, size_t end) {
  size_t start = end;
  while (start > 0 && is_receiver_byte(static_cast<unsigned char>(s[start - 1]))) --start;
  return start;
}

// The start of the run of name characters and '.' that ends at `end`.
size_t name_run_start(std::string_view s, size_t end) {
  size_t start = end;
  while (start > 0) {
    size_t prev = start;
    const char32_t cp = previous_code_point(s, prev);
    if (cp != '.' && !is_name_cp(cp)) break;
    start = prev;
  }
  return start;
}

// Inner dots stay: ".a.b." becomes "a.b", and a text of dots alone becomes empty.
std::string_view strip_dots(std::string_view s) {
  while (s.starts_with('.')) s.remove_prefix(1);
  while (s.ends_with('.')) s.remove_suffix(1);
  return s;
}

// Whether the text before `pos` ends with the word "as" (after white space),
// with a space, tab or ')' before it unless it begins the line.
bool preceded_by_as(std::string_view line, size_t pos, std::string_view* before_as = nullptr) {
  // Nothing here checks that white space separates "as" from `pos`; both callers already rule out
  // a name that touches a word before it.
  const std::string_view before = trim_trailing_whitespace(line.substr(0, pos));
  if (!before.ends_with("as")) return false;
  const std::string_view head = before.substr(0, before.size() - 2);
  // Keeps a longer word from passing as the keyword: for "has x" the head is "h", so the answer is
  // false.
  if (!head.empty() && head.back() != ' ' && head.back() != '\t' && head.back() != ')') return false;
  if (before_as) *before_as = head;
  return true;
}

// with Foo(...) as x: the callee of the call before "as", when capitalised.
std::optional<std::string> with_as_type(std::string_view line, std::string_view variable) {
  if (variable.empty()) return std::nullopt;
  // The '(' that each ')' of the line closes (found by walking back from the
  // ')' with a depth count), worked out once for the line on first need:
  // walking back for every occurrence would take time in the square of the line.
  std::vector<size_t> open_of;
  auto matching_open = [&](size_t close) {
    // Empty means not built yet: a call comes with the position of a ')' in the line, so the line,
    // and the table once built, has at least one entry.
    if (open_of.empty()) {
      open_of.assign(line.size(), std::string_view::npos);
      std::vector<size_t> opened;
      for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '(') {
          opened.push_back(i);
        } else if (line[i] == ')' && !opened.empty()) {
          // A ')' with no open partner keeps npos, and the search below then moves on to the next
          // occurrence.
          open_of[i] = opened.back();
          opened.pop_back();
        }
      }
    }
    return open_of[close];
  };
  size_t from = 0;
  while (true) {
    const size_t pos = line.find(variable, from);
    if (pos == std::string_view::npos) return std::nullopt;
    // Steps one byte rather than the variable's length, so overlapping occurrences are tried too.
    from = pos + 1;
    const size_t end = pos + variable.size();
    if (pos == 0) continue;
    if (is_identifier_byte(static_cast<unsigned char>(line[pos - 1]))) continue;
    if (end < line.size() && is_identifier_byte(static_cast<unsigned char>(line[end]))) continue;
    std::string_view head;
    if (!preceded_by_as(line, pos, &head)) continue;
    head = trim_trailing_whitespace(head);
    if (!head.ends_with(')')) continue;
    const size_t open = matching_open(head.size() - 1);
    if (open == std::string_view::npos) continue;
    const std::string_view callee_text = trim_trailing_whitespace(head.substr(0, open));
    const std::string_view candidate = strip_dots(callee_text.substr(name_run_start(callee_text, callee_text.size())));
    const size_t last_dot = candidate.rfind('.');
    const std::string_view last = last_dot == std::string_view::npos ? candidate : candidate.substr(last_dot + 1);
    // The whole dotted callee is returned though the capital is tested on its last part. A
    // lower-case callee such as open(...) is taken for a plain function, and the search goes on.
    if (!last.empty() && last[0] >= 'A' && last[0] <= 'Z') return std::string(candidate);
  }
}

// The first match of `pattern` in `line` whose variable (group 1) is not the
// target of an as-clause; its group 2.
std::optional<std::string> first_unaliased_group(const Regex& pattern, std::string_view line) {
  std::optional<std::string> found;
  pattern.for_each(line, [&](const RegexMatch& m) {
    // In "with make() as x: Foo()" the ':' ends the with clause, yet the annotation pattern would
    // read Foo as the type of x. The test starts from group 1 because the match itself may begin
    // one character before the variable.
    if (preceded_by_as(line, m.groups[1].first)) return true;
    found = std::string(m.group(line, 2));
    return false;
  });
  return found;
}

bool is_imported_name(BindingContext& ctx, std::string_view file, std::string_view name) {
  return collect_imports(ctx, file)->find(std::string(name)) != nullptr;
}

GradedBinding unresolved_receiver() { return GradedBinding::maybe(binding_reason::kReceiverUnresolved); }

GradedBinding grade_variable(BindingContext& ctx, const CallerScope& scope, const BindingTarget& target,
                             std::string_view variable) {
  std::string scope_key;
  scope_key.reserve(scope.path.size() + 1 + scope.text.size());
  scope_key.append(scope.path).push_back('\0');  // a path holds no NUL
  scope_key.append(scope.text);
  // Scopes with equal path and text share an entry, which holds because infer_receiver_type reads
  // nothing else of the scope. Should it come to use another field, that field must join the key.
  auto& known = ctx.receiver_types[std::move(scope_key)];
  auto it = known.find(std::string(variable));
  // A failed inference is stored as well, so the patterns are not compiled and run again for the
  // same variable. The grade is not stored, since it depends on the target.
  if (it == known.end()) it = known.emplace(std::string(variable), infer_receiver_type(scope, variable)).first;
  if (it->second) return grade_type_name(ctx, scope, target, *it->second);
  return unresolved_receiver();
}

}  // namespace

// A base list "(...)" needs a ')' after its '(' and none after the last ')'
// exists; trying the list there would read to the end of the line for every
// "class" after it, time in the square of a long line's length.
std::optional<RegexMatch> find_class_header(std::string_view header) {
  const size_t last_close = header.rfind(')');
  for (size_t at = header.find("class"); at != std::string_view::npos; at = header.find("class", at + 5)) {
    // Once no ')' lies ahead the list form could not match anyway, so swapping the pattern changes
    // the cost and not the result.
    const bool list_may_close = last_close != std::string_view::npos && at < last_close;
    if (auto m = (list_may_close ? *kClassHeader : *kClassHeaderWithoutList).find(header, at)) return m;
  }
  return std::nullopt;
}

bool is_identifier_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
}

// Before "send", "user?." gives "user", "this.repo." gives "this.repo" and "Client()." gives
// "Client()". "f(x)." gives an empty text, because the ')' stops the run at once.
std::optional<std::string> call_receiver(std::string_view line, size_t pos) {
  std::string_view s = trim_trailing_whitespace(line.substr(0, std::min(pos, line.size())));
  // Three dots are a spread or rest mark rather than a member access, so "...send" has no
  // receiver.
  if (s.empty() || s.ends_with("...") || !s.ends_with('.')) return std::nullopt;
  s.remove_suffix(1);
  if (s.ends_with('?')) s.remove_suffix(1);
  if (s.size() >= 2 && s.ends_with("()")) {
    const std::string_view callee = s.substr(0, s.size() - 2);
    const size_t start = receiver_run_start(callee, callee.size());
    if (start == callee.size()) return std::string();
    return std::string(callee.substr(start)) + "()";
  }
  return std::string(strip_dots(s.substr(receiver_run_start(s, s.size()))));
}

std::set<std::string> scope_parameter_names(std::string_view scope_text) {
  std::set<std::string> names;
  std::string header;
  const std::vector<std::string_view> lines = split_lines(scope_text);
  // Joining up to eight lines with spaces lets one pattern see a header whose parameters are
  // spread over several lines.
  for (size_t i = 0; i < lines.size() && i < 8; ++i) {
    if (i > 0) header += ' ';
    header += lines[i];
  }
  const std::optional<RegexMatch> m = kFunctionHeader->find(header);
  if (!m || m->start() != 0) return names;
  const size_t open = header.find('(', m->start());
  if (open == std::string::npos) return names;
  // A list still open after the joined lines is read to their end, so the names seen so far count
  // for the def/function form.
  size_t close = header.size();
  int depth = 1;
  for (size_t i = open + 1; i < header.size(); ++i) {
    const char c = header[i];
    // Counting all three bracket kinds makes a default such as "b=(1, 2)" or a destructured "{ a
    // }" leave the outer list open.
    if (c == '(' || c == '[' || c == '{') ++depth;
    if ((c == ')' || c == ']' || c == '}') && --depth == 0) {
      close = i;
      break;
    }
  }
  const std::string_view matched = trim_trailing_whitespace(m->group(header, 0));
  if (matched.ends_with('(') && matched.find('=') != std::string_view::npos) {
    // const f = (...): only a parameter list when an arrow or a type follows.
    const std::string_view after =
        close < header.size() ? trim_leading_whitespace(std::string_view(header).substr(close + 1)) : std::string_view();
    // "const f = (a, b) => a" passes, while "const n = (a + b) * 2" is a grouped expression and
    // gives no names. A list that does not close in the joined lines has nothing after it and
    // gives none either.
    if (!after.starts_with("=>") && !after.starts_with(':')) return names;
  }
  const std::string_view list = std::string_view(header).substr(open + 1, close - open - 1);
  // For "self, *args, key: int = 3" the names are self, args and key: leading stars and dots go,
  // and each name ends at the first character that cannot be part of one. A lone "*" leaves an
  // empty piece and adds nothing.
  for (std::string_view piece : split_every(list, ',')) {
    piece = trim_whitespace(piece);
    while (!piece.empty() && (piece.front() == '*' || piece.front() == '.')) piece.remove_prefix(1);
    size_t pos = 0, end = 0;
    while (pos < piece.size()) {
      const char32_t cp = next_code_point(piece, pos);
      if (!is_name_cp(cp)) break;
      end = pos;
    }
    if (end > 0) names.emplace(piece.substr(0, end));
  }
  return names;
}

bool is_locally_rebound(std::string_view scope_text, std::string_view name) {
  const size_t first_break = scope_text.find('\n');
  // A scope of one line has no body to look at, and an empty name would match the start of every
  // line.
  if (first_break == std::string_view::npos || name.empty()) return false;
  const std::string as_clause = " as " + std::string(name) + ":";
  const std::string for_clause = "for " + std::string(name) + " in ";
  for (std::string_view line : split_lines(scope_text.substr(first_break + 1))) {
    line = trim_leading_whitespace(line);
    for (std::string_view keyword : {"let ", "const ", "var "}) {
      if (line.starts_with(keyword)) {
        line.remove_prefix(keyword.size());
        break;
      }
    }
    // No boundary test is needed after the name: with "id" and the line "idx = 1" the rest starts
    // with 'x', which is neither '=' nor ':'.
    if (line.starts_with(name)) {
      const std::string_view after = trim_leading_whitespace(line.substr(name.size()));
      // The size test accepts an '=' that ends the line, with its value on the next one, and
      // guards the look at the second byte that tells "==" apart.
      if (after.starts_with('=') && (after.size() == 1 || after[1] != '=')) return true;
      // "x: int = 3" assigns, whereas a bare "x: int" merely declares and does not count.
      if (after.starts_with(':') && after.find('=') != std::string_view::npos) return true;
    }
    if (line.starts_with(for_clause)) return true;
    if (line.find(as_clause) != std::string_view::npos) return true;
  }
  return false;
}

// Groups 1 to 3 are the parenthesised list, the extends name and the implements list. From
// "(base.Model, Generic[T], metaclass=Meta)" come "Model" and "Generic"; the keyword argument is
// dropped for its '='.
std::vector<std::string> class_base_names(const RegexMatch& match, std::string_view header) {
  std::vector<std::string> names;
  for (size_t group = 1; group <= 3; ++group) {
    if (!match.has(group)) continue;
    for (std::string_view piece : split_every(match.group(header, group), ',')) {
      piece = trim_whitespace(piece);
      // The cut comes before the search for the last dot, so "Repo[a.B]" gives "Repo" and not a
      // piece of its argument.
      if (const size_t cut = piece.find_first_of("(<["); cut != std::string_view::npos) piece = piece.substr(0, cut);
      piece = trim_whitespace(piece);
      if (piece.empty() || piece.find('=') != std::string_view::npos) continue;
      const size_t dot = piece.rfind('.');
      names.emplace_back(dot == std::string_view::npos ? piece : piece.substr(dot + 1));
    }
  }
  return names;
}

// Assignments and with clauses of the whole scope are tried before any annotation, and within each
// pass the earliest line that yields a type wins. "const c: Client = new Client(url)" gives
// "Client" from the call; a lower-case callee is returned too, so the result may name a function.
std::optional<std::string> infer_receiver_type(const CallerScope& scope, std::string_view variable) {
  // A name may hold '$', which would otherwise act as an anchor in the patterns below.
  const std::string escaped = regex_escape(variable);
  Result<Regex> assignment = Regex::compile(R"((?:^|[^\w$.])()" + escaped +
                                            R"()\s*(?::\s*[\w$.\[\]<>]+\s*)?=\s*(?:new\s+|await\s+)?([\w$.]+)\s*\()");
  if (assignment) {
    // Masking keeps an assignment quoted in a comment or string from setting the type.
    const SharedStr masked = masked_code_text(scope.path, scope.text);
    for (std::string_view line : split_lines(*masked)) {
      if (auto type = with_as_type(line, variable)) return type;
      if (auto type = first_unaliased_group(*assignment, line)) return type;
    }
  }
  Result<Regex> annotation = Regex::compile(R"((?:^|[^\w$.])()" + escaped + R"()\s*:\s*["']?([A-Z][\w$.]*))");
  if (!annotation) return std::nullopt;
  // This pass reads the unmasked text because the pattern accepts a quoted annotation such as x:
  // "Client", which masking would blank.
  for (std::string_view line : split_lines(scope.text)) {
    if (auto type = first_unaliased_group(*annotation, line)) return type;
  }
  return std::nullopt;
}

GradedBinding grade_type_name(BindingContext& ctx, const CallerScope& scope, const BindingTarget& target,
                              std::string_view type) {
  const std::string_view owner = target.owner ? std::string_view(*target.owner) : std::string_view();
  // These types admit a value of any class, so they neither support nor exclude the owner.
  if (type == "Any" || type == "t.Any" || type == "object" || type == "typing.Any") return unresolved_receiver();
  const size_t dot = type.rfind('.');
  if (dot == std::string_view::npos) {
    // The same class name in another file proves nothing by itself; that case has to go through
    // the imports.
    if (type == owner && scope.path == target.path) return GradedBinding::binds();
    if (is_imported_name(ctx, scope.path, type)) return grade_name(ctx, scope.path, type, target.path, owner);
    return unresolved_receiver();
  }
  const std::string_view last = type.substr(dot + 1);
  const std::string_view qualifier = type.substr(0, dot);
  // With owner "Outer", the type "m.Outer.Inner" is graded again as "m.Outer". Even a firm match
  // there yields just a maybe, since the value is an Inner. The repeated call cannot come back to
  // this branch, because its last part is the owner.
  if (last != owner) {
    // A type nested in a class named like the owner.
    const size_t q_dot = qualifier.rfind('.');
    const std::string_view q_last = q_dot == std::string_view::npos ? qualifier : qualifier.substr(q_dot + 1);
    if (q_last != owner) return GradedBinding::none();
    return grade_type_name(ctx, scope, target, qualifier).grade != BindingGrade::None ? unresolved_receiver()
                                                                               : GradedBinding::none();
  }
  const GradedBinding g = grade_module_member(ctx, scope.path, qualifier, target.path);
  // The first part is looked up because "import a.b" binds the name "a". When that name is
  // imported, a none is real evidence that the type lives elsewhere; otherwise it becomes a maybe.
  const std::string_view head = qualifier.substr(0, qualifier.find('.'));
  if (g.grade != BindingGrade::None || is_imported_name(ctx, scope.path, head)) return g;
  return unresolved_receiver();
}

GradedBinding grade_receiver(BindingContext& ctx, const CallerScope& scope, const BindingTarget& target,
                             std::string_view receiver) {
  const std::string_view owner = target.owner ? std::string_view(*target.owner) : std::string_view();
  // The whole receiver is compared, so "this.repo" does not enter this branch.
  if (receiver == "self" || receiver == "this" || receiver == "cls") {
    if (!scope.enclosing_class) return unresolved_receiver();
    if (*scope.enclosing_class == owner && scope.path == target.path) return GradedBinding::binds();
    const std::optional<RegexMatch> m = find_class_header(scope.class_header);
    // A header without bases, such as "class A:", does not match, so there is nowhere to inherit
    // the method from.
    if (!m) return GradedBinding::none();
    GradedBinding best = GradedBinding::none();
    for (const std::string& base : class_base_names(*m, scope.class_header)) {
      const GradedBinding g = grade_name(ctx, scope.path, base, target.path, owner);
      // Keeps the strongest grade over the direct bases; this relies on the grades being declared
      // from weakest to strongest.
      if (g.grade > best.grade) best = g;
    }
    return best;
  }
  if (receiver.size() >= 2 && receiver.ends_with("()")) {
    // "Client()" is an instance of what is called, so the callee serves as the type text.
    return grade_type_name(ctx, scope, target, receiver.substr(0, receiver.size() - 2));
  }
  const size_t dot = receiver.find('.');
  if (dot == std::string_view::npos) {
    // The receiver is first tried as the class itself, as in "Client.send". An imported name that
    // does not lead to the owner settles on none, and what remains is treated as a variable.
    const GradedBinding g = grade_name(ctx, scope.path, receiver, target.path, owner);
    if (g.grade != BindingGrade::None) return g;
    if (is_imported_name(ctx, scope.path, receiver)) return GradedBinding::none();
    return grade_variable(ctx, scope, target, receiver);
  }
  // A dotted receiver is graded by its first name: "client.users" through the type inferred for
  // "client".
  return grade_variable(ctx, scope, target, receiver.substr(0, dot));
}

}  // namespace quorvel
