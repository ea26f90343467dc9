// Representative fragments, the reference index, defined names, the two
// reference-linking rules and the capture helpers.

#include <algorithm>
#include <memory_resource>
#include <new>

#include "edges/captures.h"
#include "edges/captures_internal.h"
#include "edges/helpers_references.h"
#include "edges/reference_index.h"
#include "edges/representatives.h"
#include "languages/languages.h"
#include "resource/run_state.h"
#include "types/arena_texts.h"
#include "util/paths.h"
#include "util/stoppable_sort.h"
#include "util/text.h"
#include "util/stop_poll.h"

namespace quorvel {

namespace {

// The most files one reference may link to.
constexpr size_t kMaxLinkCandidates = 8;

// With a run, both passes look at it every 4,096 steps and give up (empty)
// once it stops.
template <class Get>
RepresentativeMap representatives(size_t n, Get&& get, const RunPtr& run = nullptr) {
  auto stopped_at = [&](size_t i) { return run && step_due(i, kStopPeriods.items) && run_stop_requested(*run); };
  // In an arena: a stopped run frees a few large blocks, not one per file.
  Arena arena;
  auto& kept = arena_table<std::pmr::unordered_map<std::string_view, const Fragment*>>(arena);
  for (size_t i = 0; i < n; ++i) {
    if (stopped_at(i)) return {};
    const Fragment& f = get(i);
    auto [it, inserted] = kept.try_emplace(f.path(), &f);
    if (!inserted && better_representative(f, *it->second)) it->second = &f;
  }
  RepresentativeMap out;
  out.reserve(kept.size());
  size_t step = 0;
  for (auto& [path, f] : kept) {
    if (stopped_at(++step)) return {};
    out.emplace(path, f->id);
  }
  return out;
}

std::string_view after_last_slash(std::string_view s) {
  size_t slash = s.rfind('/');
  return slash == std::string_view::npos ? s : s.substr(slash + 1);
}

// Compares positions by the last segment of their path key, and with a text.
struct LastSegmentOrder {
  const std::pmr::vector<ReferenceEntry>* entries;
  std::string_view of(uint32_t position) const { return after_last_slash((*entries)[position].path_key); }
  bool operator()(uint32_t a, std::string_view b) const { return of(a) < b; }
  bool operator()(std::string_view a, uint32_t b) const { return a < of(b); }
};

void link_candidates(const FragmentId& source, std::span<const uint32_t> positions, const ReferenceIndex& index,
                     EdgeMap& edges, double weight, double reverse_factor) {
  for (uint32_t position : positions) {
    const FragmentId& candidate = index.entries[position].id();
    if (!(candidate == source)) add_edge_with_reverse(edges, source, candidate, weight, reverse_factor);
  }
}

// Whether the path key `p` holds the reference `r` as whole segments: all of
// it, a tail, a leading or an inner directory run.
bool holds_segment_run(std::string_view p, std::string_view r) {
  if (p.size() < r.size()) return false;
  if (p.size() == r.size()) return p == r;
  if (p.ends_with(r) && p[p.size() - r.size() - 1] == '/') return true;
  if (p.starts_with(r) && p[r.size()] == '/') return true;
  for (size_t at = p.find(r, 1); at != std::string_view::npos; at = p.find(r, at + 1))
    if (p[at - 1] == '/' && at + r.size() < p.size() && p[at + r.size()] == '/') return true;
  return false;
}

// The positions a path reference of several segments links to: the entries
// that hold it, found among those listed under its rarest segment; none when
// a segment is unknown or when more than the limit hold it.
std::vector<uint32_t> resolve_segment_run(const ReferenceIndex& index, std::string_view r) {
  const std::pmr::vector<uint32_t>* rarest = nullptr;
  std::string_view rest = r;
  while (true) {
    const size_t slash = rest.find('/');
    const std::string_view piece = rest.substr(0, slash);
    if (!piece.empty()) {
      auto it = index.by_segment.find(std::string(piece));
      if (it == index.by_segment.end()) return {};
      if (!rarest || it->second.size() < rarest->size()) rarest = &it->second;
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  std::vector<uint32_t> out;
  if (!rarest) return out;
  for (uint32_t position : *rarest) {
    if (!holds_segment_run(index.entries[position].path_key, r)) continue;
    if (out.size() == kMaxLinkCandidates) return {};
    out.push_back(position);
  }
  return out;
}

// The position after the next match, or none at the end.
size_t next_offset(std::string_view subject, const RegexMatch& m) {
  if (m.end() > m.start()) return m.end();
  // An empty match advances by one code point so the walk cannot stall.
  size_t pos = m.end();
  if (pos >= subject.size()) return subject.size() + 1;
  next_code_point(subject, pos);
  return pos;
}

}  // namespace

bool better_representative(const Fragment& candidate, const Fragment& kept) {
  if (candidate.token_count != kept.token_count) return candidate.token_count > kept.token_count;
  if (candidate.start_line() != kept.start_line()) return candidate.start_line() < kept.start_line();
  return candidate.end_line() < kept.end_line();
}

RepresentativeMap representative_fragment_by_path(std::span<const Fragment> fragments) {
  return representatives(fragments.size(), [&](size_t i) -> const Fragment& { return fragments[i]; });
}

RepresentativeMap representative_fragment_by_path(std::span<const Fragment> fragments, const RunPtr& run) {
  return representatives(fragments.size(), [&](size_t i) -> const Fragment& { return fragments[i]; }, run);
}

RepresentativeMap representative_fragment_by_path_refs(std::span<const Fragment* const> fragments) {
  return representative_fragment_by_path_refs(fragments, nullptr);
}

RepresentativeMap::RepresentativeMap()
    : arena_(std::make_unique<Arena>()), table_(&arena_table<Table>(*arena_)) {}

bool RepresentativeMap::operator==(const RepresentativeMap& o) const {
  if (size() != o.size()) return false;
  for (const auto& [path, id] : *table_) {
    auto other = o.table_->find(path);
    if (other == o.table_->end() || !(*other->second == *id)) return false;
  }
  return true;
}

RepresentativeMap representative_fragment_by_path_refs(std::span<const Fragment* const> fragments, const RunPtr& run) {
  return representatives(fragments.size(), [&](size_t i) -> const Fragment& { return *fragments[i]; }, run);
}

ReferenceIndex::ReferenceIndex()
    : arena(std::make_unique<Arena>()), entries(arena.get()) {
  ::new (&by_file_name) FileNameTable(arena.get());
  ::new (&by_segment) SegmentTable(arena.get());
}

// The moved-from tables keep no block of their own (a table moved from is
// left on its built-in single bucket), so that leaving them undestroyed
// leaks nothing.
ReferenceIndex::ReferenceIndex(ReferenceIndex&& other) noexcept
    : arena(std::move(other.arena)),
      entries(std::move(other.entries)),
      root(std::move(other.root)),
      by_path_key(std::move(other.by_path_key)),
      by_last_segment(std::move(other.by_last_segment)),
      path_memo(std::move(other.path_memo)) {
  ::new (&by_file_name) FileNameTable(std::move(other.by_file_name));
  ::new (&by_segment) SegmentTable(std::move(other.by_segment));
}

ReferenceIndex& ReferenceIndex::operator=(ReferenceIndex&& other) noexcept {
  if (this != &other) {
    this->~ReferenceIndex();
    ::new (this) ReferenceIndex(std::move(other));
  }
  return *this;
}

std::string_view ReferenceIndex::keep(std::string_view text) { return keep_text(*arena, text); }

ReferenceIndex build_reference_index(std::span<const Fragment> fragments, RepoRoot root) {
  // A run that stops gets an empty index (its readers link nothing then):
  // the thread's run is looked at every few thousand fragments.
  constexpr size_t kPollFragments = kStopPeriods.items;
  const RunPtr run = current_run();
  auto stopped_at = [&](size_t i) { return run && step_due(i, kPollFragments) && run_stop_requested(*run); };
  ReferenceIndex index;
  std::pmr::memory_resource* arena = index.arena.get();
  for (size_t i = 0; i < fragments.size(); ++i) {
    if (stopped_at(i)) return {};
    auto name = path_file_name(fragments[i].path());
    if (!name) continue;
    const std::string lower = to_lower(*name);
    auto it = index.by_file_name.find(lower);
    if (it == index.by_file_name.end()) it = index.by_file_name.try_emplace(index.keep(lower)).first;
    it->second.push_back(&fragments[i].id);
  }
  // Each distinct path's entry, and the fragment that represents its file
  // (see representative_fragment_by_path), kept as the paths are met.
  auto& position_of = arena_table<std::pmr::unordered_map<std::string_view, uint32_t>>(*arena);
  std::pmr::vector<const Fragment*> representative(arena);
  for (size_t i = 0; i < fragments.size(); ++i) {
    if (stopped_at(i)) return {};
    const Fragment& f = fragments[i];
    const std::string_view path = f.path();
    const auto position = static_cast<uint32_t>(index.entries.size());
    auto [known, fresh] = position_of.try_emplace(path, position);
    if (!fresh) {
      const Fragment*& kept = representative[known->second];
      if (better_representative(f, *kept)) kept = &f;
      continue;
    }
    representative.push_back(&f);
    std::optional<std::string> stripped = root ? path_below_root(*root, path, LeadingDot::Kept) : std::nullopt;
    const std::string_view key = index.keep(to_lower(stripped ? *stripped : path));
    std::string_view rest = key;
    while (!rest.empty()) {
      size_t slash = rest.find('/');
      std::string_view piece = rest.substr(0, slash);
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
      if (piece.empty()) continue;
      // The piece is a view into the kept key: no copy of its own.
      std::pmr::vector<uint32_t>& list = index.by_segment[piece];
      if (list.empty() || list.back() != position) list.push_back(position);
    }
    index.entries.push_back({key, &f.id});
  }
  if (stopped_at(0)) return {};
  for (size_t i = 0; i < index.entries.size(); ++i) index.entries[i].fragment = &representative[i]->id;
  if (root) index.root = std::string(*root);

  const std::pmr::vector<ReferenceEntry>& entries = index.entries;
  index.by_path_key.resize(entries.size());
  for (uint32_t i = 0; i < entries.size(); ++i) index.by_path_key[i] = i;
  // The sorts go in pieces, each asking the run first.
  const auto stop_now = [&] { return stopped_at(0); };
  if (!stable_sort_unless_stopped(
          index.by_path_key, [&](uint32_t a, uint32_t b) { return entries[a].path_key < entries[b].path_key; },
          stop_now))
    return {};
  for (uint32_t i = 0; i < entries.size(); ++i)
    if (!after_last_slash(entries[i].path_key).empty()) index.by_last_segment.push_back(i);
  if (!stable_sort_unless_stopped(
          index.by_last_segment,
          [&](uint32_t a, uint32_t b) {
            return after_last_slash(entries[a].path_key) < after_last_slash(entries[b].path_key);
          },
          stop_now))
    return {};
  return index;
}

std::span<const uint32_t> entries_named(const ReferenceIndex& index, std::string_view name) {
  auto [first, last] = std::equal_range(
      index.by_last_segment.begin(), index.by_last_segment.end(), name, LastSegmentOrder{&index.entries});
  return {first, last};
}

std::optional<uint32_t> entry_with_key(const ReferenceIndex& index, std::string_view key) {
  const std::pmr::vector<ReferenceEntry>& entries = index.entries;
  auto it = std::lower_bound(index.by_path_key.begin(), index.by_path_key.end(), key,
                             [&](uint32_t position, std::string_view k) { return entries[position].path_key < k; });
  if (it == index.by_path_key.end() || entries[*it].path_key != key) return std::nullopt;
  return *it;
}

void index_names(NameMap& name_map, std::unordered_set<std::string> names, const FragmentId& id) {
  for (const std::string& name : names) add_pruned_name(name_map, to_lower(name), id);
}

void link_reference(const FragmentId& source, std::string_view reference, const ReferenceIndex& index,
                    EdgeMap& edges, double weight, double reverse_factor) {
  if (reference.find('/') != std::string_view::npos) {
    link_path_reference(source, reference, index, edges, weight, reverse_factor);
    return;
  }
  // The files named exactly like the reference, in any directory.
  const std::span<const uint32_t> named = entries_named(index, to_lower(reference));
  if (named.empty()) {
    link_path_reference(source, reference, index, edges, weight, reverse_factor);
    return;
  }
  if (named.size() > kMaxLinkCandidates) return;
  link_candidates(source, named, index, edges, weight, reverse_factor);
}

void link_path_reference(const FragmentId& source, std::string_view reference, const ReferenceIndex& index,
                         EdgeMap& edges, double weight, double reverse_factor) {
  while (!reference.empty() && reference.front() == '/') reference.remove_prefix(1);
  while (!reference.empty() && reference.back() == '/') reference.remove_suffix(1);
  if (reference.empty()) return;
  const std::string r = to_lower(reference);
  if (r.find('/') == std::string::npos) {
    // One segment: every file that has it, as a directory or as its name.
    auto it = index.by_segment.find(r);
    if (it == index.by_segment.end() || it->second.size() > kMaxLinkCandidates) return;
    link_candidates(source, it->second, index, edges, weight, reverse_factor);
    return;
  }
  // Several fragments often name one path: each text is resolved once.
  const std::vector<uint32_t> positions = index.path_memo.get(r, [&] { return resolve_segment_run(index, r); });
  link_candidates(source, positions, index, edges, weight, reverse_factor);
}

std::string capture_group1_string(std::string_view subject, const RegexMatch& match) {
  return std::string(match.group(subject, 1));
}

std::optional<RegexMatch> MatchCursor::next() {
  if (done_ || offset_ > subject_.size()) return std::nullopt;
  auto m = regex_->find(subject_, offset_);
  if (!m) {
    done_ = true;
    return std::nullopt;
  }
  offset_ = next_offset(subject_, *m);
  return m;
}

std::optional<std::pair<std::string, std::string>> capture_pairs_next(MatchCursor& cursor) {
  auto m = cursor.next();
  if (!m) return std::nullopt;
  return std::make_pair(std::string(m->group(cursor.subject(), 1)), std::string(m->group(cursor.subject(), 2)));
}

bool starts_with_upper(std::string_view text) {
  size_t pos = 0;
  return !text.empty() && is_upper_cp(next_code_point(text, pos));
}

}  // namespace quorvel
