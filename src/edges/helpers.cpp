// Representative fragments, the reference index, defined names, the two
// reference-linking rules and the capture helpers.
#include "edges/helpers.h"

#include "languages/languages.h"
#include "util/text.h"

namespace quorvel {

namespace {

// The most files one reference may link to.
constexpr size_t kMaxLinkCandidates = 8;

// Whether `candidate` should replace `kept` as its file's representative.
bool better_representative(const Fragment& candidate, const Fragment& kept) {
  if (candidate.token_count != kept.token_count) return candidate.token_count > kept.token_count;
  if (candidate.start_line() != kept.start_line()) return candidate.start_line() < kept.start_line();
  return candidate.end_line() < kept.end_line();
}

template <class Get>
RepresentativeMap representatives(size_t n, Get&& get) {
  std::unordered_map<std::string, const Fragment*> kept;
  for (size_t i = 0; i < n; ++i) {
    const Fragment& f = get(i);
    auto [it, inserted] = kept.try_emplace(f.path(), &f);
    if (!inserted && better_representative(f, *it->second)) it->second = &f;
  }
  RepresentativeMap out;
  out.reserve(kept.size());
  for (auto& [path, f] : kept) out.emplace(path, f->id);
  return out;
}

std::string_view after_last_slash(std::string_view s) {
  size_t slash = s.rfind('/');
  return slash == std::string_view::npos ? s : s.substr(slash + 1);
}

void link_candidates(const FragmentId& source, const std::vector<const FragmentId*>& candidates, EdgeMap& edges,
                     double weight, double reverse_factor) {
  for (const FragmentId* candidate : candidates)
    if (!(*candidate == source)) add_edge_with_reverse(edges, source, *candidate, weight, reverse_factor);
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

RepresentativeMap representative_fragment_by_path(std::span<const Fragment> fragments) {
  return representatives(fragments.size(), [&](size_t i) -> const Fragment& { return fragments[i]; });
}

RepresentativeMap representative_fragment_by_path_refs(std::span<const Fragment* const> fragments) {
  return representatives(fragments.size(), [&](size_t i) -> const Fragment& { return *fragments[i]; });
}

ReferenceIndex build_reference_index(std::span<const Fragment> fragments, RepoRoot root) {
  ReferenceIndex index;
  for (const Fragment& f : fragments) {
    if (auto name = path_file_name(f.path())) index.by_file_name[to_lower(*name)].push_back(f.id);
  }
  const RepresentativeMap reps = representative_fragment_by_path(fragments);
  std::unordered_set<std::string_view> seen;
  for (const Fragment& f : fragments) {
    const std::string& path = f.path();
    if (!seen.insert(path).second) continue;
    std::optional<std::string> stripped = root ? strip_root(path, *root) : std::nullopt;
    std::string key = to_lower(stripped ? *stripped : path);
    const auto position = static_cast<uint32_t>(index.entries.size());
    std::string_view rest = key;
    while (!rest.empty()) {
      size_t slash = rest.find('/');
      std::string_view piece = rest.substr(0, slash);
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
      if (piece.empty()) continue;
      std::vector<uint32_t>& list = index.by_segment[std::string(piece)];
      if (list.empty() || list.back() != position) list.push_back(position);
    }
    index.entries.push_back({std::move(key), reps.at(path)});
  }
  if (root) index.root = std::string(*root);
  return index;
}

void index_names(NameMap& name_map, std::unordered_set<std::string> names, const FragmentId& id) {
  for (const std::string& name : names) name_map[to_lower(name)].push_back(id);
}

void link_reference(const FragmentId& source, std::string_view reference, const ReferenceIndex& index,
                    EdgeMap& edges, double weight, double reverse_factor) {
  if (reference.find('/') != std::string_view::npos) {
    link_path_reference(source, reference, index, edges, weight, reverse_factor);
    return;
  }
  const std::string key = to_lower(reference);
  auto it = index.by_segment.find(key);
  if (it == index.by_segment.end()) {
    link_path_reference(source, reference, index, edges, weight, reverse_factor);
    return;
  }
  std::vector<const FragmentId*> candidates;
  for (uint32_t position : it->second) {
    const ReferenceEntry& entry = index.entries[position];
    const std::string& p = entry.path_key;
    if (p == key || (p.size() > key.size() && p.ends_with(key) && p[p.size() - key.size() - 1] == '/'))
      candidates.push_back(&entry.id);
  }
  if (candidates.empty()) {
    link_path_reference(source, reference, index, edges, weight, reverse_factor);
    return;
  }
  if (candidates.size() > kMaxLinkCandidates) return;
  link_candidates(source, candidates, edges, weight, reverse_factor);
}

void link_path_reference(const FragmentId& source, std::string_view reference, const ReferenceIndex& index,
                         EdgeMap& edges, double weight, double reverse_factor) {
  while (!reference.empty() && reference.front() == '/') reference.remove_prefix(1);
  while (!reference.empty() && reference.back() == '/') reference.remove_suffix(1);
  if (reference.empty()) return;
  const std::string r = to_lower(reference);
  auto it = index.by_segment.find(std::string(after_last_slash(r)));
  if (it == index.by_segment.end()) return;
  std::string slash_r(1, '/');
  slash_r += r;
  const std::string r_slash = r + '/';
  const std::string inner = slash_r + '/';
  std::vector<const FragmentId*> candidates;
  for (uint32_t position : it->second) {
    const ReferenceEntry& entry = index.entries[position];
    const std::string& p = entry.path_key;
    if (p == r || p.ends_with(slash_r) || p.starts_with(r_slash) || p.find(inner) != std::string::npos)
      candidates.push_back(&entry.id);
  }
  if (candidates.empty() || candidates.size() > kMaxLinkCandidates) return;
  link_candidates(source, candidates, edges, weight, reverse_factor);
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
