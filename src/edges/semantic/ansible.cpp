// Ansible edges and related files.
#include "edges/semantic/ansible.h"

#include <algorithm>
#include <map>
#include <memory_resource>

#include "edges/helpers_semantic.h"
#include "edges/semantic/ansible_internal.h"
#include "edges/semantic/capture_sets.h"
#include "edges/structural/sibling.h"
#include "edges/weights.h"
#include "types/arena_texts.h"
#include "util/paths.h"
#include "util/regex.h"
#include "util/text.h"

namespace quorvel {

namespace {

using SV = std::string_view;

// The include keys open a line or a list item ("- include_tasks: x.yml", the
// usual way of writing a task).
const LazyRegex kAnsibleVarsFile(R"re((?m)^\s*(?:-[ \t]+)?(?:include_vars|vars_files)\s*:\s*["']?([^\s"']{1,300})["']?)re");
// The captured value stops at white space or a quote, so `- import_tasks: "setup.yml"` yields
// setup.yml without its quotes.
const LazyRegex kAnsibleInclude(
    R"re((?m)^\s*(?:-[ \t]+)?(?:include_tasks|import_tasks|include_role|import_role|import_playbook)\s*:\s*["']?([^\s"']{1,300})["']?)re");
// Takes a `src` only when its value ends in .j2, .jinja or .jinja2: `src: nginx.conf.j2` is
// captured, `src: nginx.conf` is not.
const LazyRegex kAnsibleTemplateSrc(R"re((?m)^\s*src\s*:\s*["']?([^\s"']{1,300}\.j(?:2|inja2?))["']?)re");
// The quotes are required here, so `- "vars/main.yml"` is captured and an unquoted list item is
// not.
const LazyRegex kAnsibleYamlListItem(R"re((?m)^\s*-\s+["']([^"'\r\n]{1,300}\.ya?ml)["'])re");
// Accepts `- web` and `- role: web`. The name must run to the end of the line, so an item with
// anything more after it does not match.
const LazyRegex kAnsibleRoleItem(R"re((?m)^\s*-\s+(?:role:\s*)?([a-zA-Z_][\w.\-]{0,200})\s*$)re");

constexpr double kRoleGroupShare = 0.6;

// An include's file name: trailing '/' removed, the last segment,
// lower-cased.
std::string include_name(SV ref) {
  while (ref.ends_with('/')) ref.remove_suffix(1);
  if (const size_t slash = ref.rfind('/'); slash != SV::npos) ref.remove_prefix(slash + 1);
  return to_lower(ref);
}

// `rest` is appended as given, so a trailing slash survives: "web" and "templates/" give
// "roles/web/templates/".
std::string role_path(const std::string& role, SV rest) { return "roles/" + role + "/" + std::string(rest); }

}  // namespace

bool is_ansible_file(std::string_view path) {
  const std::string ext = lowercase_extension(path);
  return ext == ".yml" || ext == ".yaml" || ext == ".j2" || ext == ".jinja2" || ext == ".jinja";
}

// The four patterns run over the whole text and fill one set, so a file named twice counts once.
// References stay as written; callers derive the lower-cased name with include_name.
std::unordered_set<std::string> ansible_include_refs(std::string_view text, std::string_view path) {
  std::unordered_set<std::string> out;
  for (const LazyRegex* pattern :
       {&kAnsibleVarsFile, &kAnsibleInclude, &kAnsibleTemplateSrc, &kAnsibleYamlListItem})
    insert_capture_group1(*pattern, text, out);
  // These three are added whatever the text says. "roles/web/tasks/main.yml" adds
  // "roles/web/handlers/main.yml", "roles/web/templates/" and "roles/web/files/", while
  // "roles/web/handlers/main.yml" adds nothing.
  if (const std::optional<std::string> role = ansible_role_of_path(path);
      role && utf8_lossy(path).find("/tasks/") != std::string::npos) {
    out.insert(role_path(*role, "handlers/main.yml"));
    out.insert(role_path(*role, "templates/"));
    out.insert(role_path(*role, "files/"));
  }
  return out;
}

// Reads the text line by line with one piece of state, whether the current line lies in a `roles:`
// list. For the lines `roles:`, `- web`, `- role: db`, `tasks:` the result is web and db, and the
// last line closes the list.
std::unordered_set<std::string> ansible_role_names(std::string_view text) {
  std::unordered_set<std::string> out;
  bool in_roles = false;
  for (SV line : split_every(text, '\n')) {
    const SV t = trim_whitespace(line);
    // Outside a list, a line longer than five bytes only decides whether a list starts. Inside
    // one, just another `roles:` line is handled here, and the rest fall through to the item
    // tests.
    if (t.size() > 5 && (!in_roles || t.starts_with("roles:"))) {
      in_roles = t.starts_with("roles:");
      continue;
    }
    if (!in_roles) continue;
    // A blank line leaves the list open, so items may be spaced apart.
    if (t.size() <= 1) {
      if (t == ":") in_roles = false;
      continue;
    }
    // Items and comments are handled before the colon test below, because `- role: db` or `# note:
    // x` would otherwise close the list. An item that the pattern rejects is skipped without
    // ending the list.
    if (t.starts_with("- ")) {
      if (auto m = kAnsibleRoleItem->find(line)) out.emplace(m->group(line, 1));
      continue;
    }
    if (t.starts_with('#')) continue;
    // A remaining line with a colon is taken for the next key, which ends the list.
    if (t.find(':') != SV::npos) in_roles = false;
  }
  return out;
}

// "site/roles/web/tasks/main.yml" gives "web". A path whose last component is the only "roles"
// gives none.
std::optional<std::string> ansible_role_of_path(std::string_view path) {
  std::vector<SV> parts = path_components(path);
  // Dropping components that are not UTF-8 first means the returned name is valid text.
  std::erase_if(parts, [](SV p) { return !is_valid_utf8(p); });
  // Written as i + 1 < size, so that an empty path does not underflow the unsigned size.
  for (size_t i = 0; i + 1 < parts.size(); ++i)
    if (parts[i] == "roles") return std::string(parts[i + 1]);
  return std::nullopt;
}

// Works in two passes: each Ansible fragment is linked to what its text refers to, then the files
// of each role are linked to each other.
EdgeMap AnsibleEdgeBuilder::build(std::span<const Fragment> fragments, RepoRoot root) const {
  const std::vector<const Fragment*> ansible = fragments_where(fragments, is_ansible_file);
  EdgeMap edges;
  if (ansible.empty()) return edges;
  const EdgeTypeWeight& include = edge_type_weight("ansible_include");
  const double w_role = edge_type_weight("ansible_role").weight;
  const double w_group = include.weight * kRoleGroupShare;
  // The include type's reverse factor also serves the role edges and the role groups.
  const double reverse = include.reverse_factor;
  // Indexes all fragments, not just the Ansible ones, because a reference may point to a file of
  // another kind.
  const ReferenceIndex index = build_file_name_index(fragments, root);

  FragmentPoller poller;
  for (size_t i = 0; i < ansible.size(); ++i) {
    // A stop returns the map as it stands and skips the role groups.
    if (poller.should_stop_at(i, edges)) return edges;
    const Fragment& f = *ansible[i];
    const SV text = content_of(f);
    for (const std::string& ref : ansible_include_refs(text, f.path())) {
      // Each reference is tried twice, by its lower-cased file name and by its path as written.
      link_reference(f.id, include_name(ref), index, edges, include.weight, reverse);
      link_path_reference(f.id, ref, index, edges, include.weight, reverse);
    }
    for (const std::string& role : ansible_role_names(text))
      for (SV dir : {"tasks", "handlers", "templates"})
        link_path_reference(f.id, role_path(role, dir), index, edges, w_role, reverse);
  }

  // The files of one role, pairwise, through one fragment each. The groups
  // live in an arena for the call, their ids those of the fragments: a build
  // stopped on a huge change frees a few large blocks, not several per role.
  Arena arena;
  auto& groups = arena_table<std::pmr::map<SV, std::pmr::vector<const FragmentId*>>>(arena);
  for (const auto& [path, id] : representative_fragment_by_path_refs(ansible)) {
    if (std::optional<std::string> role = ansible_role_of_path(path)) {
      auto it = groups.find(*role);
      // The map's keys are views, and `role` dies with this iteration, so a new key must be copied
      // into the arena. Searching first makes that copy once per role.
      if (it == groups.end()) it = groups.try_emplace(keep_text(arena, *role)).first;
      it->second.push_back(&id);
    }
  }
  const size_t limit = group_fanout_limit();
  for (auto& [role, members] : groups) {
    // A role over the limit gets no group edges at all, not a part of them.
    if (members.size() > limit) continue;
    // Sorting by id makes the order of the added pairs independent of the order in which the
    // representatives came.
    std::sort(members.begin(), members.end(), [](const FragmentId* a, const FragmentId* b) { return *a < *b; });
    // Starting b after a visits each pair once: four files make six pairs, and the call adds both
    // directions.
    for (size_t a = 0; a < members.size(); ++a)
      for (size_t b = a + 1; b < members.size(); ++b)
        add_edge_with_reverse(edges, *members[a], *members[b], w_group, reverse);
  }
  return edges;
}

std::vector<std::string> AnsibleEdgeBuilder::related_files(std::span<const std::string> changed,
                                                           std::span<const std::string> candidates, RepoRoot root,
                                                           const FileTextIndex* texts) const {
  RelatedFilesStop stop;
  std::unordered_set<std::string> roles;
  // Called with one changed file at a time. `roles` lives outside the lambda, so it grows from
  // call to call. Without a text, the role in the path still counts.
  const GatherReferences gather = [&](const RelatedPath& p, const std::string* text,
                                      std::unordered_set<std::string>& refs) {
    if (text) {
      for (const std::string& ref : ansible_include_refs(*text, p.rel)) {
        refs.insert(include_name(ref));
        refs.insert(ref);
      }
      roles.merge(ansible_role_names(*text));
    }
    if (std::optional<std::string> role = ansible_role_of_path(p.rel)) roles.insert(std::move(*role));
    // The roles of every changed file so far.
    for (const std::string& role : roles) {
      // The work here grows with files times roles, so the loop polls too. Returning early leaves
      // `refs` incomplete; the same `stop` is handed to related_by_references.
      if (stop.should_stop()) return;
      for (SV entry : {"tasks/main.yml", "handlers/main.yml", "templates/"}) refs.insert(role_path(role, entry));
    }
  };
  return related_by_references(changed, candidates, root, texts, is_ansible_file, gather, stop);
}

std::unique_ptr<EdgeBuilder> make_ansible_edge_builder() { return std::make_unique<AnsibleEdgeBuilder>(); }

}  // namespace quorvel
