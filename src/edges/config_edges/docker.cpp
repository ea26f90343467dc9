/*
 * Links Docker files to the files they name or sit near, reading both formats with line patterns
 * instead of parsers. build first sorts the fragments into Dockerfiles and compose files, then
 * links the Dockerfiles to their copied sources and environment files, and last the compose files
 * to nearby Dockerfiles, named references and build contexts. The passes share one file name index
 * and one running poll position, and a stop returns the edges made so far. related_files reuses
 * the two text readers but not the links that come from directories or environment files, and
 * returns nothing when stopped.
 */
#include "edges/config_edges/docker.h"

#include <memory_resource>
#include <optional>
#include <unordered_map>
#include <vector>

#include "edges/config_edges/common.h"
#include "edges/config_edges/docker_internal.h"
#include "edges/helpers_fanout.h"
#include "edges/helpers_semantic.h"
#include "sanitize/config_values.h"
#include "types/arena_texts.h"
#include "util/paths.h"
#include "util/regex.h"
#include "util/text.h"

namespace quorvel {

namespace {

using SV = std::string_view;

// Options before the sources are skipped ahead of the capture: "COPY --chown=a:b src/ /app/"
// captures "src/ /app/". The white space class leaves out line breaks, so the match stays on the
// instruction's own line.
const LazyRegex kCopy(R"re((?mi)^(?:COPY|ADD)[^\S\n]+(?:--[^\s]+[^\S\n]+)*(.+))re");
// This pattern and kArg are only asked whether they match; the captured variable name is not read.
const LazyRegex kEnv(R"re((?mi)^ENV\s+(\w+))re");
const LazyRegex kArg(R"re((?mi)^ARG\s+(\w+))re");
// The short form "build: ./dir" only: "\h" keeps a nested build mapping from
// reading its next line as the value (its context is read below).
const LazyRegex kComposeBuild(R"re((?m)^\s+build:\h*['"]?([^'"#\n]+))re");
const LazyRegex kComposeContext(R"re((?m)^\s+context:\h*['"]?([^'"#\n]+))re");
// Captures the host side of a mapping, which has to start with "." or "/". "- ./src:/app/src"
// gives "./src", while a named volume such as "data:/var/lib" does not match.
const LazyRegex kComposeVolume(R"re((?m)^\s+-\s*['"]?([./][^:'"\n]+):)re");

constexpr double kReverseFactor = 0.4;
constexpr double kCopyWeight = 0.65;
constexpr double kEnvironmentWeight = 0.55;
constexpr double kComposeWeight = 0.5;
constexpr double kContextWeight = 0.35;

bool is_quote(char c) { return c == '\'' || c == '"'; }

// A build or volume value as a reference: trimmed, without leading "./".
void add_compose_value(std::unordered_set<std::string>& out, SV value) {
  // Trimming comes first, since the prefix is looked for at the very first byte. A bare "./" ends
  // up empty and is dropped.
  value = strip_dot_slash_prefixes(trim_whitespace(value));
  if (!value.empty()) out.emplace(value);
}

// A build context value: trimmed; none when empty or a variable.
std::optional<SV> context_value(SV value) {
  value = trim_whitespace(value);
  // A value starting with a variable names no directory that could be looked up from the text
  // alone.
  if (value.empty() || value.front() == '$') return std::nullopt;
  return value;
}

}  // namespace

bool is_dockerfile(std::string_view path) {
  const std::string name = lower_file_name(path);
  return name == "dockerfile" || name.starts_with("dockerfile.") || name.ends_with(".dockerfile");
}

bool is_compose_file(std::string_view path) {
  const std::string name = lower_file_name(path);
  return name == "compose.yml" || name == "compose.yaml" || name == "docker-compose.yml" ||
         name == "docker-compose.yaml";
}

// Treats the words after the options as sources, except the last. COPY ./a.txt "b.txt" /app/ gives
// "a.txt" and "b.txt"; an instruction with a single word gives nothing.
std::unordered_set<std::string> dockerfile_references(std::string_view text) {
  std::unordered_set<std::string> out;
  kCopy->for_each(text, [&](const RegexMatch& m) {
    const std::vector<SV> words = split_whitespace(m.group(text, 1));
    for (size_t i = 0; i + 1 < words.size(); ++i) {  // the last word is the destination
      SV source = words[i];
      if ((source.size() >= 2 && source.starts_with("--")) || source.starts_with("$")) continue;
      source = trim_whitespace(source);
      while (!source.empty() && is_quote(source.front())) source.remove_prefix(1);
      while (!source.empty() && is_quote(source.back())) source.remove_suffix(1);
      // The quotes must be gone by now, or the "./" of a quoted "./app" would not be at the front.
      source = strip_dot_slash_prefixes(source);
      if (!source.empty()) out.emplace(source);
    }
    return true;
  });
  return out;
}

// Context values are collected here as plain references; build reads them a second time to resolve
// them against the compose file's own directory, with a lower weight.
std::unordered_set<std::string> compose_references(std::string_view text) {
  std::unordered_set<std::string> out;
  kComposeBuild->for_each(text, [&](const RegexMatch& m) {
    add_compose_value(out, m.group(text, 1));
    return true;
  });
  // The long form: a build mapping names its directory in its context.
  kComposeContext->for_each(text, [&](const RegexMatch& m) {
    if (auto value = context_value(m.group(text, 1))) add_compose_value(out, *value);
    return true;
  });
  kComposeVolume->for_each(text, [&](const RegexMatch& m) {
    add_compose_value(out, m.group(text, 1));
    return true;
  });
  return out;
}

std::string DockerEdgeBuilder::name() const { return builder_name_from_type("DockerEdgeBuilder"); }

EdgeMap DockerEdgeBuilder::build(std::span<const Fragment> fragments, RepoRoot root) const {
  EdgeMap edges;
  std::vector<const Fragment*> dockerfiles, composes, environment;
  PathVerdict roles([](std::string_view path) {
    return std::pair<bool, bool>(is_dockerfile(path), is_compose_file(path));
  });
  for (const Fragment& f : fragments) {
    const auto [dockerfile, compose] = roles(f.path());
    if (dockerfile) dockerfiles.push_back(&f);
    if (compose) composes.push_back(&f);
  }
  if (dockerfiles.empty() && composes.empty()) return edges;
  const ReferenceIndex index = build_file_name_index(fragments, root);

  environment = fragments_where(fragments, [](std::string_view path) { return is_environment_file_path(path); });
  FragmentPoller poller;
  // Keeps counting through the compose loop, so the poller sees one rising sequence over both
  // loops.
  size_t position = 0;
  for (const Fragment* d : dockerfiles) {
    if (poller.should_stop_at(position++, edges)) return edges;
    for (const std::string& reference : dockerfile_references(*d->content))
      link_reference(d->id, reference, index, edges, kCopyWeight, kReverseFactor);
    // A Dockerfile that declares no variable gets no edges to environment files.
    if (!kEnv->is_match(*d->content) && !kArg->is_match(*d->content)) continue;
    // The id test keeps a fragment that is in both lists from being linked to itself.
    for (const Fragment* g : importable_members(environment))
      if (!(g->id == d->id)) add_edge_with_reverse(edges, d->id, g->id, kEnvironmentWeight, kReverseFactor);
  }

  // The Dockerfiles by their directory and by that directory's parent
  // (normalised texts), so that each compose fragment finds those beside it
  // or one level below with two lookups.
  // The table and its texts live in an arena: a build stopped on a huge
  // change frees a few large blocks, not a node, a text and a list per
  // directory.
  Arena arena;
  auto& docker_by_dir =
      arena_table<std::pmr::unordered_map<SV, std::pmr::vector<const Fragment*>>>(arena);
  // The list of a directory, its text kept in the arena when it is new.
  const auto list_of = [&](const std::string& dir) -> std::pmr::vector<const Fragment*>& {
    // The key argument may be a temporary string, and the table stores only views. A new key is
    // therefore copied into the arena before it is inserted, and a known one costs no copy.
    if (auto it = docker_by_dir.find(dir); it != docker_by_dir.end()) return it->second;
    return docker_by_dir[keep_text(arena, dir)];
  };
  // Files each Dockerfile under two directories: "svc/api/Dockerfile" goes under "svc/api" and
  // "svc". A compose file in either one finds it with a single lookup, but one above "svc" does
  // not.
  for (const Fragment* d : dockerfiles) {
    const std::optional<std::string> dir = parent_key(d->path());
    if (!dir) continue;
    list_of(normalized_path(*dir, LeadingDot::Kept)).push_back(d);
    if (const std::optional<std::string> up = parent_key(*dir)) list_of(normalized_path(*up, LeadingDot::Kept)).push_back(d);
  }
  for (const Fragment* c : composes) {
    if (poller.should_stop_at(position++, edges)) return edges;
    // The directory has to be normalised exactly as it was when the table was filled, or equal
    // directories would not meet.
    if (const std::optional<std::string> cdir = parent_key(c->path()))
      if (auto it = docker_by_dir.find(normalized_path(*cdir, LeadingDot::Kept)); it != docker_by_dir.end())
        for (const Fragment* d : importable_members(it->second))
          add_edge_with_reverse(edges, c->id, d->id, kComposeWeight, kReverseFactor);
    for (const std::string& reference : compose_references(*c->content))
      link_reference(c->id, reference, index, edges, kComposeWeight, kReverseFactor);

    // Taken relative to the root, unlike the lookup above, because the context targets below are
    // built from it. It is empty for a compose file at the root.
    const std::string compose_dir = parent_key(root_key_form(c->path(), root)).value_or(std::string());
    const SV text = *c->content;
    kComposeContext->for_each(text, [&](const RegexMatch& m) {
      const auto value = context_value(m.group(text, 1));
      // Returning true passes over this context only; later ones in the same text are still read.
      if (!value) return true;
      SV ctx = strip_dot_slash_prefixes(*value);
      while (!ctx.empty() && ctx.front() == '/') ctx.remove_prefix(1);
      while (!ctx.empty() && ctx.back() == '/') ctx.remove_suffix(1);
      // For a compose file in "deploy", the context "./api/" becomes "deploy/api", and "." or "./"
      // becomes "deploy" itself. With the compose file at the root, "./api/" is simply "api".
      std::string target;
      if (ctx.empty() || ctx == ".")
        target = compose_dir;
      else if (compose_dir.empty())
        target = std::string(ctx);
      else
        target = compose_dir + "/" + std::string(ctx);
      link_path_reference(c->id, target, index, edges, kContextWeight, kReverseFactor);
      return true;
    });
  }
  return edges;
}

std::vector<std::string> DockerEdgeBuilder::related_files(std::span<const std::string> changed,
                                                          std::span<const std::string> candidates, RepoRoot root,
                                                          const FileTextIndex* texts) const {
  RelatedFilesStop stop;
  std::unordered_set<std::string> references;
  for (const std::string& path : changed) {
    // Names gathered before a stop are discarded, so a caller gets no partial answer from this
    // loop.
    if (stop.should_stop()) return {};
    const bool dockerfile = is_dockerfile(path), compose = is_compose_file(path);
    if (!dockerfile && !compose) continue;
    const auto text = related_file_text(path, texts);
    if (!text) continue;
    // The text is read once and handed to the reader of each role the name matches; names already
    // gathered are not added again.
    if (dockerfile) references.merge(dockerfile_references(*text));
    if (compose) references.merge(compose_references(*text));
  }
  return resolve_related_files(references, changed, candidates, root, stop);
}

std::unique_ptr<EdgeBuilder> make_docker_edge_builder() { return std::make_unique<DockerEdgeBuilder>(); }

}  // namespace quorvel
