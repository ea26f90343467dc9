// Bazel edges and related files.
#include "edges/semantic/bazel.h"

#include "edges/helpers_semantic.h"
#include "edges/semantic/bazel_internal.h"
#include "edges/semantic/capture_sets.h"
#include "edges/weights.h"
#include "languages/languages.h"
#include "types/arena_texts.h"
#include "util/paths.h"
#include "util/regex.h"
#include "util/text.h"

namespace quorvel {

namespace {

using SV = std::string_view;

// Group 1 is the package and group 2 the target. Both need at least one character, so "//:t" does
// not match.
const LazyRegex kBazelLabelPackage(R"re(//([^:"'\r\n]{1,200}):([^"'\s,\]]{1,200}))re");
// A quoted string counts as a file only if it ends in a dot and one to ten word characters: "a.cc"
// matches, ":lib" does not.
const LazyRegex kBazelSrcFile(R"re(["']([^"'\r\n]{1,300}\.\w{1,10})["'])re");

// Whether `path` ends with the components of `tail`.
bool ends_with_path(SV path, SV tail) {
  // Comparing components, not text, keeps "pkg/ab.cc" from ending with "b.cc".
  const std::vector<SV> p = path_components(path);
  const std::vector<SV> t = path_components(tail);
  // The size test comes first; without it a longer tail would put the start iterator before the
  // beginning of `p`.
  return t.size() <= p.size() && std::equal(t.begin(), t.end(), p.end() - static_cast<std::ptrdiff_t>(t.size()));
}

// The three references of a package: its BUILD files and the directory.
std::vector<std::string> package_references(const std::string& package) {
  return {package + "/BUILD", package + "/BUILD.bazel", package};
}

}  // namespace

bool is_bazel_file(std::string_view path) {
  const std::optional<SV> name = path_file_name(path);
  // These names are compared with their case. BUILD and WORKSPACE have no extension, so the
  // extension test below would not accept them.
  if (name && (*name == "BUILD" || *name == "BUILD.bazel" || *name == "WORKSPACE" || *name == "WORKSPACE.bazel"))
    return true;
  const std::string ext = lowercase_extension(path);
  return ext == ".bazel" || ext == ".bzl";
}

// The pattern handles labels with a target. The code after it handles those that start with "//"
// and did not match, such as "//pkg/sub".
std::optional<std::string> bazel_label_package(std::string_view label) {
  if (auto m = kBazelLabelPackage->find(label)) return std::string(m->group(label, 1));
  if (label.size() < 2 || !label.starts_with("//")) return std::nullopt;
  SV rest = label;
  while (rest.starts_with('/')) rest.remove_prefix(1);
  // Cutting at the colon turns "//:t" into an empty package, which the next line rejects. Without
  // a colon, find returns npos and the whole rest is kept.
  rest = rest.substr(0, rest.find(':'));
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

// Cuts at the last slash, then at the last colon. "//tools:Defs.bzl" becomes "tools:Defs.bzl",
// then "Defs.bzl"; "//tools:sub/Defs.bzl" loses everything up to "sub/" in the first cut. ":x.bzl"
// has no slash and needs only the second.
std::string bazel_load_file_name(std::string_view label) {
  while (label.ends_with('/')) label.remove_suffix(1);
  if (const size_t slash = label.rfind('/'); slash != SV::npos) label.remove_prefix(slash + 1);
  if (const size_t colon = label.rfind(':'); colon != SV::npos) label.remove_prefix(colon + 1);
  return to_lower(label);
}

std::unordered_set<std::string> bazel_srcs_strings(std::string_view text) {
  std::unordered_set<std::string> out;
  bool in_list = false;
  for (SV line : split_every(text, '\n')) {
    line = trim_whitespace(line);
    // A line is read when a list is already open or when it holds both "srcs" and '='. Other lines
    // leave the state unchanged.
    const bool read = in_list || (line.find("srcs") != SV::npos && line.find('=') != SV::npos);
    if (!read) continue;
    insert_capture_group1(kBazelSrcFile, line, out);
    // Set after the line is scanned, so names on the closing line, as in `"b.cc"],`, are still
    // taken. `srcs = ["a.cc"],` opens and closes on one line.
    in_list = line.find(']') == SV::npos;
  }
  return out;
}

// Handles each build file in three steps: quoted labels, loaded files, then `srcs` entries. Loads
// and sources first look for one fragment by file name and fall back to a path reference.
EdgeMap BazelEdgeBuilder::build(std::span<const Fragment> fragments, RepoRoot root) const {
  const std::vector<const Fragment*> bazel = fragments_where(fragments, is_bazel_file);
  EdgeMap edges;
  if (bazel.empty()) return edges;
  const double w_deps = edge_type_weight("bazel_deps").weight;
  const double w_load = edge_type_weight("bazel_load").weight;
  const double w_srcs = edge_type_weight("bazel_srcs").weight;
  // The factor of `bazel_deps` is used for all three kinds of edge.
  const double reverse = edge_type_weight("bazel_deps").reverse_factor;
  // Covers all fragments, since the `srcs` entries are mostly ordinary source files rather than
  // build files.
  const ReferenceIndex index = build_file_name_index(fragments, root);

  FragmentPoller poller;
  for (size_t i = 0; i < bazel.size(); ++i) {
    // Leaving the loop returns the edges gathered so far.
    if (poller.should_stop_at(i, edges)) break;
    const Fragment& f = *bazel[i];
    const SV text = content_of(f);
    // A label within the same package, such as ":lib", has no package and adds no edge here.
    for (const std::string& label : capture_group1_set(kBazelLabel, text))
      if (auto package = bazel_label_package(label))
        for (const std::string& ref : package_references(*package))
          link_path_reference(f.id, ref, index, edges, w_deps, reverse);

    for (const std::string& label : capture_group1_set(kBazelLoad, text)) {
      const std::string n = bazel_load_file_name(label);
      // Removes the four bytes of ".bzl", so "defs.bzl" is also looked up as "defs".
      const std::string s = n.ends_with(".bzl") ? n.substr(0, n.size() - 4) : n;
      // The first fragment, other than F, of a file named n or s; of the two
      // names, n is tried first.
      const FragmentId* target = nullptr;
      for (const std::string& name : {n, s}) {
        if (const auto* ids = find_in(index.by_file_name, name))
          for (const FragmentId* t : *ids)
            if (!(*t == f.id)) {
              // This break leaves only the loop over ids; the test of `target` below ends the loop
              // over names.
              target = t;
              break;
            }
        if (target) break;
      }
      if (target) {
        add_edge_with_reverse(edges, f.id, *target, w_load, reverse);
      } else if (auto package = bazel_label_package(label)) {
        // No other fragment has that file name, so the label's package is linked instead:
        // "//tools:defs.bzl" falls back to "tools".
        link_path_reference(f.id, *package, index, edges, w_load, reverse);
      }
    }

    // Entries of `srcs` are relative to the build file's directory: "src/a.cc" in "pkg/BUILD" is
    // looked for as "pkg/src/a.cc".
    const std::string directory = parent_path_text(f.path());
    for (const std::string& src : bazel_srcs_strings(text)) {
      const std::optional<SV> name = path_file_name(src);
      const std::string joined = join_root(directory, src);
      bool linked = false;
      // The condition also guards the dereference, as `src` may have no file name.
      if (const auto* ids = name ? find_in(index.by_file_name, to_lower(*name)) : nullptr) {
        for (const FragmentId* listed : *ids) {
          const FragmentId& t = *listed;
          if (t == f.id) continue;
          // Tested both ways because either path may carry leading components that the other
          // lacks: "pkg/a.cc" fits "/repo/pkg/a.cc" but not "other/a.cc".
          if (ends_with_path(joined, t.path_str()) || ends_with_path(t.path_str(), joined)) {
            add_edge_with_reverse(edges, f.id, t, w_srcs, reverse);
            linked = true;
            // The first fitting fragment is enough, so an entry gets at most one edge from this
            // loop.
            break;
          }
        }
      }
      if (!linked) link_path_reference(f.id, joined, index, edges, w_srcs, reverse);
    }
  }
  return edges;
}

// Collects references in two directions, from the changed build files to what they name and from
// candidate build files that load a changed one. Both go into `refs`, which is resolved against
// the candidates at the end.
std::vector<std::string> BazelEdgeBuilder::related_files(std::span<const std::string> changed,
                                                         std::span<const std::string> candidates, RepoRoot root,
                                                         const FileTextIndex* texts) const {
  RelatedFilesStop stop;
  const RelatedPaths paths(root, texts);
  // The changed files' paths and the names and texts looked for live in an
  // arena: a change of a million files stopped with them full frees a few
  // large blocks, not one per entry.
  Arena arena;
  std::vector<RelatedEntry> changed_bazel;
  for (const std::string& c : changed) {
    if (stop.should_stop()) return {};
    // The entry points to the caller's string and keeps its relative path in the arena, so
    // `changed` must outlive the entries.
    if (is_bazel_file(c)) changed_bazel.push_back({&c, keep_text(arena, paths.rel(c))});
  }
  // Without a changed build file the candidates are not read at all.
  if (changed_bazel.empty()) return {};

  std::unordered_set<std::string> refs;
  // lower-cased file names of the changed build files
  auto& names = arena_table<std::pmr::unordered_set<SV>>(arena);
  // their paths, and the stems of changed ".bzl" files
  auto& path_texts = arena_table<std::pmr::vector<SV>>(arena);
  for (const RelatedEntry& p : changed_bazel) {
    if (stop.should_stop()) return {};
    if (const SharedStr text = paths.shared_text(*p.given, p.rel)) {
      for (const std::string& label : capture_group1_set(kBazelLabel, *text))
        if (auto package = bazel_label_package(label))
          for (std::string& ref : package_references(*package)) refs.insert(std::move(ref));
      for (const std::string& label : capture_group1_set(kBazelLoad, *text)) {
        // A load adds both its package and its file name: "//tools:defs.bzl" gives "tools" and
        // "defs.bzl".
        if (auto package = bazel_label_package(label)) refs.insert(std::move(*package));
        refs.insert(bazel_load_file_name(label));
      }
      const std::string directory = parent_path_text(p.rel);
      for (const std::string& src : bazel_srcs_strings(*text)) {
        // The entry is added both joined to the build file's directory and as written.
        refs.insert(join_root(directory, src));
        refs.insert(src);
      }
    }
    // Outside the text test, so a changed file whose text is not available can still be found by
    // its loaders. The view refers to the caller's string and needs no copy.
    path_texts.push_back(*p.given);
    if (const std::optional<SV> name = path_file_name(p.rel)) {
      // Looked up before it is kept, so a name shared by many packages, such as "build", takes
      // arena space once.
      if (const std::string lower = to_lower(*name); !names.count(lower)) names.insert(keep_text(arena, lower));
      if (lowercase_extension(*name) == ".bzl") path_texts.push_back(keep_text(arena, file_stem_string(*name)));
    }
  }

  // Build files among the candidates that load a changed file.
  for (const std::string& c : candidates) {
    if (stop.should_stop()) return {};
    if (!is_bazel_file(c)) continue;
    const RelatedPath p = paths.make(c);
    const std::optional<std::string> text = paths.text(p);
    if (!text) continue;
    for (const std::string& label : capture_group1_set(kBazelLoad, *text)) {
      // A label matches by its lower-cased file name or by containing one of the path texts,
      // compared with case. When a stop is requested the lambda returns true just to end the
      // search; that false match does no harm, because a stopped call returns an empty result.
      const bool loads_changed =
          names.count(bazel_load_file_name(label)) ||
          std::any_of(path_texts.begin(), path_texts.end(),
                      [&](SV t) { return stop.should_stop() || label.find(t) != std::string::npos; });
      if (!loads_changed) continue;
      if (const std::optional<SV> name = path_file_name(p.rel)) refs.insert(to_lower(*name));
    }
  }
  // Catches a stop raised during the last candidate, which the test at the top of the loop would
  // not see.
  if (stop.stopped()) return {};
  return resolve_related_among(refs, changed, candidates, root, stop);
}

std::unique_ptr<EdgeBuilder> make_bazel_edge_builder() { return std::make_unique<BazelEdgeBuilder>(); }

}  // namespace quorvel
