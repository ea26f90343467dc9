/*
 * Finds Ruby requires, mixins, constants and definitions by regular expression and turns them into
 * weighted edges or a list of files. For edges, a shared helper drives the work with the path
 * filter, the definition extractor and a linker run on single fragments. Definitions and
 * references are both cut to their last "::" segment, so the two sides must keep the same rule to
 * meet. The file search first maps required paths onto candidates exactly, then passes the same
 * requires to a looser match and drops repeats. Its working tables belong to one call, and a
 * stopped search returns nothing rather than a partial list.
 */
#include "edges/semantic/ruby.h"

#include <algorithm>
#include <array>
#include <memory_resource>
#include <unordered_map>

#include "edges/helpers_references.h"
#include "edges/helpers_semantic.h"
#include "edges/semantic/ruby_internal.h"
#include "edges/weights.h"
#include "languages/languages.h"
#include "types/arena_texts.h"
#include "util/paths.h"
#include "util/regex.h"
#include "util/text.h"

namespace quorvel {

namespace {

using SV = std::string_view;

// Both keywords give the same kind of capture, so later steps cannot tell a relative require from
// a plain one. Line breaks are excluded so that an unclosed quote cannot run into the next line.
const LazyRegex kRequire("(?m)^\\s*(?:require|require_relative)\\s+['\"]([^'\"\\r\\n]+)['\"]");
const LazyRegex kMixin("(?m)^\\s*(?:include|extend|prepend)\\s+([A-Z]\\w*(?:::[A-Z]\\w*)*)");
const LazyRegex kDefinition("(?m)^\\s*(?:class|module|def)\\s+([A-Za-z_]\\w*(?:::[A-Za-z_]\\w*)*)");
// Matches in comments and strings as well; such words matter only if some fragment defines the
// name.
const LazyRegex kConstant("\\b([A-Z][A-Za-z_]*(?:::[A-Z][A-Za-z_]*)*)\\b");

// A required path is tried with ".rb" first, then as written.
constexpr std::array<SV, 2> kRequireSuffixes = {".rb", ""};

// The last "::" segment of every group-1 text.
CaptureSet last_segments(const LazyRegex& pattern, SV text) {
  CaptureSet out;
  pattern->for_each(text, [&](const RegexMatch& m) {
    // "Billing::Invoice" and "Shop::Invoice" both become "Invoice" and share one entry.
    out.emplace(after_last(m.group(text, 1), "::"));
    return true;
  });
  return out;
}

}  // namespace

bool is_ruby_path(std::string_view path) { return ruby_extensions().contains(lowercase_extension(path)); }

std::unordered_set<std::string> extract_ruby_definitions(std::string_view text) { return last_segments(kDefinition, text); }

std::unordered_set<std::string> extract_ruby_requires(std::string_view text) { return capture_group1_set(kRequire, text); }

EdgeMap RubyEdgeBuilder::build(std::span<const Fragment> fragments, RepoRoot root) const {
  return build_defined_name_edges(fragments, root, is_ruby_path, extract_ruby_definitions, [] {
    const double require_w = edge_type_weight("ruby_require").weight;
    const double include_w = edge_type_weight("ruby_include").weight;
    const double const_w = edge_type_weight("ruby_const").weight;
    // Mixin and constant links reuse the reverse factor of ruby_require.
    const double reverse = edge_type_weight("ruby_require").reverse_factor;
    return [=](const Fragment& f, const CaptureSet& own, const NameEdgeContext& c, EdgeMap& edges) {
      const SV text = fragment_text(f);
      // The looser link_reference runs only when link_resolved_paths reports no success for this
      // path.
      for (const std::string& r : extract_ruby_requires(text))
        if (!link_resolved_paths(f.id, r, kRequireSuffixes, c.files, require_w, reverse, edges))
          link_reference(f.id, r, c.files, edges, require_w, reverse);
      // `include Taxable` also matches kConstant, so the loop below looks the name up again with
      // the constant weight unless this fragment defines it.
      for (const std::string& name : last_segments(kMixin, text))
        link_listed_lower(c.definitions, name, f.id, include_w, reverse, edges);
      for (const std::string& constant : capture_group1_set(kConstant, text)) {
        const SV last = after_last(constant, "::");
        // `own` holds last segments only, so the full "Billing::Invoice" would never be found in
        // it.
        if (!own.count(std::string(last))) link_listed_lower(c.definitions, last, f.id, const_w, reverse, edges);
      }
    };
  });
}

std::vector<std::string> RubyEdgeBuilder::related_files(std::span<const std::string> changed,
                                                        std::span<const std::string> candidates, RepoRoot root,
                                                        const FileTextIndex* texts) const {
  RelatedFilesStop stop;
  const RelatedPaths paths(root, texts);
  // The tables by path live in one arena, their keys kept there, and are
  // never destroyed: a stopped run on a huge change frees a few large
  // blocks, not several per file.
  Arena arena;
  // Adds a copy of `text` kept in the arena unless it is there; whether it
  // was new.
  const auto insert_kept = [&arena](TextSet& set, SV text) {
    // The set stores views, and callers pass temporaries, so the text is copied into the arena
    // first, and only when it is new.
    if (set.count(text)) return false;
    set.insert(keep_text(arena, text));
    return true;
  };
  // Lower-cased relative path -> candidate.
  auto& by_rel = arena_table<std::pmr::unordered_map<SV, const std::string*>>(arena);
  for (const std::string& c : candidates) {
    if (stop.should_stop()) return {};
    const std::string key = to_lower(paths.rel(c));
    auto it = by_rel.find(key);
    if (it == by_rel.end()) it = by_rel.emplace(keep_text(arena, key), nullptr).first;
    // Candidates whose paths differ only in letter case share a key, and the last one wins: after
    // "App/User.rb" and "app/user.rb" the entry points to the second. The pointer borrows from
    // `candidates`.
    it->second = &c;
  }
  // Unlike the keys of by_rel, these paths keep their letter case, so they must be compared with
  // paths.rel of a candidate, not with a lower-cased key.
  auto& changed_set = arena_table<TextSet>(arena);
  if (!keep_paths_unless_stopped(arena, changed_set, changed, [&](const std::string& c) { return paths.rel(c); }, stop))
    return {};

  std::vector<std::string> result;
  auto& taken = arena_table<TextSet>(arena);  // relative forms
  std::unordered_set<std::string> required;
  bool any = false;
  for (const std::string& c : changed) {
    if (stop.should_stop()) return {};
    if (!is_ruby_path(c)) continue;
    any = true;
    const RelatedPath source = paths.make(c);
    const std::optional<std::string> text = paths.text(source);
    if (!text) continue;
    const std::string source_rel = to_lower(source.rel);
    // In byte order, so that the answer never depends on a hash order.
    const std::unordered_set<std::string> requires_set = extract_ruby_requires(*text);
    std::vector<std::string> requires_sorted(requires_set.begin(), requires_set.end());
    std::sort(requires_sorted.begin(), requires_sorted.end());
    for (const std::string& r : requires_sorted) {
      // Kept even if the exact lookup below succeeds, since the second stage works on the requires
      // of all changed files together.
      required.insert(r);
      for (const std::string& candidate : candidate_reference_paths(source_rel, r, kRequireSuffixes)) {
        // The source path is already lower-cased but the required text is not, so the joined path
        // is lowered again to fit the keys.
        auto hit = by_rel.find(to_lower(candidate));
        if (hit == by_rel.end()) continue;
        const std::string rel = paths.rel(*hit->second);
        if (!changed_set.count(rel) && insert_kept(taken, rel)) result.push_back(*hit->second);
        // The first path that names a candidate settles this require, even when that file is
        // itself changed or already taken and so adds nothing.
        break;
      }
    }
  }
  // Without a changed Ruby file there is no answer; one that merely has no readable text or no
  // requires still goes on.
  if (!any || stop.stopped()) return {};
  for (std::string& p : resolve_related_files(required, changed, candidates, root, stop)) {
    if (stop.should_stop()) return {};
    // The path is copied into `taken` before the string is moved out, and files found exactly keep
    // their earlier place in the result.
    if (insert_kept(taken, paths.rel(p))) result.push_back(std::move(p));
  }
  // A stop inside resolve_related_files may leave the loop with nothing to visit, so the flag is
  // checked once more.
  if (stop.stopped()) return {};
  return result;
}

std::unique_ptr<EdgeBuilder> make_ruby_edge_builder() { return std::make_unique<RubyEdgeBuilder>(); }

}  // namespace quorvel
