#include "sanitize/config_values.h"

#include <algorithm>
#include <vector>

#include "util/regex.h"
#include "util/text.h"

namespace quorvel {

namespace {

using SV = std::string_view;

constexpr SV kEnvCategory = "env_value";
constexpr SV kSecretCategory = "secret_data";

// "KEY=value" or "KEY: value", optionally after "export "; group 1 is all
// that the mask keeps, group 2 the value. The line patterns allow the byte
// order mark that may open a file's first line.
const LazyRegex kEnvAssignment(R"re(^(\x{FEFF}?\h*(?:export\h+)?[A-Za-z_][A-Za-z0-9_.-]*\h*(?:=|:(?=\h|$))\h*)(.*)$)re");
const LazyRegex kSecretKindLine(R"re(^\x{FEFF}?\h*(?:-\h+)?kind:\h*(["']?)Secret\1\h*(?:#.*)?$)re");
const LazyRegex kKindLine(R"re(^\x{FEFF}?\h*(?:-\h+)?kind:)re");
// A data: or stringData: key; group 1 is its indentation, group 2 the rest.
const LazyRegex kDataKey(R"re(^\x{FEFF}?(\h*)(?:-\h+)?(?:data|stringData):(.*)$)re");
// What may follow a key on its line when its value is on the lines below:
// an anchor or tag, a block scalar header (group 1), a comment.
const LazyRegex kNodeHeader(R"re(^(?:[&!]\S*(?:\h+|$))*([|>][1-9+-]*)?\h*(?:#.*)?$)re");
// A mapping entry: group 1 is the key with its colon and the blanks after
// it, group 2 the value.
const LazyRegex kEntry(R"re(^(\h*(?:"(?:[^"\\]|\\.)*"|'[^']*'|[^\s#'"][^:#]*?)\h*:(?:\h+|$))(.*)$)re");

std::string lower_ascii(SV s) { return to_lower_ascii(s); }

// The last path component ("" for none).
SV last_component(SV path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  return slash == SV::npos ? path : path.substr(slash + 1);
}

bool is_yaml_path(SV path) {
  const std::string name = lower_ascii(last_component(path));
  return name.ends_with(".yaml") || name.ends_with(".yml");
}

size_t indent_of(SV line) {
  size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  return i;
}

bool is_blank_line(SV line) { return trim_whitespace(line).empty(); }
bool is_comment_line(SV line) { return trim_whitespace(line).starts_with("#"); }

// What masking does to one line of the file.
struct LineMask {
  bool masked = false;
  std::string text;    // the replacement (without "\r")
  uint32_t value = 0;  // which value it belongs to (1-based)
};

class Masker {
 public:
  explicit Masker(SV text) {
    for (SV line : split_every(text, '\n')) {
      if (line.ends_with('\r')) line.remove_suffix(1);
      lines_.push_back(line);
    }
    masks_.resize(lines_.size());
  }

  std::vector<LineMask> take() { return std::move(masks_); }
  size_t size() const { return lines_.size(); }

  // The value on line i after `keep` bytes, and its continuation lines.
  void mask_value(size_t i, size_t keep, SV marker) {
    ++values_;
    masks_[i] = {true, std::string(lines_[i].substr(0, keep)) + std::string(marker), values_};
  }
  void empty_line(size_t i) { masks_[i] = {true, std::string(), values_}; }

  void mask_environment_file() {
    for (size_t i = 0; i < lines_.size(); ++i) {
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

  // Masks the data of every Secret document of a YAML text; with
  // `assume_secret`, of every document that has no kind: line.
  void mask_secret_documents(bool assume_secret) {
    size_t start = 0;
    for (size_t i = 0; i <= lines_.size(); ++i) {
      if (i < lines_.size() && trim_trailing_whitespace(lines_[i]) != "---") continue;
      mask_secret_document(start, i, assume_secret);
      start = i + 1;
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

  void mask_secret_document(size_t begin, size_t end, bool assume_secret) {
    bool secret = false, has_kind = false;
    for (size_t i = begin; i < end; ++i) {
      secret = secret || kSecretKindLine->is_match(lines_[i]);
      has_kind = has_kind || kKindLine->is_match(lines_[i]);
    }
    if (!secret && !(assume_secret && !has_kind)) return;
    for (size_t i = begin; i < end; ++i) {
      const auto m = kDataKey->find(lines_[i]);
      if (!m) continue;
      const size_t key_indent = m->group(lines_[i], 1).size();
      const SV rest = m->group(lines_[i], 2);
      const SV inline_value = trim_whitespace(rest);
      const auto header = kNodeHeader->find(inline_value);
      if (!header) {
        // A flow mapping or scalar on the key's line; an open flow mapping
        // runs on to the line that closes it, and lines indented below the
        // key continue the value.
        mask_value(i, m->groups[2].first + (rest.size() - trim_leading_whitespace(rest).size()),
                   marker(kSecretCategory));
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

  // Empties the lines below a key indented by `key_indent` (blank lines
  // apart), as one value: the current one, or a new one when `new_value`;
  // returns the first line after them.
  size_t empty_continuation(size_t i, size_t end, size_t key_indent, bool new_value) {
    for (; i < end; ++i) {
      if (is_blank_line(lines_[i])) continue;
      if (indent_of(lines_[i]) <= key_indent) break;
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
    for (; i < end; ++i) {
      const SV line = lines_[i];
      if (is_blank_line(line)) continue;
      const size_t indent = indent_of(line);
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
      if (is_comment_line(line)) {
        in_value = false;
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

bool may_hold_config_values(std::string_view path) {
  return is_environment_file_path(path) || is_yaml_path(path);
}

std::pair<std::string, RedactionReport> mask_config_values(std::string_view path, std::string_view fragment_text,
                                                           uint32_t fragment_start_line,
                                                           std::optional<std::string_view> file_text) {
  if (!may_hold_config_values(path)) return {std::string(fragment_text), {}};
  const bool environment = is_environment_file_path(path);

  // Line masks of the whole file (or of the fragment read on its own).
  const SV whole = file_text ? *file_text : fragment_text;
  const size_t offset = file_text ? std::max<uint32_t>(fragment_start_line, 1) - 1 : 0;
  Masker masker(whole);
  if (environment)
    masker.mask_environment_file();
  else
    masker.mask_secret_documents(!file_text);
  const std::vector<LineMask> masks = masker.take();

  // Applied to the fragment's lines, keeping their line breaks.
  std::string out;
  out.reserve(fragment_text.size());
  std::vector<uint32_t> values;
  const std::vector<SV> lines = split_every(fragment_text, '\n');
  for (size_t k = 0; k < lines.size(); ++k) {
    if (k) out += '\n';
    SV line = lines[k];
    if (k + 1 == lines.size() && line.empty()) break;  // nothing follows a final break
    const bool cr = line.ends_with('\r');
    const size_t at = offset + k;
    if (at < masks.size() && masks[at].masked) {
      out += masks[at].text;
      if (cr) out += '\r';
      values.push_back(masks[at].value);
    } else {
      out.append(line);
    }
  }
  std::sort(values.begin(), values.end());
  RedactionReport report;
  report.count = static_cast<uint64_t>(std::unique(values.begin(), values.end()) - values.begin());
  if (report.count) report.categories.emplace_back(environment ? kEnvCategory : kSecretCategory);
  return {std::move(out), std::move(report)};
}

}  // namespace quorvel
