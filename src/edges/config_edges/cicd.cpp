/*
 * Reads the commands and includes of pipeline files with line patterns, not a YAML or Groovy
 * parser, and turns the names found into weighted edges or a list of related files. The path
 * steers the work: is_ci_file admits a file and extract_ci_references picks the patterns, so both
 * are given the same root-relative form. Captured command text goes through
 * add_command_references, whose set drops repeated names. build resolves the names against an
 * index of the fragments' files and, for pipelines using a JavaScript package manager, also looks
 * for the nearest manifest. When stopped, build returns the edges made so far, while related_files
 * returns nothing.
 */
#include "edges/config_edges/cicd.h"

#include <memory_resource>
#include <optional>
#include <unordered_map>

#include "edges/config_edges/cicd_internal.h"
#include "edges/config_edges/common.h"
#include "edges/helpers_semantic.h"
#include "types/arena_texts.h"
#include "util/immortal.h"
#include "util/paths.h"
#include "util/regex.h"
#include "util/text.h"

namespace quorvel {

namespace {

using SV = std::string_view;

// White space here may cross a line break, so for a "run: |" block this pattern can reach the
// first command line but no further; kRunBlock reads the rest.
const LazyRegex kRunLine(R"re((?m)^\s{0,20}-?\s{0,5}run:\s{0,5}[|>]?\s{0,5}([^\n]{1,500}))re");
// Lines belong to the block by their leading white space alone; it is not compared with the
// indentation of "run:" itself.
const LazyRegex kRunBlock(R"re((?m)run:\s*[|>]-?\s*\n((?:\s{2,}[^\n]*\n?)+))re");
// The key must end its line, and the section lasts as long as list items follow it.
const LazyRegex kScriptSection(
    R"re((?m)^\s{0,20}(?:script|before_script|after_script):\s?\n((?:\s+-[^\n]*\n)+))re");
// The value ends at a quote, a "#" or the line's end, so a trailing comment is not taken into the
// file name.
const LazyRegex kInclude(R"re((?m)^\s{0,20}-?\s{0,5}(?:local|project|remote|template):\s{0,5}['"]?([^'"#\n]{1,300}))re");
const LazyRegex kShDoubleQuoted(R"re((?m)sh\s*\(?"([^"\r\n]*)")re");
const LazyRegex kShSingleQuoted(R"re((?m)sh\s*\(?'([^'\r\n]*)')re");
// Takes the text up to the first closing brace, across lines; a nested block therefore ends the
// capture early.
const LazyRegex kScriptBlock(R"re((?ms)script\s*\{([^}]+)\})re");
// A tool word that is not a file name's extension, so that the "sh" of
// "./deploy.sh prod" is no tool and "prod" no argument; a tool run by its
// path ("/usr/bin/python3 manage.py", "ts-node x.ts") still is one.
const LazyRegex kToolCommand(
    R"re((?<![\w.])(?:python3|python|dotnet|gradle|pytest|cargo|pnpm|yarn|bash|make|mypy|node|ruff|npm|mvn|go|sh)\s+([^\s;&|]+))re");
// A script under one of the usual directories (its name), or a path run
// relative to the current directory (the whole path, so that
// "./scripts/deploy.sh" names the script rather than its directory).
const LazyRegex kScriptPath(
    R"re(\./([a-zA-Z0-9_.-]+(?:/[a-zA-Z0-9_.-]+)*)|(?:scripts/|bin/|tools/|src/|tests/)([a-zA-Z0-9_.-]+(?:\.(?:sh|py|js|ts|rb))?))re");

constexpr double kReferenceWeight = 0.6;
// One unit in the last place above 0.44.
constexpr double kManifestWeight = 0.44000000000000006;
constexpr double kReverseFactor = 0.35;

// Subcommands that may follow a tool word and would otherwise be taken for file names. The set
// holds views, so the text they are cut from has to outlive it, as a string literal does.
const std::unordered_set<SV>& package_command_words() {
  static const Immortal<std::unordered_set<SV>> words([] {
    std::unordered_set<SV> set;
    // The list ends with a space, which leaves an empty last piece; the test below keeps it out of
    // the set.
    for (SV w : split_every(
             "run test start build install ci init publish pack link unlink exec add remove upgrade info list "
             "outdated audit fix cache config help version create set get why dedupe prune dlx store ",
             ' '))
      if (!w.empty()) set.insert(w);
    return set;
  }());
  return *words;
}

bool is_quote(char c) { return c == '\'' || c == '"'; }

template <class F>
void for_each_group1(const LazyRegex& pattern, SV text, F&& f) {
  pattern->for_each(text, [&](const RegexMatch& m) {
    f(m.group(text, 1));
    return true;
  });
}

// Makes two passes over the same text. "bash ./scripts/deploy.sh" gives "scripts/deploy.sh" in
// both, and the set keeps one. "pytest -q tests/test_a.py" gives nothing in the first, as the word
// after the tool is an option, but "test_a.py" in the second.
void add_command_references(std::unordered_set<std::string>& out, SV text) {
  for_each_group1(kToolCommand, text, [&](SV argument) {
    argument = trim_whitespace(argument);
    while (!argument.empty() && is_quote(argument.front())) argument.remove_prefix(1);
    while (!argument.empty() && is_quote(argument.back())) argument.remove_suffix(1);
    argument = strip_dot_slash_prefixes(argument);
    // Tested after quotes and "./" are gone, and for the argument of whichever tool matched: "make
    // install" adds nothing, just like "npm install", while "make all" adds "all".
    if (argument.empty() || argument.front() == '-' || package_command_words().contains(to_lower(argument))) return;
    out.emplace(argument);
  });
  kScriptPath->for_each(text, [&](const RegexMatch& m) {
    // Group 1 takes part only in the "./" alternative. "./scripts/deploy.sh" yields
    // "scripts/deploy.sh", whereas "scripts/deploy.sh" without the dot yields "deploy.sh".
    out.emplace(m.group(text, m.has(1) ? 1 : 2));
    return true;
  });
}

// A plain substring search in lower-cased text, with no word boundaries. Only build asks for npx,
// so a pipeline that uses npx alone can get a manifest edge but does not add "package.json" to the
// related-files references.
bool mentions_package_manager(SV text, bool with_npx) {
  const std::string lower = to_lower(text);
  for (SV word : {SV("npm"), SV("yarn"), SV("pnpm")})
    if (lower.find(word) != std::string::npos) return true;
  return with_npx && lower.find("npx") != std::string::npos;
}

}  // namespace

static bool is_github_workflow(std::string_view path) {
  const std::string lower = to_lower(utf8_lossy(path));
  // Both names may stand anywhere in the path, which is why callers pass it relative to the root:
  // a checkout below a directory with such a name would otherwise match.
  return lower.find(".github") != std::string::npos && lower.find("workflows") != std::string::npos &&
         (lower.ends_with(".yml") || lower.ends_with(".yaml"));
}

bool is_gitlab_ci_file(std::string_view path) {
  const std::string name = lower_file_name(path);
  // The prefix test covers names without the leading dot, such as "gitlab-ci-deploy.yml".
  return name == ".gitlab-ci.yml" || name == ".gitlab-ci.yaml" || name.starts_with("gitlab-ci");
}

bool is_jenkinsfile(std::string_view path) {
  const std::string name = lower_file_name(path);
  return name == "jenkinsfile" || name.ends_with(".jenkinsfile") || name.ends_with(".jenkins");
}

static bool is_noxfile(std::string_view path) { return lower_file_name(path) == "noxfile.py"; }

bool is_ci_file(std::string_view path) {
  if (is_github_workflow(path) || is_gitlab_ci_file(path) || is_jenkinsfile(path)) return true;
  const std::string name = lower_file_name(path);
  // The name alone is too common to mean a pipeline, so the path must also contain ".circleci".
  if ((name == "config.yml" || name == "config.yaml") &&
      to_lower(utf8_lossy(path)).find(".circleci") != std::string::npos)
    return true;
  return name == ".travis.yml" || name == ".travis.yaml" || name.starts_with("azure-pipeline") ||
         name == "tox.ini" || is_noxfile(path);
}

std::unordered_set<std::string> extract_command_references(std::string_view text) {
  std::unordered_set<std::string> out;
  add_command_references(out, text);
  return out;
}

std::unordered_set<std::string> extract_ci_references(std::string_view path, std::string_view text) {
  std::unordered_set<std::string> out;
  auto commands = [&](SV command) { add_command_references(out, command); };
  // The tests run in the order of is_ci_file. Systems without a pattern of their own, such as
  // Travis or tox, reach the last branch, where the whole text is read as commands.
  if (is_github_workflow(path)) {
    for_each_group1(kRunLine, text, commands);
    // For "run: |" followed by the indented lines "./a.sh" and "./b.sh", the line pattern finds
    // "a.sh" and this one finds both.
    for_each_group1(kRunBlock, text, commands);
  } else if (is_gitlab_ci_file(path)) {
    for_each_group1(kScriptSection, text, commands);
    // An include value already is a reference, so it skips the command patterns and is only
    // trimmed.
    for_each_group1(kInclude, text, [&](SV value) { out.emplace(trim_whitespace(value)); });
  } else if (is_jenkinsfile(path)) {
    for (const LazyRegex* pattern : {&kShDoubleQuoted, &kShSingleQuoted, &kScriptBlock})
      for_each_group1(*pattern, text, commands);
  } else {
    commands(text);
  }
  return out;
}

std::string CICDEdgeBuilder::name() const { return builder_name_from_type("CICDEdgeBuilder"); }

EdgeMap CICDEdgeBuilder::build(std::span<const Fragment> fragments, RepoRoot root) const {
  EdgeMap edges;
  // CI files are recognised by their path below the root: the root's own
  // directories say nothing about a file.
  const std::vector<const Fragment*> ci =
      fragments_where(fragments, [&](std::string_view path) { return is_ci_file(root_key_form(path, root)); });
  if (ci.empty()) return edges;
  const ReferenceIndex index = build_file_name_index(fragments, root);

  // Built on first need: the package manifests by key form, and the
  // representative fragment of every file.
  // The manifests' table lives in an arena, its keys kept there and its
  // values the fragments' ids: a build stopped on a huge change frees a few
  // large blocks, not a node, a text and an id per manifest.
  Arena arena;
  using Manifests = std::pmr::unordered_map<SV, const FragmentId*>;
  // Doubles as the flag that the lookup tables exist: representatives is filled in the same
  // branch, so it may be dereferenced wherever manifests is not null.
  Manifests* manifests = nullptr;
  std::optional<RepresentativeMap> representatives;
  FragmentPoller poller;
  size_t position = 0;
  for (const Fragment* f : ci) {
    if (poller.should_stop_at(position++, edges)) return edges;
    for (const std::string& reference : extract_ci_references(root_key_form(f->path(), root), *f->content))
      link_reference(f->id, reference, index, edges, kReferenceWeight, kReverseFactor);
    if (!mentions_package_manager(*f->content, true)) continue;
    if (!manifests) {
      manifests = &arena_table<Manifests>(arena);
      for (const Fragment& g : fragments) {
        // The suffix also admits a name like "my-package.json", but its key never equals a
        // candidate looked up below, which ends in a whole "package.json" component.
        if (!g.path().ends_with("package.json")) continue;
        const std::string key = root_key_form(g.path(), root);
        if (auto it = manifests->find(key); it != manifests->end())
          it->second = &g.id;  // a later manifest of the same key replaces the earlier
        else
          manifests->emplace(keep_text(arena, key), &g.id);
      }
      representatives = representative_fragment_by_path(fragments, current_run());
    }
    // Climbs from the pipeline's directory to the root and stops at the first manifest. For
    // ".github/workflows/ci.yml" the candidates are ".github/workflows/package.json",
    // ".github/package.json" and "package.json".
    for (std::optional<std::string> dir = parent_key(root_key_form(f->path(), root)); dir; dir = parent_key(*dir)) {
      const std::string candidate = dir->empty() ? std::string("package.json") : *dir + "/package.json";
      auto found = manifests->find(candidate);
      if (found == manifests->end()) continue;
      // Manifests are keyed by root-relative path but representatives by stored path, hence the
      // step through the found id; that id itself is the target when its file has no
      // representative.
      auto rep = representatives->find(found->second->path_str());
      const FragmentId& target = rep == representatives->end() ? *found->second : rep->second;
      add_edge_with_reverse(edges, f->id, target, kManifestWeight, kReverseFactor);
      break;
    }
  }
  return edges;
}

std::vector<std::string> CICDEdgeBuilder::related_files(std::span<const std::string> changed,
                                                        std::span<const std::string> candidates, RepoRoot root,
                                                        const FileTextIndex* texts) const {
  RelatedFilesStop stop;
  std::unordered_set<std::string> references;
  for (const std::string& path : changed) {
    if (stop.should_stop()) return {};
    // The key form serves recognition and the choice of patterns; the text is still fetched by the
    // path as given.
    const std::string key = root_key_form(path, root);
    if (!is_ci_file(key)) continue;
    const auto text = related_file_text(path, texts);
    if (!text) continue;
    references.merge(extract_ci_references(key, *text));
    if (mentions_package_manager(*text, false)) references.insert("package.json");
  }
  return resolve_related_files(references, changed, candidates, root, stop);
}

std::unique_ptr<EdgeBuilder> make_cicd_edge_builder() { return std::make_unique<CICDEdgeBuilder>(); }

}  // namespace quorvel
