#include "sanitize/config_values.h"

#include <algorithm>
#include <array>
#include <vector>

#include "sanitize/config_values_internal.h"
#include "sanitize/shell_assignments.h"
#include "util/paths.h"
#include "util/regex.h"
#include "util/stop_poll.h"
#include "util/text.h"

namespace quorvel {

namespace {

using SV = std::string_view;

constexpr SV kEnvCategory = "env_value";
constexpr SV kSecretCategory = "secret_data";

// A line of an environment file: "KEY=value" or "KEY: value", optionally
// after one of the shell builtins that set a variable's value (export,
// readonly, declare, typeset, local) with its option words; group 1 is all
// that the mask keeps, group 2 the value. The line patterns allow the byte
// order mark that may open a file's first line.
const LazyRegex kEnvAssignment(
    R"re(^(\x{FEFF}?\h*(?:(?:export|readonly|declare|typeset|local)(?:\h+[-+][A-Za-z]+)*\h+)?)re"
    R"re([A-Za-z_][A-Za-z0-9_.-]*\h*(?:=|:(?=\h|$))\h*)(.*)$)re");
// A key of a block mapping, maybe as the entry of a sequence: group 1 is the
// indentation, group 2 the key (plain, or in quotes), group 3 what follows
// its colon.
const LazyRegex kBlockKey(
    R"re(^\x{FEFF}?(\h*)(?:-\h+)*("(?:[^"\\]|\\.)*"|'(?:[^']|'')*'|[^\s#'"\[{][^:#]*?)\h*:(.*)$)re");
// The "?" of an explicit mapping entry (group 1), and the key that follows it
// on the line (group 2).
const LazyRegex kExplicitKey(R"re(^\x{FEFF}?\h*(?:-\h+)*(\?)(?:\h+(.*))?$)re");
// A flow collection that opens a line's value (after a key, a sequence entry's
// dash, an anchor or a tag) or the line itself: group 1 is its bracket.
const LazyRegex kFlowStart(
    R"re(^\x{FEFF}?\h*(?:-\h+)*(?:(?:"(?:[^"\\]|\\.)*"|'(?:[^']|'')*'|[^\s#'"\[{][^:#]*?)\h*:\h*)?(?:[!&]\S*\h+)*([\[{]))re");
// What may follow a key on its line when its value is on the lines below:
// an anchor or tag, a block scalar header (group 1), a comment.
const LazyRegex kNodeHeader(R"re(^(?:[&!]\S*(?:\h+|$))*([|>][1-9+-]*)?\h*(?:#.*)?$)re");
// A mapping entry: group 1 is the key with its colon and the blanks after
// it, group 2 the value.
const LazyRegex kEntry(R"re(^(\h*(?:"(?:[^"\\]|\\.)*"|'[^']*'|[^\s#'"][^:#]*?)\h*:(?:\h+|$))(.*)$)re");

// Kustomize's secretGenerator and configMapGenerator keys (group 1 the key,
// which starts at its column), and the literals key of their entries (group
// 1 what stands before the key, which may be an entry's "- ", group 2 what
// follows its colon).
const LazyRegex kGeneratorKey(R"re(^\x{FEFF}?\h*(?:-\h+)?(secretGenerator|configMapGenerator):\h*(?:#.*)?$)re");
const LazyRegex kLiteralsKey(R"re(^(\x{FEFF}?\h*(?:-\h+)?)literals:(.*)$)re");
const LazyRegex kSequenceItem(R"re(^(\h*-(?:\h+|$))(.*)$)re");

// How many steps (lines, or members of a flow collection) a scan makes
// between two looks at its stop request.
constexpr uint64_t kPollSteps = kStopPeriods.scans;

std::string lower_ascii(SV s) { return to_lower_ascii(s); }

// The last path component ("" for none).
SV last_component(SV path) { return file_name_at_last_slash(without_trailing_slashes(path)); }

// The extensions of template files that render to the file their name
// holds before it ("secret.yaml.j2", "values.yml.tpl"): read as that file.
constexpr std::array<SV, 6> kTemplateExtensions = {".j2", ".jinja", ".jinja2", ".tpl", ".tmpl", ".gotmpl"};

// The last path component in lower case, without a template extension.
std::string rendered_name(SV path) {
  std::string name = lower_ascii(last_component(path));
  for (SV ext : kTemplateExtensions)
    if (name.size() > ext.size() && name.ends_with(ext)) {
      name.resize(name.size() - ext.size());
      break;
    }
  return name;
}

bool is_yaml_path(SV path) {
  const std::string name = rendered_name(path);
  return name.ends_with(".yaml") || name.ends_with(".yml");
}

bool is_json_path(SV path) { return rendered_name(path).ends_with(".json"); }

// The names kustomize reads a kustomization from.
bool is_kustomization_path(SV path) {
  const SV name = last_component(path);
  return name == "kustomization.yaml" || name == "kustomization.yml" || name == "Kustomization";
}

// A JSON or kustomize value to mask: bytes [begin, end) of the file, replaced
// by the marker (in quotes when `quoted`, so that a JSON string stays one).
struct ValueSpan {
  size_t begin;
  size_t end;
  bool quoted;
};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_flow_indicator(char c) { return c == ',' || c == '[' || c == ']' || c == '{' || c == '}'; }

// YAML flow collections, and JSON read as the flow style it is a form of,
// without building values and tolerant of errors: positions only. Scalars
// stand in double or single quotes or plainly, anchors and tags may precede
// a node, and a "#" after a blank opens a comment.
class FlowCursor {
 public:
  explicit FlowCursor(SV text) : t_(text) {}

  size_t size() const { return t_.size(); }
  char at(size_t i) const { return t_[i]; }
  SV slice(size_t begin, size_t end) const { return t_.substr(begin, end - begin); }

  // Past blanks, line breaks and comments.
  size_t skip_space(size_t i) const {
    while (i < t_.size()) {
      if (is_blank(t_[i])) {
        ++i;
      } else if (t_[i] == '#' && (i == 0 || is_blank(t_[i - 1]))) {
        i = t_.find('\n', i);
        if (i == SV::npos) return t_.size();
      } else {
        break;
      }
    }
    return i;
  }

  // Past the anchors and tags ("&a", "!!str", "!<tag:...>") before a node,
  // and the blanks around them.
  size_t skip_properties(size_t i) const {
    i = skip_space(i);
    while (i < t_.size() && (t_[i] == '&' || t_[i] == '!')) {
      if (t_.substr(i).starts_with("!<")) {
        const size_t close = t_.find('>', i);
        i = close == SV::npos ? t_.size() : close + 1;
      }
      while (i < t_.size() && !is_blank(t_[i]) && !is_flow_indicator(t_[i])) ++i;
      i = skip_space(i);
    }
    return i;
  }

  // The end of the scalar that starts at i (after a closing quote), or npos
  // when the text ends inside its quotes. A plain scalar ends before a flow
  // indicator, a ": " or a " #", without the blanks before them, and takes
  // at least one byte.
  size_t scalar_end(size_t i) const {
    if (t_[i] == '"') {
      for (++i; i < t_.size(); ++i) {
        if (t_[i] == '\\')
          ++i;
        else if (t_[i] == '"')
          return i + 1;
      }
      return SV::npos;
    }
    if (t_[i] == '\'') {
      for (++i; i < t_.size(); ++i) {
        if (t_[i] != '\'') continue;
        if (i + 1 < t_.size() && t_[i + 1] == '\'')
          ++i;  // a quote written twice
        else
          return i + 1;
      }
      return SV::npos;
    }
    size_t last = i + 1;  // after the last byte that is no blank
    for (size_t e = i + 1; e < t_.size(); ++e) {
      const char c = t_[e];
      if (is_flow_indicator(c)) break;
      if (c == ':' && (e + 1 == t_.size() || is_blank(t_[e + 1]) || is_flow_indicator(t_[e + 1]))) break;
      if (c == '#' && is_blank(t_[e - 1])) break;
      if (!is_blank(c)) last = e + 1;
    }
    return last;
  }

  // The end of the value that starts at i, or npos when the text ends
  // inside it. Nested collections are skipped by counting brackets, not by
  // recursion; a quote opens a scalar only where a token starts.
  size_t value_end(size_t i) const {
    if (t_[i] != '{' && t_[i] != '[') return scalar_end(i);
    size_t depth = 0;
    bool token_start = true;
    for (; i < t_.size(); ++i) {
      const char c = t_[i];
      if ((c == '"' || c == '\'') && token_start) {
        i = scalar_end(i);
        if (i == SV::npos) return SV::npos;
        --i;
        token_start = false;
      } else if (c == '{' || c == '[') {
        ++depth;
        token_start = true;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return i + 1;
      } else if (c == ',' || c == ':') {
        token_start = true;
      } else if (!is_blank(c)) {
        token_start = false;
      }
    }
    return SV::npos;
  }

 private:
  SV t_;
};

// The text a reader reads from one scalar token: a quoted scalar without
// its quotes and with its escapes resolved, a plain one as it stands.
std::string scalar_text(SV token) {
  std::string out;
  if (token.starts_with('\'')) {
    token.remove_prefix(1);
    if (token.ends_with('\'')) token.remove_suffix(1);
    for (size_t k = 0; k < token.size(); ++k) {
      out += token[k];
      if (token[k] == '\'' && k + 1 < token.size() && token[k + 1] == '\'') ++k;
    }
    return out;
  }
  if (!token.starts_with('"')) return std::string(token);
  token.remove_prefix(1);
  if (token.ends_with('"')) token.remove_suffix(1);
  for (size_t k = 0; k < token.size(); ++k) {
    if (token[k] != '\\' || k + 1 == token.size()) {
      out += token[k];
      continue;
    }
    const char e = token[++k];
    const size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : e == 'U' ? 8 : 0;
    if (digits && k + digits < token.size()) {
      char32_t cp = 0;
      bool hex = true;
      for (size_t d = 1; d <= digits && hex; ++d) {
        const char h = token[k + d];
        const int v = h >= '0' && h <= '9' ? h - '0' : h >= 'a' && h <= 'f' ? h - 'a' + 10 : h >= 'A' && h <= 'F' ? h - 'A' + 10 : -1;
        hex = v >= 0;
        cp = cp * 16 + static_cast<char32_t>(v < 0 ? 0 : v);
      }
      if (hex) {
        append_utf8(out, cp);
        k += digits;
        continue;
      }
    }
    out += e == 'n' ? '\n' : e == 't' ? '\t' : e;
  }
  return out;
}

// What a reader reads as the scalar value after a block key's colon on its
// line (anchors, tags and a comment aside); none when no scalar stands there.
std::optional<std::string> scalar_after_colon(SV rest) {
  const FlowCursor line(rest);
  const size_t i = line.skip_properties(0);
  if (i >= line.size() || SV("{[|>").find(line.at(i)) != SV::npos) return std::nullopt;
  const size_t end = line.scalar_end(i);
  return scalar_text(line.slice(i, end == SV::npos ? line.size() : end));
}

// The key of a block mapping entry that kBlockKey matched, as read.
std::string block_key(const RegexMatch& m, SV line) { return scalar_text(trim_whitespace(m.group(line, 2))); }

bool is_data_key(SV key) { return key == "data" || key == "stringData"; }

// The data and stringData values found in flow collections, and where the
// reading stopped.
struct FlowValues {
  std::vector<ValueSpan> values;  // in text order
  size_t end = 0;
  bool closed = false;  // the collection read closed before `end`
};

// The values of the data and stringData members of every flow mapping
// whose kind member reads "Secret" (a Secret, or the items of a List of
// them), in text order; with `assume_secret`, also of every mapping without
// a kind member, and a text that does not open with "{" or "[" at `from` (a
// piece from inside a document) is read as the members of a mapping. With
// `one_collection`, reading ends where the collection that opens at `from`
// closes; otherwise it runs through the text (a JSON file). Collections are
// tracked on an explicit stack, so deep nesting costs memory, not call
// depth. A text that breaks off or goes wrong, or a stop request, ends the
// reading: the collections open at that point are judged by what was read.
FlowValues flow_secret_values(SV text, size_t from, bool assume_secret, bool one_collection, StopPoll& poller) {
  const FlowCursor flow(text);
  enum class Kind : uint8_t { None, Secret, Other };
  struct Frame {
    bool object;
    Kind kind = Kind::None;
    std::vector<ValueSpan> values;
  };
  std::vector<Frame> open;
  FlowValues out;
  const auto close = [&] {
    const Frame& f = open.back();
    if (f.kind == Kind::Secret || (assume_secret && f.kind == Kind::None))
      out.values.insert(out.values.end(), f.values.begin(), f.values.end());
    open.pop_back();
  };
  // A member's key at i, maybe after the "?" of an explicit key: its text
  // and where it ends (npos when the text ends inside it).
  const auto read_key = [&](size_t i) -> std::pair<std::string, size_t> {
    if (flow.at(i) == '?' && (i + 1 == flow.size() || is_blank(flow.at(i + 1)))) i = flow.skip_space(i + 1);
    if (i >= flow.size()) return {std::string(), SV::npos};
    const size_t end = flow.scalar_end(i);
    return {end == SV::npos ? std::string() : scalar_text(flow.slice(i, end)), end};
  };
  // The members of a data mapping whose "{" ends before i; returns the
  // position after its "}", or npos where the text breaks off or goes wrong.
  const auto data_members = [&](size_t i, std::vector<ValueSpan>& values) {
    for (;;) {
      if (poller.should_stop()) return SV::npos;
      i = flow.skip_space(i);
      if (i >= flow.size()) return SV::npos;
      const char c = flow.at(i);
      if (c == '}') return i + 1;
      if (c == ',') {
        ++i;
        continue;
      }
      if (c == '{' || c == '[' || c == ']') return SV::npos;
      i = read_key(i).second;
      if (i == SV::npos) return SV::npos;
      i = flow.skip_space(i);
      if (i >= flow.size()) return SV::npos;
      if (flow.at(i) != ':') continue;  // a key without a value
      i = flow.skip_properties(i + 1);
      if (i >= flow.size()) return SV::npos;
      if (flow.at(i) == ',' || flow.at(i) == '}') continue;  // an empty value
      const size_t end = flow.value_end(i);
      values.push_back({i, end == SV::npos ? flow.size() : end, true});
      if (end == SV::npos) return SV::npos;
      i = end;
    }
  };

  size_t i = from;
  if (text.substr(i).starts_with("\xEF\xBB\xBF")) i += 3;
  if (assume_secret) {
    const size_t first = flow.skip_space(i);
    if (first < flow.size() && flow.at(first) != '{' && flow.at(first) != '[') open.push_back({true, Kind::None, {}});
  }
  bool opened = false;
  for (;;) {
    if (poller.should_stop()) break;
    if (one_collection && opened && open.empty()) {
      out.closed = true;
      break;
    }
    i = flow.skip_properties(i);
    if (i >= flow.size()) break;
    const char c = flow.at(i);
    if (c == '{' || c == '[') {
      if (!open.empty() && open.back().object) break;  // a value without a key
      open.push_back({c == '{', Kind::None, {}});
      opened = true;
      ++i;
      continue;
    }
    if (c == '}' || c == ']') {
      if (open.empty()) break;
      close();
      ++i;
      continue;
    }
    if (c == ',' || (c == ':' && (open.empty() || !open.back().object))) {
      ++i;
      continue;
    }
    if (open.empty() || !open.back().object) {
      i = flow.value_end(i);  // a scalar at the top or in a sequence
      if (i == SV::npos) break;
      continue;
    }
    // A member of a mapping: its key, a colon and its value.
    auto [key, key_end] = read_key(i);
    if (key_end == SV::npos) break;
    i = flow.skip_space(key_end);
    if (i >= flow.size()) break;
    if (flow.at(i) != ':') continue;  // a key without a value
    i = flow.skip_properties(i + 1);
    if (i >= flow.size()) break;
    const bool data = is_data_key(key);
    if (data && flow.at(i) == '{') {
      i = data_members(i + 1, open.back().values);
      if (i == SV::npos) break;
      continue;
    }
    if (flow.at(i) == '{' || flow.at(i) == '[') {
      open.push_back({flow.at(i) == '{', Kind::None, {}});
      ++i;
      continue;
    }
    if (flow.at(i) == ',' || flow.at(i) == '}') continue;  // an empty value
    const size_t end = flow.value_end(i);
    if (key == "kind" && open.back().kind != Kind::Secret)
      open.back().kind = end != SV::npos && scalar_text(flow.slice(i, end)) == "Secret" ? Kind::Secret : Kind::Other;
    if (data) open.back().values.push_back({i, end == SV::npos ? flow.size() : end, true});
    if (end == SV::npos) break;
    i = end;
  }
  out.end = std::min(i, flow.size());
  while (!open.empty()) close();
  std::sort(out.values.begin(), out.values.end(),
            [](const ValueSpan& a, const ValueSpan& b) { return a.begin < b.begin; });
  return out;
}

size_t indent_of(SV line) {
  size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  return i;
}

bool is_blank_line(SV line) { return trim_whitespace(line).empty(); }
bool is_comment_line(SV line) { return trim_whitespace(line).starts_with("#"); }

// A line of template tags only: Jinja's "{% if prod %}", "{%- endif -%}" and
// "{# note #}", Go's "{{- if .Values.on }}" and "{{/* note */}}". The
// template engine consumes it before any YAML reader sees the text.
bool is_template_line(SV line) {
  SV rest = trim_whitespace(line);
  if (rest.empty()) return false;
  while (!rest.empty()) {
    if (rest.size() < 4 || rest[0] != '{' || SV("%#{").find(rest[1]) == SV::npos) return false;
    const size_t close = rest.find(rest[1] == '{' ? SV("}}") : rest[1] == '%' ? SV("%}") : SV("#}"), 2);
    if (close == SV::npos) return false;
    rest = trim_leading_whitespace(rest.substr(close + 2));
  }
  return true;
}

// A comment or template line: no YAML content, so it neither ends nor opens
// a block, whatever its column.
bool is_aside_line(SV line) { return is_comment_line(line) || is_template_line(line); }

// What masking does to one line of the file.
struct LineMask {
  bool masked = false;
  std::string text;         // the replacement (without "\r")
  uint32_t value = 0;       // the first value it belongs to (1-based)
  uint32_t last_value = 0;  // the last one (values on a line are consecutive)
};

class Masker {
 public:
  Masker(SV text, StopPoll& poller) : text_(text), poller_(poller) {
    for (SV line : split_every(text, '\n')) {
      if (line.ends_with('\r')) line.remove_suffix(1);
      lines_.push_back(line);
    }
    masks_.resize(lines_.size());
  }

  std::vector<LineMask> take() { return std::move(masks_); }
  size_t size() const { return lines_.size(); }
  bool should_stop() { return poller_.should_stop(); }

  // The value on line i after `keep` bytes, and its continuation lines.
  void mask_value(size_t i, size_t keep, SV marker) {
    ++values_;
    masks_[i] = {true, std::string(lines_[i].substr(0, keep)) + std::string(marker), values_, values_};
  }
  void empty_line(size_t i) { masks_[i] = {true, std::string(), values_, values_}; }

  // Masks the value of every line of an environment file that assigns one
  // (kEnvAssignment).
  void mask_environment_file() {
    for (size_t i = 0; i < lines_.size() && !should_stop(); ++i) {
      const SV line = lines_[i];
      if (is_comment_line(line)) continue;
      const auto m = kEnvAssignment->find(line);
      if (!m) continue;
      const SV value = m->group(line, 2);
      if (trim_whitespace(value).empty()) continue;
      mask_value(i, m->groups[2].first, marker(kEnvCategory));
      // A quoted value left open runs on to the line that closes it.
      const char quote = value.front();
      if ((quote == '"' || quote == '\'') && !closes(value.substr(1), quote))
        for (++i; i < lines_.size(); ++i) {
          const bool last = closes(lines_[i], quote);
          empty_line(i);
          if (last) break;
        }
    }
  }

  // Masks the values that the text, read as a shell script, assigns; a line
  // that an earlier reading masked keeps its mask.
  void mask_shell_values() {
    std::vector<ValueSpan> spans;
    for (const ShellValue& v : shell_assigned_values(text_, [this] { return should_stop(); }))
      spans.push_back({v.begin, v.end, false});
    mask_spans(spans, kEnvCategory);
  }

  // Masks the data of every Secret document of a YAML text, and of the
  // Secrets written in flow style (JSON among them) inside any document;
  // with `assume_secret`, of every document (and flow mapping) that has no
  // kind.
  void mask_secret_documents(bool assume_secret) {
    std::vector<ValueSpan> flow_values;
    size_t start = 0;
    for (size_t i = 0; i <= lines_.size() && !should_stop(); ++i) {
      if (i < lines_.size() && trim_trailing_whitespace(lines_[i]) != "---") continue;
      mask_secret_document(start, i, assume_secret, flow_values);
      start = i + 1;
    }
    mask_spans(flow_values, kSecretCategory);
  }

  // Masks the data of the JSON Secrets in the text.
  void mask_json_secrets(bool assume_secret) {
    mask_spans(flow_secret_values(text_, 0, assume_secret, false, poller_).values, kSecretCategory);
  }

  // Masks the values of the literals of kustomize's secretGenerator entries
  // (the part after "="), in block or flow form; with `assume_secret`, also
  // of literals that stand under no generator key in the text.
  void mask_kustomize_literals(bool assume_secret) {
    std::vector<ValueSpan> spans;
    constexpr size_t kNone = SV::npos;
    size_t generator_column = kNone;  // of the generator key whose block we are in
    bool secret_generator = false;
    for (size_t i = 0; i < lines_.size() && !should_stop(); ++i) {
      const SV line = lines_[i];
      if (is_blank_line(line) || is_aside_line(line)) continue;
      const size_t indent = indent_of(line);
      // A generator's block: lines indented below its key, and the items of
      // a sequence written at the key's own column.
      if (generator_column != kNone &&
          (indent < generator_column || (indent == generator_column && !line.substr(indent).starts_with('-'))))
        generator_column = kNone;
      if (const auto g = kGeneratorKey->find(line)) {
        generator_column = g->groups[1].first;
        secret_generator = g->group(line, 1) == "secretGenerator";
        continue;
      }
      const auto m = kLiteralsKey->find(line);
      if (!m || !(generator_column != kNone ? secret_generator : assume_secret)) continue;
      const size_t key_column = m->groups[1].second;
      const SV rest = m->group(line, 2);
      const SV value = trim_whitespace(rest);
      const size_t value_at = offset_of(i) + m->groups[2].first + (rest.size() - trim_leading_whitespace(rest).size());
      if (value.starts_with("[")) {
        i = line_at(flow_literals(value_at, spans), i);
      } else if (kNodeHeader->is_match(value)) {
        i = block_literals(i + 1, key_column, spans) - 1;
      } else {
        spans.push_back({value_at, offset_of(i) + line.size(), false});  // not a list: all of it
      }
    }
    mask_spans(spans, kSecretCategory);
  }

  // Masks every value in the text, keys kept: each mapping entry's value,
  // and every other line that holds more than brackets and commas (what a
  // scan of the whole file would have had to clear).
  void mask_every_value() {
    for (size_t i = 0; i < lines_.size(); ++i) {
      const SV line = lines_[i];
      if (is_blank_line(line) || is_comment_line(line)) continue;
      if (trim_whitespace(line).find_first_not_of("{}[],") == SV::npos) continue;
      const auto m = kEntry->find(line);
      if (m && trim_whitespace(m->group(line, 2)).empty()) continue;  // a key alone
      mask_value(i, m ? m->groups[2].first : indent_of(line), marker(kSecretCategory));
    }
  }

  static std::string marker(SV category) { return "[REDACTED:" + std::string(category) + "]"; }

 private:
  // Whether `text` holds the closing quote (an unescaped one for '"').
  static bool closes(SV text, char quote) {
    for (size_t k = 0; k < text.size(); ++k) {
      if (quote == '"' && text[k] == '\\') {
        ++k;
        continue;
      }
      if (text[k] == quote) return true;
    }
    return false;
  }

  // What a reader reads as the scalar of the node that follows a key, or
  // an explicit entry's "?" or ":", at `column` of line i, `rest` standing
  // after it: on the line, or on the lines below that are indented deeper
  // than the column (a block scalar, or a plain or quoted scalar, folded).
  // None for a collection. At most two lines are read below: they tell a
  // one-line scalar from a longer one.
  std::optional<std::string> node_scalar(size_t i, SV rest, size_t column, size_t end) const {
    if (auto on_line = scalar_after_colon(rest)) return on_line;
    const auto header = kNodeHeader->find(trim_whitespace(rest));
    if (!header) return std::nullopt;
    const bool block = header->has(1);  // whose comment lines are content
    std::string folded;
    for (size_t k = i + 1, taken = 0; k < end && taken < 2; ++k) {
      const SV line = lines_[k];
      if (is_blank_line(line) || (!block && is_aside_line(line))) continue;
      if (indent_of(line) <= column) break;
      if (taken++) folded += ' ';
      folded += trim_whitespace(line);
    }
    if (block) return folded;
    return scalar_after_colon(folded);
  }

  // Whether line i opens a kind entry, "kind: Secret" or "? kind" over
  // ": Secret", and then whether its value reads "Secret".
  enum class KindEntry : uint8_t { None, Secret, Other };
  KindEntry kind_entry(size_t i, size_t end) const {
    const auto judged = [](const std::optional<std::string>& kind) {
      return kind == "Secret" ? KindEntry::Secret : KindEntry::Other;
    };
    const SV line = lines_[i];
    if (const auto m = kBlockKey->find(line); m && block_key(*m, line) == "kind")
      return judged(node_scalar(i, m->group(line, 3), m->groups[2].first, end));
    const auto entry = explicit_entry(i, end);
    if (!entry || entry->key != "kind") return KindEntry::None;
    if (entry->colon_line == SV::npos) return KindEntry::Other;
    return judged(node_scalar(entry->colon_line, lines_[entry->colon_line].substr(entry->column + 1), entry->column, end));
  }

  // An explicit entry, "? key" over ": value": its key as read, and the
  // line and column of its ":" (npos for none), which stands at the "?"'s
  // column below the key's lines.
  struct ExplicitEntry {
    std::string key;
    size_t column;
    size_t colon_line = SV::npos;
  };
  std::optional<ExplicitEntry> explicit_entry(size_t i, size_t end) const {
    const auto q = kExplicitKey->find(lines_[i]);
    if (!q) return std::nullopt;
    const size_t column = q->groups[1].first;
    std::optional<std::string> key = node_scalar(i, q->group(lines_[i], 2), column, end);
    if (!key) return std::nullopt;
    ExplicitEntry entry{std::move(*key), column};
    for (size_t k = i + 1, taken = 0; k < end && taken < 3; ++k) {
      const SV below = lines_[k];
      if (is_blank_line(below) || is_aside_line(below)) continue;
      ++taken;
      const size_t indent = indent_of(below);
      if (indent > column) continue;
      if (indent == column && below[column] == ':' && (column + 1 == below.size() || is_blank(below[column + 1])))
        entry.colon_line = k;
      break;
    }
    return entry;
  }

  // Masks the data of the lines [begin, end) when they are a Secret, and
  // adds the data values of the Secrets in their flow collections to
  // `flow_values`. A document is a Secret when a kind entry (a plain or
  // quoted key, or an explicit one) reads "Secret" (in quotes or not, after
  // a tag or not, on the key's line or below it); a Secret in flow style is
  // judged by its own kind member. Template lines are no content.
  void mask_secret_document(size_t begin, size_t end, bool assume_secret, std::vector<ValueSpan>& flow_values) {
    bool secret = false, has_kind = false;
    const SV document = text_.substr(0, end < lines_.size() ? offset_of(end) : text_.size());
    if (flow_document(begin, end, document, assume_secret, flow_values)) return;
    size_t flow_end = 0;  // where the last flow collection read ends
    for (size_t i = begin; i < end; ++i) {
      if (should_stop()) return;
      const SV line = lines_[i];
      if (is_template_line(line)) continue;
      if (const KindEntry kind = kind_entry(i, end); kind != KindEntry::None) {
        has_kind = true;
        secret = secret || kind == KindEntry::Secret;
      }
      if (offset_of(i) < flow_end || line.find_first_of("[{") == SV::npos) continue;
      if (const auto f = kFlowStart->find(line)) {
        FlowValues flow = flow_secret_values(document, offset_of(i) + f->groups[1].first, assume_secret, true, poller_);
        flow_values.insert(flow_values.end(), flow.values.begin(), flow.values.end());
        flow_end = std::max(flow.end, offset_of(i) + 1);
      }
    }
    if (!secret && !(assume_secret && !has_kind)) return;
    for (size_t i = begin; i < end && !should_stop(); ++i) {
      // A data key, "data:" or "? data" over ":": how deep it stands, and
      // where its value starts on its colon's line.
      size_t key_indent = 0, value_at = 0;
      if (const auto m = kBlockKey->find(lines_[i]); m && is_data_key(block_key(*m, lines_[i]))) {
        key_indent = m->group(lines_[i], 1).size();
        value_at = m->groups[3].first;
      } else if (const auto e = explicit_entry(i, end); e && is_data_key(e->key) && e->colon_line != SV::npos) {
        key_indent = e->column;
        value_at = e->column + 1;
        i = e->colon_line;
      } else {
        continue;
      }
      const SV rest = lines_[i].substr(value_at);
      const SV inline_value = trim_whitespace(rest);
      const auto header = kNodeHeader->find(inline_value);
      if (!header) {
        // A flow mapping or scalar on the key's line; an open flow mapping
        // runs on to the line that closes it, and lines indented below the
        // key continue the value.
        mask_value(i, value_at + (rest.size() - trim_leading_whitespace(rest).size()), marker(kSecretCategory));
        if (inline_value.starts_with("{") && rest.find('}') == SV::npos)
          for (++i; i < end; ++i) {
            const bool last = lines_[i].find('}') != SV::npos;
            empty_line(i);
            if (last) break;
          }
        i = empty_continuation(i + 1, end, key_indent, false) - 1;
      } else if (header->has(1)) {
        i = empty_continuation(i + 1, end, key_indent, true) - 1;  // a block scalar: one value
      } else {
        i = mask_data_block(i + 1, end, key_indent) - 1;  // entries, maybe after an anchor or tag
      }
    }
  }

  // Whether the lines [begin, end) of `document` are one flow collection (a
  // JSON document among them), and so a document that holds no block lines:
  // then the data values of its Secrets are added to `flow_values`.
  bool flow_document(size_t begin, size_t end, SV document, bool assume_secret, std::vector<ValueSpan>& flow_values) {
    size_t first = begin;
    while (first < end && (is_blank_line(lines_[first]) || is_comment_line(lines_[first]))) ++first;
    if (first == end) return false;
    SV line = lines_[first];
    if (first == 0 && line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
    const size_t at = offset_of(first) + (lines_[first].size() - line.size()) + indent_of(line);
    if (at >= document.size() || (document[at] != '{' && document[at] != '[')) return false;
    FlowValues flow = flow_secret_values(document, at, assume_secret, true, poller_);
    if (!flow.closed || FlowCursor(document).skip_space(flow.end) != document.size()) return false;
    flow_values.insert(flow_values.end(), flow.values.begin(), flow.values.end());
    return true;
  }

  // Empties the lines below a key indented by `key_indent` (blank lines, and
  // comment and template lines no deeper than the key, apart), as one value:
  // the current one, or a new one when `new_value`; returns the first line
  // after them.
  size_t empty_continuation(size_t i, size_t end, size_t key_indent, bool new_value) {
    for (; i < end && !should_stop(); ++i) {
      if (is_blank_line(lines_[i])) continue;
      if (indent_of(lines_[i]) <= key_indent) {
        if (is_aside_line(lines_[i])) continue;
        break;
      }
      if (new_value) {
        ++values_;
        new_value = false;
      }
      empty_line(i);
    }
    return i;
  }

  // Masks the entries of the block below a data key indented by
  // `key_indent`; returns the first line after the block.
  size_t mask_data_block(size_t i, size_t end, size_t key_indent) {
    std::optional<size_t> entry_indent;
    bool in_value = false;  // continuation lines of the current entry's value
    for (; i < end && !should_stop(); ++i) {
      const SV line = lines_[i];
      if (is_blank_line(line)) continue;
      const size_t indent = indent_of(line);
      // A comment or template line deeper than the entries belongs to a
      // value; any other one stands between entries, at any column.
      if (is_aside_line(line) && (!entry_indent || indent <= *entry_indent)) {
        in_value = false;
        continue;
      }
      if (indent <= key_indent) break;
      if (!entry_indent) entry_indent = indent;
      if (indent > *entry_indent) {
        if (!in_value) {
          // Continuation of an entry whose key line held no value.
          ++values_;
          in_value = true;
        }
        empty_line(i);
        continue;
      }
      const auto m = kEntry->find(line);
      if (!m) {
        mask_value(i, indent, marker(kSecretCategory));
        in_value = true;
        continue;
      }
      const SV value = trim_whitespace(m->group(line, 2));
      if (value.empty()) {
        in_value = false;  // the value, if any, is on the following lines
        continue;
      }
      mask_value(i, m->groups[2].first, marker(kSecretCategory));
      in_value = true;
    }
    return i;
  }

  size_t offset_of(size_t line) const { return static_cast<size_t>(lines_[line].data() - text_.data()); }

  // The index of the line that holds byte `offset`, searching from line `from`.
  size_t line_at(size_t offset, size_t from) const {
    while (from + 1 < lines_.size() && offset_of(from + 1) <= offset) ++from;
    return from;
  }

  // The value of one literal, "KEY=value", in bytes [begin, end) of the
  // text: the bytes after its "=" inside the quotes, if any.
  void literal_value(size_t begin, size_t end, std::vector<ValueSpan>& spans) const {
    const char q = begin < end ? text_[begin] : 0;
    if (q == '"' || q == '\'') {
      // Inside the quotes; what follows the closing one (a comment) stays.
      const size_t close = text_.substr(begin + 1, end - begin - 1).rfind(q);
      ++begin;
      if (close != SV::npos) end = begin + close;
    }
    const size_t eq = text_.substr(begin, end - begin).find('=');
    if (eq != SV::npos && begin + eq + 1 < end) spans.push_back({begin + eq + 1, end, false});
  }

  // The literals of a flow sequence whose "[" is at `open`; returns the
  // offset of its "]" (or of the text's end).
  size_t flow_literals(size_t open, std::vector<ValueSpan>& spans) const {
    size_t depth = 0, item = open + 1;
    char quote = 0;
    for (size_t k = open; k < text_.size(); ++k) {
      const char c = text_[k];
      if (quote) {
        if (c == '\\' && quote == '"')
          ++k;
        else if (c == quote)
          quote = 0;
        continue;
      }
      if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '[' || c == '{') {
        ++depth;
      } else if (c == ',' || c == ']' || c == '}') {
        if (depth == 1) {
          const SV piece = trim_whitespace(text_.substr(item, k - item));
          if (!piece.empty()) {
            const size_t at = static_cast<size_t>(piece.data() - text_.data());
            literal_value(at, at + piece.size(), spans);
          }
          item = k + 1;
        }
        if (c != ',' && --depth == 0) return k;
      }
    }
    return text_.size();
  }

  // The items of a block sequence below a literals key at `key_column`,
  // from line i; returns the first line after them. Lines indented below an
  // item continue its value.
  size_t block_literals(size_t i, size_t key_column, std::vector<ValueSpan>& spans) {
    std::optional<size_t> item_indent;
    bool in_value = false;
    for (; i < lines_.size() && !should_stop(); ++i) {
      const SV line = lines_[i];
      if (is_blank_line(line) || is_aside_line(line)) continue;
      const size_t indent = indent_of(line);
      const auto item = kSequenceItem->find(line);
      if (indent < key_column || (indent == key_column && !item)) break;
      if (!item_indent && item) item_indent = indent;
      if (item && indent == item_indent) {
        const size_t begin = offset_of(i) + item->groups[2].first;
        const size_t before = spans.size();
        literal_value(begin, offset_of(i) + line.size(), spans);
        in_value = spans.size() > before;
      } else if (in_value) {
        spans.back().end = offset_of(i) + line.size();
      }
    }
    return i;
  }

  // Replaces each span (in text order, disjoint) by the marker, one value
  // each: a span's first line keeps what stands before it, its last line
  // what follows it, and the lines between are emptied. A line masked
  // already keeps its mask.
  void mask_spans(const std::vector<ValueSpan>& spans, SV category) {
    const std::string mark = marker(category);
    const std::string quoted = "\"" + mark + "\"";
    size_t next = 0;  // the first span that does not end before the line
    for (size_t i = 0; i < lines_.size() && next < spans.size() && !should_stop(); ++i) {
      const size_t begin = offset_of(i), end = begin + lines_[i].size();
      while (next < spans.size() && spans[next].end <= begin) ++next;
      if (masks_[i].masked) continue;
      std::string text;
      size_t cursor = begin;
      std::optional<uint32_t> first, last;
      for (size_t k = next; k < spans.size() && spans[k].begin <= end; ++k) {
        const ValueSpan& v = spans[k];
        const uint32_t id = values_ + static_cast<uint32_t>(k) + 1;
        if (!first) first = id;
        last = id;
        if (v.begin >= begin) {
          text.append(text_.substr(cursor, v.begin - cursor));
          text += v.quoted ? quoted : mark;
        }
        cursor = std::max(cursor, std::min(v.end, end));
        if (v.end > end) break;  // runs on to the next line
      }
      if (!first) continue;
      text.append(text_.substr(cursor, end - cursor));
      masks_[i] = {true, std::move(text), *first, *last};
    }
    values_ += static_cast<uint32_t>(spans.size());
  }

  SV text_;
  StopPoll& poller_;
  std::vector<SV> lines_;
  std::vector<LineMask> masks_;
  uint32_t values_ = 0;
};

}  // namespace

bool is_environment_file_path(std::string_view path) {
  const std::string name = to_lower(utf8_lossy(last_component(path)));
  if (name.size() >= 4 && name.starts_with(".env")) return true;
  const size_t dot = name.rfind('.');
  return dot != std::string::npos && dot != 0 && name != ".." && name.substr(dot + 1) == "env";
}

bool is_environment_script_path(std::string_view path) {
  const std::string name = to_lower(utf8_lossy(last_component(path)));
  if (!name.ends_with(".sh")) return false;
  const SV stem = SV(name).substr(0, name.size() - 3);
  if (stem == "env") return true;
  return stem.size() > 4 && (stem.ends_with(".env") || stem.ends_with("-env") || stem.ends_with("_env"));
}

bool may_hold_config_values(std::string_view path) {
  return is_environment_file_path(path) || is_environment_script_path(path) || is_yaml_path(path) ||
         is_json_path(path) || is_kustomization_path(path);
}

std::optional<ConfigValueMasks> ConfigValueMasks::scan(std::string_view path, std::string_view text, Reading reading,
                                                      const std::function<bool()>* stop) {
  StopPoll poller(stop ? *stop : std::function<bool()>(), kPollSteps);
  ConfigValueMasks out;
  if (!may_hold_config_values(path)) return out;
  const bool dotenv = is_environment_file_path(path);
  const bool environment = dotenv || is_environment_script_path(path);
  const bool json = is_json_path(path);
  const bool assume_secret = reading != Reading::File;
  // Only a kind that reads "Secret" makes the values of a JSON or YAML
  // file secret; short of escapes it is spelled so.
  if (!environment && !assume_secret && !is_kustomization_path(path) && text.find("Secret") == SV::npos &&
      text.find('\\') == SV::npos)
    return out;
  Masker masker(text, poller);
  if (reading == Reading::EveryValue && !environment) {
    masker.mask_every_value();
  } else if (environment) {
    // An environment file is often sourced by a shell too.
    if (dotenv) masker.mask_environment_file();
    masker.mask_shell_values();
  } else if (json) {
    masker.mask_json_secrets(assume_secret);
  } else {
    if (is_kustomization_path(path)) masker.mask_kustomize_literals(assume_secret);
    masker.mask_secret_documents(assume_secret);
  }
  if (masker.should_stop()) return std::nullopt;
  std::vector<LineMask> masks = masker.take();
  for (size_t i = 0; i < masks.size(); ++i)
    if (masks[i].masked)
      out.lines_.push_back({i, std::move(masks[i].text), masks[i].value, masks[i].last_value});
  out.category_ = environment ? kEnvCategory : kSecretCategory;
  return out;
}

std::optional<ConfigValueMasks> ConfigValueMasks::of_file(std::string_view path, std::string_view file_text,
                                                          const std::function<bool()>& stop) {
  return scan(path, file_text, Reading::File, &stop);
}

ConfigValueMasks ConfigValueMasks::of_fragment(std::string_view path, std::string_view fragment_text) {
  return *scan(path, fragment_text, Reading::Fragment, nullptr);
}

ConfigValueMasks ConfigValueMasks::of_fragment_of_unscanned_file(std::string_view path,
                                                                 std::string_view fragment_text) {
  return *scan(path, fragment_text, Reading::EveryValue, nullptr);
}

std::pair<std::string, RedactionReport> ConfigValueMasks::apply(std::string_view fragment_text,
                                                                size_t first_line) const {
  // The masked lines from the fragment's first on, applied to its lines,
  // keeping their line breaks.
  auto next = std::lower_bound(lines_.begin(), lines_.end(), first_line,
                               [](const MaskedLine& m, size_t line) { return m.index < line; });
  if (next == lines_.end()) return {std::string(fragment_text), {}};
  std::string out;
  out.reserve(fragment_text.size());
  std::vector<uint32_t> values;
  size_t at = first_line;
  for (size_t pos = 0;; ++at) {
    const size_t nl = fragment_text.find('\n', pos);
    SV line = fragment_text.substr(pos, nl == SV::npos ? SV::npos : nl - pos);
    if (nl == SV::npos && line.empty()) break;  // nothing follows a final break
    while (next != lines_.end() && next->index < at) ++next;
    if (next != lines_.end() && next->index == at) {
      out += next->text;
      if (line.ends_with('\r')) out += '\r';
      for (uint32_t v = next->first_value; v <= next->last_value; ++v) values.push_back(v);
    } else {
      out.append(line);
    }
    if (nl == SV::npos) break;
    out += '\n';
    pos = nl + 1;
  }
  std::sort(values.begin(), values.end());
  RedactionReport report;
  report.count = static_cast<uint64_t>(std::unique(values.begin(), values.end()) - values.begin());
  if (report.count) report.categories.emplace_back(category_);
  return {std::move(out), std::move(report)};
}

std::pair<std::string, RedactionReport> mask_config_values(std::string_view path, std::string_view fragment_text,
                                                           uint32_t fragment_start_line,
                                                           std::optional<std::string_view> file_text) {
  if (!file_text) return ConfigValueMasks::of_fragment(path, fragment_text).apply(fragment_text, 0);
  return ConfigValueMasks::of_file(path, *file_text)->apply(fragment_text, std::max<uint32_t>(fragment_start_line, 1) - 1);
}

}  // namespace quorvel
