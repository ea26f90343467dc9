// Shell edges and related files.
#include "edges/semantic/shell.h"

#include <memory_resource>
#include <unordered_map>

#include "edges/helpers_references.h"
#include "edges/helpers_semantic.h"
#include "edges/semantic/shell_internal.h"
#include "edges/weights.h"
#include "languages/languages.h"
#include "types/arena_texts.h"
#include "util/immortal.h"
#include "util/paths.h"
#include "util/text.h"

namespace quorvel {

namespace {

const LazyRegex kShellSource(R"re((?m)^\s*(?:source|\.)[^\S\n]+["']?([^"'\s;]+))re");
// The interpreter and its script share a line: with any white space between
// them, "#!/bin/sh" followed by a line "node server.js" would take node as the
// script of sh and lose server.js.
const LazyRegex kShellScriptCall(R"re((?:bash|sh|python|python3|node|ruby|perl)[^\S\n]+(\S+))re");
const LazyRegex kShellDotSlash(R"re(\./(\S+))re");

constexpr std::string_view kSkipWords = "! if do env then else elif time exec sudo while until nohup command builtin";
constexpr std::string_view kSegmentDelimiters = "&();`{|}";

bool is_skip_word(std::string_view word) {
  static const Immortal<std::unordered_set<std::string_view>> words(word_set(kSkipWords));
  return words->count(word) > 0;
}

bool is_command_word(std::string_view word) {
  size_t pos = 0;
  while (pos < word.size()) {
    const char32_t c = next_code_point(word, pos);
    if (!is_alphanumeric_cp(c) && c != '-' && c != '.' && c != ':' && c != '_') return false;
  }
  return true;
}

bool has_shell_extension(std::string_view path) { return shell_extensions().count(lowercase_extension(path)) > 0; }

// A path whose text may make it a shell file: a shell extension, or none at
// all (a script named by its "#!" line or a name such as .bashrc).
bool may_be_shell(std::string_view path) { return has_shell_extension(path) || lowercase_extension(path).empty(); }

std::string_view base_name(std::string_view reference) { return after_last(reference, "/"); }

// The links of one kind: `link_reference` of every reference a pattern finds.
template <class References>
void link_references(const References& references, const Fragment& f, const ReferenceIndex& files,
                     const EdgeTypeWeight& weight, EdgeMap& edges) {
  for (std::string_view r : references) link_reference(f.id, r, files, edges, weight.weight, weight.reverse_factor);
}

using FragmentList = std::pmr::vector<const Fragment*>;
// (label, path) -> the labelled Function fragments.
using FunctionIndex = std::pmr::unordered_map<std::string_view, FragmentList>;
std::string function_key(std::string_view label, std::string_view file) {
  std::string key(label);
  key += '\0';
  key += file;
  return key;
}
// Base name of a path -> the labelled Function fragments of the files of that
// name; one such map per label.
using FunctionsByBase = std::pmr::unordered_map<std::string_view, FragmentList>;

}  // namespace

bool is_bash_script(std::string_view path, std::string_view content) {
  const std::string path_text = utf8_lossy(path);
  if (std::optional<std::string_view> detected = detect_language(path_text, content)) return *detected == "bash";
  return language_for_path(path_text) == "bash";
}

std::unordered_set<std::string> shell_command_words(std::string_view text) {
  std::unordered_set<std::string> out;
  for (std::string_view line : split_every(text, '\n')) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (trim_leading_whitespace(line).starts_with('#')) continue;
    while (true) {
      const size_t cut = line.find_first_of(kSegmentDelimiters);
      for (std::string_view word : split_whitespace(line.substr(0, cut))) {
        if (word.find('=') != std::string_view::npos || is_skip_word(word)) continue;
        if (is_command_word(word)) out.emplace(word);
        break;
      }
      if (cut == std::string_view::npos) break;
      line.remove_prefix(cut + 1);
    }
  }
  return out;
}

EdgeMap ShellEdgeBuilder::build(std::span<const Fragment> fragments, RepoRoot root) const {
  // The tables by file and function live in one arena: a build stopped with
  // them full frees a few large blocks, not several per file.
  Arena arena;
  using ViewSet = std::pmr::unordered_set<std::string_view>;
  auto& bash_paths = arena_table<ViewSet>(arena);
  for (const Fragment& f : fragments)
    if (f.start_line() == 1 && !has_shell_extension(f.path()) && is_bash_script(f.path(), *f.content))
      bash_paths.insert(f.path());
  const auto is_shell = [&](std::string_view path) { return has_shell_extension(path) || bash_paths.count(path); };
  std::vector<const Fragment*> shell;
  for (const Fragment& f : fragments)
    if (is_shell(f.path())) shell.push_back(&f);
  EdgeMap edges;
  if (shell.empty()) return edges;
  const EdgeTypeWeight source = edge_type_weight("shell_source");
  const EdgeTypeWeight script = edge_type_weight("shell_script");
  const EdgeTypeWeight call = edge_type_weight("shell_call");
  const ReferenceIndex files = build_file_name_index(fragments, root);

  // The references of each shell fragment's source lines, and per file path
  // the base names of the files its fragments source.
  // (A fragment's references are kept as a list in the order of the set
  // they were found in.)
  auto& sources = arena_table<std::pmr::vector<std::pmr::vector<std::string_view>>>(arena);
  sources.resize(shell.size());
  auto& sourced = arena_table<std::pmr::unordered_map<std::string_view, ViewSet>>(arena);
  // Function fragments by (label, own path), and by label and then base name
  // of the path; a (label, base name) found in more files than the cap calls
  // none.
  auto& by_path = arena_table<FunctionIndex>(arena);
  auto& by_label = arena_table<std::pmr::unordered_map<std::string_view, FunctionsByBase>>(arena);
  for (size_t i = 0; i < shell.size(); ++i) {
    const Fragment* f = shell[i];
    for (const std::string& r : capture_group1_set(kShellSource, *f->content))
      sources[i].push_back(keep_text(arena, r));
    for (std::string_view r : sources[i]) sourced[f->path()].insert(base_name(r));
    if (f->kind != FragmentKind::Function || !f->label) continue;
    const std::string key = function_key(*f->label, f->path());
    auto at = by_path.find(key);
    if (at == by_path.end()) at = by_path.try_emplace(keep_text(arena, key)).first;
    at->second.push_back(f);
    by_label[*f->label][base_name(f->path())].push_back(f);
  }
  const auto id_of = [](const Fragment* f) -> const FragmentId& { return f->id; };
  std::erase_if(by_path, [&](const auto& entry) { return too_many_fragments(entry.second, id_of); });
  for (auto& [label, bases] : by_label) {
    std::erase_if(bases, [&](const auto& entry) {
      std::unordered_set<std::string_view> paths;
      for (const Fragment* f : entry.second) paths.insert(f->path());
      return paths.size() > kMaxNameFiles || too_many_fragments(entry.second, id_of);
    });
  }

  FragmentPoller poller;
  for (size_t i = 0; i < shell.size(); ++i) {
    if (poller.should_stop_at(i, edges)) return edges;
    const Fragment& c = *shell[i];
    link_references(sources[i], c, files, source, edges);
    link_references(capture_group1_set(kShellScriptCall, *c.content), c, files, script, edges);
    link_references(capture_group1_set(kShellDotSlash, *c.content), c, files, script, edges);
    // Functions of the caller's own file, and of the files it sources (a
    // sourced file that is the caller's own was linked as such).
    const auto link_calls = [&](const FragmentList* targets, bool own_file) {
      if (!targets) return;
      for (const Fragment* t : *targets)
        if (!(t->id == c.id) && (own_file || t->path() != c.path()))
          add_edge_with_reverse(edges, c.id, t->id, call.weight, call.reverse_factor);
    };
    const ViewSet* bases_sourced = find_in(sourced, c.path());
    for (const std::string& word : shell_command_words(*c.content)) {
      link_calls(find_in(by_path, function_key(word, c.path())), true);
      const FunctionsByBase* defined = bases_sourced ? find_in(by_label, word) : nullptr;
      if (!defined) continue;
      // The files of the label's base names that the caller's file sources:
      // walked from the smaller side, so that a file sourcing many files costs
      // nothing for the words that name no function.
      if (defined->size() <= bases_sourced->size()) {
        for (const auto& [base, targets] : *defined)
          if (bases_sourced->count(base)) link_calls(&targets, false);
      } else {
        for (std::string_view base : *bases_sourced) link_calls(find_in(*defined, base), false);
      }
    }
  }
  return edges;
}

std::vector<std::string> ShellEdgeBuilder::related_files(std::span<const std::string> changed,
                                                         std::span<const std::string> candidates, RepoRoot root,
                                                         const FileTextIndex* texts) const {
  return related_by_references(changed, candidates, root, texts, may_be_shell,
                               [](std::string_view path, std::string_view text, CaptureSet& out) {
                                 if (!has_shell_extension(path) && !is_bash_script(path, text)) return;
                                 for (const LazyRegex* p :
                                      {&kShellSource, &kShellScriptCall, &kShellDotSlash})
                                   insert_capture_group1(*p, text, out);
                               });
}

std::unique_ptr<EdgeBuilder> make_shell_edge_builder() { return std::make_unique<ShellEdgeBuilder>(); }

}  // namespace quorvel
