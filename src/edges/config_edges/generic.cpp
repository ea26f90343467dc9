#include "edges/config_edges/generic.h"

#include <algorithm>
#include <functional>
#include <memory_resource>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "edges/config_edges/common.h"
#include "edges/config_edges/generic_internal.h"
#include "edges/weights.h"
#include "languages/languages.h"
#include "resource/run_state.h"
#include "types/arena_texts.h"
#include "util/immortal.h"
#include "util/multi_literal.h"
#include "util/paths.h"
#include "util/regex.h"
#include "util/text.h"
#include "util/stop_poll.h"

namespace quorvel {

namespace {

using SV = std::string_view;

const LazyRegex kYamlKey(R"re((?m)^\s*([a-zA-Z_][a-zA-Z0-9_-]*)\s*:)re");
const LazyRegex kJsonKey(R"re("([a-zA-Z_][a-zA-Z0-9_-]*)"\s*:)re");
const LazyRegex kAssignmentKey(R"re((?m)^\s*([a-zA-Z_][a-zA-Z0-9_-]*)\s*=)re");
const LazyRegex kDotenvKey(R"re((?m)^([A-Za-z_]\w*)\s*=)re");
const LazyRegex kXmlTag(R"re(<([a-zA-Z_][\w.-]*)[>\s/])re");
const LazyRegex kPropertiesKey(R"re((?m)^\s*([a-zA-Z_][a-zA-Z0-9_./-]*)\s*[=:])re");

// Searched keys are at least this long.
constexpr size_t kMinSearchedKey = 4;
// A key in more configuration files, or matched in more code files, links
// nothing.
constexpr size_t kMaxFilesPerKey = 8;
// Hit sets stop growing here: one past the limit is enough to know.
constexpr size_t kHitSetCap = kMaxFilesPerKey + 1;
constexpr uint64_t kPollPeriod = kStopPeriods.tries;

const LazyRegex* key_pattern_for(SV extension) {
  if (extension == ".yaml" || extension == ".yml") return &kYamlKey;
  if (extension == ".json") return &kJsonKey;
  if (extension == ".toml" || extension == ".ini" || extension == ".cfg" || extension == ".conf")
    return &kAssignmentKey;
  if (extension == ".env") return &kDotenvKey;
  if (extension == ".xml") return &kXmlTag;
  if (extension == ".properties") return &kPropertiesKey;
  return nullptr;
}

bool is_separator(char c) { return c == '_' || c == '-'; }

// A byte beside a matcher hit that keeps it a whole word: an ASCII byte that
// is no word byte.
bool is_boundary_byte(unsigned char c) { return c < 0x80 && !is_ascii_word_byte(c); }

bool is_keyword(SV key) {
  if (key.empty()) return false;
  for (unsigned char c : key)
    if (c >= 0x80) return false;
  return is_ascii_word_byte(static_cast<unsigned char>(key.front())) &&
         is_ascii_word_byte(static_cast<unsigned char>(key.back()));
}

bool is_searched(SV key) { return key.size() >= kMinSearchedKey && !config_key_stop_words().contains(key); }

// "(?i)\b" + the key with its punctuation escaped + "\b".
std::optional<Regex> key_expression(SV key) {
  std::string pattern = "(?i)\\b";
  for (char c : key) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x80 && !is_ascii_word_byte(u)) pattern += '\\';
    pattern += c;
  }
  pattern += "\\b";
  auto compiled = Regex::compile(pattern);
  if (!compiled) return std::nullopt;
  return std::move(compiled.value());
}

// Up to kHitSetCap distinct code file paths.
struct HitSet {
  std::vector<SV> paths;
  bool full() const { return paths.size() >= kHitSetCap; }
  bool usable() const { return paths.size() <= kMaxFilesPerKey; }
  void add(SV path) {
    if (full()) return;
    for (SV p : paths)
      if (same_text(p, path)) return;  // fragments of one file share their path
    paths.push_back(path);
  }
};

// Every matcher hit that is a whole ASCII word of `text`: an ASCII non-word
// byte (or the text's edge) on both sides. The end is tested before the
// occurrences ending there are visited, so the scan costs one step per byte
// plus the hits at word ends, however long the keys are.
template <class F>
void for_each_word_hit(const MultiLiteralMatcher& matcher, SV text, F&& f) {
  auto boundary_at = [&](size_t i) { return is_boundary_byte(static_cast<unsigned char>(text[i])); };
  matcher.for_each_match_ending(
      text, [&](size_t end) { return end == text.size() || boundary_at(end); },
      [&](size_t pattern, size_t start, size_t) {
        if (start == 0 || boundary_at(start - 1)) f(pattern);
      });
}

// `text`, or in `buffer` a copy of it with the only characters that
// case-fold onto ASCII letters, U+017F (long s) and U+212A (Kelvin sign),
// replaced by "s" and "k".
SV fold_onto_ascii_letters(SV text, std::string& buffer) {
  constexpr SV kLongS = "\xC5\xBF", kKelvin = "\xE2\x84\xAA";
  if (text.find(kLongS) == SV::npos && text.find(kKelvin) == SV::npos) return text;
  buffer.clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text.substr(i).starts_with(kLongS)) {
      buffer += 's';
      i += kLongS.size() - 1;
    } else if (text.substr(i).starts_with(kKelvin)) {
      buffer += 'k';
      i += kKelvin.size() - 1;
    } else {
      buffer += text[i];
    }
  }
  return buffer;
}

// The number of distinct paths among the configuration fragments listed,
// counted up to one past the file limit (all that the filters need to know).
size_t distinct_paths(std::span<const uint32_t> indices, const std::vector<const Fragment*>& configs) {
  std::vector<SV> paths;
  for (uint32_t i : indices) {
    const SV p = configs[i]->path();
    if (std::none_of(paths.begin(), paths.end(), [&](SV q) { return same_text(q, p); })) paths.push_back(p);
    if (paths.size() > kMaxFilesPerKey) break;
  }
  return paths.size();
}

}  // namespace

const std::unordered_set<std::string_view>& config_key_file_extensions() {
  static const Immortal<std::unordered_set<std::string_view>> s([] {
    std::unordered_set<std::string_view> set(config_file_extensions().begin(), config_file_extensions().end());
    set.insert(".env");
    return set;
  }());
  return *s;
}

const std::unordered_set<std::string_view>& config_key_stop_words() {
  static const Immortal<std::unordered_set<std::string_view>> s(std::unordered_set<std::string_view>{
      "action",   "actions", "assert",  "author",  "before",  "branch",  "change",  "client",      "config",
      "create",   "default", "delete",  "deploy",  "description", "enable", "engine", "engines",   "export",
      "exports",  "format",  "health",  "ignore",  "import",  "inputs",  "keywords", "module",    "modules",
      "number",   "object",  "openapi", "option",  "options", "output",  "outputs", "params",    "plugin",
      "plugins",  "private", "public",  "remove",  "render",  "report",  "require", "result",    "return",
      "script",   "scripts", "server",  "source",  "status",  "string",  "target",  "update",    "verbose",
      "version",
  });
  return *s;
}

bool is_config_file(std::string_view path) { return config_key_file_extensions().contains(lowercase_extension(path)); }

bool is_code_file(std::string_view path) { return is_code_extension(lowercase_extension(path)); }

ConfigKeyMap extract_config_keys(std::string_view extension, std::string_view text) {
  ConfigKeyMap keys;
  const LazyRegex* pattern = key_pattern_for(extension);
  if (!pattern) return keys;
  auto insert = [&](std::string variant, bool whole) {
    auto [it, inserted] = keys.try_emplace(std::move(variant), whole);
    if (whole) it->second = true;
  };
  (*pattern)->for_each(text, [&](const RegexMatch& m) {
    std::string key = to_lower(m.group(text, 1));
    if (key.size() < 2) return true;
    if (std::any_of(key.begin(), key.end(), is_separator)) {
      SV rest = key;
      while (true) {
        const size_t sep = rest.find_first_of("_-");
        const SV piece = rest.substr(0, sep);
        if (piece.size() >= 3) insert(std::string(piece), false);
        if (sep == SV::npos) break;
        rest.remove_prefix(sep + 1);
      }
      std::string joined;
      for (char c : key)
        if (!is_separator(c)) joined += c;
      if (joined.size() >= 4) insert(std::move(joined), false);
    }
    insert(std::move(key), true);
    return true;
  });
  return keys;
}

std::string ConfigToCodeEdgeBuilder::name() const { return builder_name_from_type("ConfigToCodeEdgeBuilder"); }

std::vector<std::string> ConfigToCodeEdgeBuilder::related_files(std::span<const std::string> changed,
                                                                std::span<const std::string> candidates, RepoRoot,
                                                                const FileTextIndex* texts) const {
  RelatedFilesStop stop;
  // The keys of the changed files live in an arena, their texts kept there:
  // a search stopped on a huge change frees a few large blocks, not a node
  // and a text per key.
  Arena arena;
  auto& keys = arena_table<std::pmr::unordered_set<SV>>(arena);
  for (const std::string& path : changed) {
    if (stop.should_stop()) return {};
    if (!is_config_file(path)) continue;
    const std::optional<std::string> text = related_file_text(path, texts);
    if (!text) continue;
    for (auto& [key, whole] : extract_config_keys(lowercase_extension(path), *text))
      if (!keys.count(key)) keys.insert(keep_text(arena, key));
  }
  if (keys.empty()) return {};
  // Sorted, so that the expressions are tried in a fixed order.
  std::vector<std::string> searched;
  for (const SV key : keys) {
    if (stop.should_stop()) return {};
    if (is_searched(key)) searched.emplace_back(key);
  }
  if (!sort_unless_stopped(searched, std::less<>(), [&](size_t items) { return stop.should_stop(items); })) return {};
  if (searched.empty()) return {};
  // One expression per key, compiled when first needed: a file of many
  // thousands of keys costs no compiled expression for a key that no
  // candidate holds.
  std::vector<std::optional<Regex>> expressions(searched.size());
  std::vector<char> compiled(searched.size(), 0);
  auto matches = [&](size_t e, const std::string& text) {
    if (!compiled[e]) {
      compiled[e] = 1;
      expressions[e] = key_expression(searched[e]);
    }
    return expressions[e] && expressions[e]->is_match(text);
  };
  std::vector<std::string> ascii_keys;   // the keys of ASCII bytes ...
  std::vector<size_t> ascii_expression;  // ... and their expressions
  std::vector<size_t> other_expression;  // the expressions of the other keys
  for (size_t e = 0; e < searched.size(); ++e) {
    if (stop.should_stop()) return {};
    const std::string& key = searched[e];
    const bool ascii =
        std::all_of(key.begin(), key.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    (ascii ? ascii_expression : other_expression).push_back(e);
    if (ascii) ascii_keys.push_back(key);
  }
  // An ASCII key's expression can only match where the key occurs as a
  // literal, ASCII case folded, once the two characters that fold onto ASCII
  // letters are read as those letters: so the matcher picks the expressions
  // worth running, instead of every expression running over every text.
  const std::optional<MultiLiteralMatcher> matcher =
      ascii_keys.empty() ? std::nullopt
                         : MultiLiteralMatcher::build(ascii_keys, {.ascii_case_insensitive = true});
  std::vector<char> seen(expressions.size(), 0);

  const RunPtr run = current_run();
  std::vector<std::string> out;
  std::vector<size_t> found;
  std::string folded;
  for (size_t c = 0; c < candidates.size(); ++c) {
    // Each candidate may cost a read and many matches, so the run is asked
    // more often than the stop would.
    if (step_due(c, kPollPeriod) && run && run_stop_requested(*run)) return {};
    const std::string& candidate = candidates[c];
    if (std::any_of(changed.begin(), changed.end(),
                    [&](const std::string& path) { return stop.should_stop() || paths_equal(path, candidate); })) {
      if (stop.stopped()) return {};
      continue;
    }
    if (!is_code_file(candidate)) continue;
    const std::optional<std::string> text = related_file_text(candidate, texts);
    if (!text) continue;
    if (matcher)
      matcher->for_each_match(fold_onto_ascii_letters(*text, folded), [&](size_t k, size_t, size_t) {
        if (!seen[ascii_expression[k]]) {
          seen[ascii_expression[k]] = 1;
          found.push_back(ascii_expression[k]);
        }
      });
    // Any one match relates the file, so the order of the tries is free.
    bool related = false;
    bool stopped = false;
    size_t tries = 0;
    for (const std::vector<size_t>* list : {&other_expression, &found}) {
      for (size_t i = 0; i < list->size() && !related && !stopped; ++i) {
        if (step_due(++tries, kPollPeriod) && run && run_stop_requested(*run)) stopped = true;
        else related = matches((*list)[i], *text);
      }
    }
    if (related) out.push_back(candidate);
    for (size_t e : found) seen[e] = 0;
    found.clear();
    if (stopped) return {};
  }
  return out;
}

EdgeMap ConfigToCodeEdgeBuilder::build(std::span<const Fragment> fragments, RepoRoot) const {
  EdgeMap edges;
  const EdgeTypeWeight& w = edge_type_weight("config_code");

  std::vector<const Fragment*> configs, code;
  for (const Fragment& f : fragments) {
    if (is_config_file(f.path())) configs.push_back(&f);
    if (is_code_file(f.path())) code.push_back(&f);
  }
  if (configs.empty() || code.empty()) return edges;

  // Keys of every configuration fragment: keywords into the table, the
  // others with one expression per distinct key. The whole keys and the
  // keywords live in an arena, their texts kept there: a build stopped on a
  // huge change frees a few large blocks, not a node, a key and a list per
  // key. (The expressions own compiled patterns and are freed as usual.)
  Arena arena;
  auto& whole_keys = arena_table<std::pmr::unordered_set<SV>>(arena);
  auto& keywords = arena_table<std::pmr::unordered_map<SV, std::pmr::vector<uint32_t>>>(arena);
  struct Expression {
    Regex regex;
    std::vector<uint32_t> configs;  // configuration indices holding the key, each once
    HitSet hits;
  };
  std::unordered_map<std::string, Expression> expression_by_key;
  for (uint32_t i = 0; i < configs.size(); ++i) {
    const Fragment& f = *configs[i];
    for (auto& [key, whole] : extract_config_keys(lowercase_extension(f.path()), *f.content)) {
      if (!is_searched(key)) continue;
      if (whole && !whole_keys.count(key)) whole_keys.insert(keep_text(arena, key));
      if (is_keyword(key)) {
        auto known = keywords.find(key);
        if (known == keywords.end()) known = keywords.try_emplace(keep_text(arena, key)).first;
        std::pmr::vector<uint32_t>& list = known->second;
        if (list.empty() || list.back() != i) list.push_back(i);
        continue;
      }
      auto it = expression_by_key.find(key);
      if (it == expression_by_key.end()) {
        std::optional<Regex> re = key_expression(key);
        if (!re) continue;
        it = expression_by_key.emplace(key, Expression{std::move(*re), {}, {}}).first;
      }
      if (it->second.configs.empty() || it->second.configs.back() != i) it->second.configs.push_back(i);
    }
  }

  // Keys too common among the configuration files are never searched; a
  // key that is never whole must also stay within a quarter of them.
  // (Counted in a table: a search of the list so far made a change of many
  // configuration files cost their number squared.)
  auto& config_paths = arena_table<std::pmr::unordered_set<SV>>(arena);
  for (const Fragment* f : configs) config_paths.insert(f->path());
  const size_t total = config_paths.size();
  for (auto it = keywords.begin(); it != keywords.end();) {
    const size_t files = distinct_paths(it->second, configs);
    const bool keep = files <= kMaxFilesPerKey && (whole_keys.contains(it->first) || total < 4 || files * 4 <= total);
    it = keep ? std::next(it) : keywords.erase(it);
  }
  for (auto it = expression_by_key.begin(); it != expression_by_key.end();)
    it = distinct_paths(it->second.configs, configs) <= kMaxFilesPerKey ? std::next(it) : expression_by_key.erase(it);
  if (keywords.empty() && expression_by_key.empty()) return edges;

  // The matcher's patterns and the expressions in key order, so that the
  // work does not depend on hash order.
  std::vector<std::string> patterns;
  for (auto& [key, list] : keywords) patterns.emplace_back(key);
  std::sort(patterns.begin(), patterns.end());
  std::vector<const std::pmr::vector<uint32_t>*> keyword_configs;
  for (const std::string& key : patterns) keyword_configs.push_back(&keywords.at(key));
  std::optional<MultiLiteralMatcher> matcher;
  if (!patterns.empty()) matcher = MultiLiteralMatcher::build(patterns, {.ascii_case_insensitive = true});
  std::vector<std::pair<SV, Expression*>> keyed_expressions;
  for (auto& [key, e] : expression_by_key) keyed_expressions.emplace_back(key, &e);
  std::sort(keyed_expressions.begin(), keyed_expressions.end());
  std::vector<Expression*> expressions;
  for (auto& [key, e] : keyed_expressions) expressions.push_back(e);

  // Counting pass: which keys are too common in code.
  std::vector<HitSet> keyword_hits(patterns.size());
  bool counted = true;
  for (size_t j = 0; j < code.size(); ++j) {
    if (run_should_stop_at(j, kPollPeriod, 0)) {
      counted = false;
      break;
    }
    const Fragment& f = *code[j];
    const SV text = *f.content;
    if (matcher) for_each_word_hit(*matcher, text, [&](size_t k) { keyword_hits[k].add(f.path()); });
    for (Expression* e : expressions)
      if (!e->hits.full() && e->regex.is_match(text)) e->hits.add(f.path());
  }
  if (!counted) return edges;

  // Emission pass.
  uint64_t reported = 0;
  std::vector<char> linked(configs.size(), 0);
  std::vector<uint32_t> linked_list;
  std::vector<size_t> applied(patterns.size(), 0);  // keyword -> last code fragment (j + 1) it linked
  for (size_t j = 0; j < code.size(); ++j) {
    if (step_due(j, kPollPeriod)) {
      const uint64_t d = edges.size() > reported ? edges.size() - reported : 0;
      add_thread_reported_contributions(d);
      const bool stop_here = run_should_stop_at(j, kPollPeriod, d);
      reported = edges.size();
      if (stop_here) return edges;
    }
    const Fragment& f = *code[j];
    const SV text = *f.content;
    auto link = [&](uint32_t i) {
      if (!linked[i]) {
        linked[i] = 1;
        linked_list.push_back(i);
      }
    };
    if (matcher)
      for_each_word_hit(*matcher, text, [&](size_t k) {
        if (applied[k] == j + 1 || !keyword_hits[k].usable()) return;
        applied[k] = j + 1;  // a keyword found again in this fragment links nothing new
        for (uint32_t i : *keyword_configs[k]) link(i);
      });
    for (Expression* e : expressions) {
      if (!e->hits.usable()) continue;
      if (std::all_of(e->configs.begin(), e->configs.end(), [&](uint32_t i) { return linked[i] != 0; })) continue;
      if (e->regex.is_match(text))
        for (uint32_t i : e->configs) link(i);
    }
    for (uint32_t i : linked_list) {
      add_edge_with_reverse(edges, configs[i]->id, f.id, w.weight, w.reverse_factor);
      linked[i] = 0;
    }
    linked_list.clear();
  }
  return edges;
}

std::unique_ptr<EdgeBuilder> make_config_to_code_edge_builder() { return std::make_unique<ConfigToCodeEdgeBuilder>(); }

}  // namespace quorvel
