#include "edges/semantic/c_family.h"

#include <map>
#include <memory_resource>
#include <optional>
#include <unordered_map>

#include "edges/helpers_fanout.h"
#include "edges/helpers_references.h"
#include "edges/helpers_semantic.h"
#include "edges/parallel.h"
#include "edges/semantic/c_family_internal.h"
#include "edges/weights.h"
#include "languages/languages.h"
#include "types/arena_texts.h"
#include "util/immortal.h"
#include "util/paths.h"
#include "util/regex.h"
#include "util/text.h"
#include "util/stop_poll.h"

namespace quorvel {

namespace {

using SV = std::string_view;

// The directive and the name it includes end at their line.
const LazyRegex kInclude("(?m)^\\s*#[^\\S\\n]*(?:include|import)[^\\S\\n]*[<\"]([^>\"\\r\\n]+)[>\"]");
// The words before the name may run on over line breaks. A line that begins
// with a statement keyword (`return f(x);`, `else g(x);`) or continues a
// comment (` * f(x)`) defines nothing: its name is a call.
const LineStartPattern kFunctionDef(
    "(?m)^\\s*+(?!(?:return|if|else|while|for|switch|case|do|goto|sizeof)\\b|\\*)(?:[\\w*&]+\\s+)+(\\w+)\\s*\\(",
    "[\\w*&\\s]*+");
const LazyRegex kTypeDef("(?m)^\\s*(?:class|struct|enum|union|typedef)\\s+([A-Z]\\w*)");
const LazyRegex kCall("\\b(\\w+)\\s*\\(");
const LazyRegex kTypeRef("\\b([A-Z]\\w*)\\b");
const LazyRegex kInheritance("(?:class|struct)\\s+(\\w+)\\s*:\\s*(?:public|protected|private)?\\s*(\\w+)");

constexpr SV kKeywords =
    "if for while switch case return sizeof typeof alignof static_assert do else goto break continue default "
    "register volatile extern typedef auto inline restrict noexcept decltype nullptr throw try catch delete new "
    "template namespace using operator";
constexpr SV kTypeStopWords =
    "NULL TRUE FALSE BOOL DWORD HANDLE VOID HRESULT LPCTSTR LPCSTR LPWSTR INT UINT LONG ULONG WORD BYTE CHAR SHORT "
    "EOF SIZE_MAX INT_MAX INT_MIN";

constexpr double kPairingWeight = 0.7;
constexpr size_t kMinNameBytes = 3;
constexpr size_t kMaxIncludeCandidates = 8;
constexpr uint64_t kPairPollPeriod = kStopPeriods.items;

const std::unordered_set<SV>& keywords() {
  static const Immortal<std::unordered_set<SV>> words(word_set(kKeywords));
  return *words;
}
const std::unordered_set<SV>& type_stop_words() {
  static const Immortal<std::unordered_set<SV>> words(word_set(kTypeStopWords));
  return *words;
}

bool is_header(SV path) { return has_extension(path, {".h", ".hpp", ".hh", ".hxx", ".h++"}); }
bool is_source(SV path) { return has_extension(path, {".c", ".cpp", ".cc", ".cxx", ".c++", ".m", ".mm"}); }

// The file name of a path as text (invalid bytes replaced); empty without one.
std::string file_name_of(SV path) {
  auto name = path_file_name(path);
  return name ? utf8_lossy(*name) : std::string();
}

using PathList = std::pmr::vector<SV>;

// Name -> distinct paths filed under it, in first-insertion order; the table
// and its names live in `arena`, the paths are views the caller keeps.
class IncludeTargetIndex {
 public:
  explicit IncludeTargetIndex(std::pmr::memory_resource& arena) : arena_(arena), entries_(arena_table<Table>(arena)) {}
  void push_unique_path(SV name, SV path) {
    auto it = entries_.find(name);
    if (it == entries_.end()) it = entries_.try_emplace(keep_text(arena_, name)).first;
    Entry& e = it->second;
    if (e.second.insert(path).second) e.first.push_back(path);
  }
  const PathList* find(SV name) const {
    auto it = entries_.find(name);
    return it == entries_.end() ? nullptr : &it->second.first;
  }

 private:
  // The paths, and the set of them.
  using Entry = std::pair<PathList, std::pmr::unordered_set<SV>>;
  using Table = std::pmr::unordered_map<SV, Entry>;
  std::pmr::memory_resource& arena_;
  Table& entries_;
};

// A table by fragment id that holds the ids' addresses.
struct IdAddressHash {
  size_t operator()(const FragmentId* id) const noexcept { return FragmentIdHash()(*id); }
};
struct SameIdAt {
  bool operator()(const FragmentId* a, const FragmentId* b) const noexcept { return *a == *b; }
};

}  // namespace

bool is_c_family_path(std::string_view path) { return c_family_extensions().contains(lowercase_extension(path)); }

std::unordered_set<std::string> collect_include_names(std::string_view text) {
  std::unordered_set<std::string> out;
  kInclude->for_each(text, [&](const RegexMatch& m) {
    const SV name = m.group(text, 1);
    if (name.find('/') != SV::npos) out.emplace(after_last(name, "/"));
    out.emplace(name);
    return true;
  });
  return out;
}

// The two header names a file stem stands for: stem.h and stem.hpp.
static std::vector<std::string> stem_include_names(std::string_view stem) {
  return {std::string(stem) + ".h", std::string(stem) + ".hpp"};
}

EdgeMap CFamilyEdgeBuilder::build(std::span<const Fragment> fragments, RepoRoot) const {
  const std::vector<const Fragment*> c =
      fragments_where(fragments, [](std::string_view p) { return is_c_family_path(p); });
  if (c.empty()) return {};
  const double include_w = edge_type_weight("c_include").weight;
  const double call_w = edge_type_weight("c_call").weight;
  const double type_w = edge_type_weight("c_type").weight;
  const double inheritance_w = edge_type_weight("c_inheritance").weight;
  const double reverse = edge_type_weight("c_include").reverse_factor;
  const RepresentativeMap reps = representative_fragment_by_path(fragments, current_run());

  // Every pattern over every text first, in parallel; the passes below use
  // the names in fragment order.
  struct Scan {
    std::unordered_set<std::string> functions, types, includes, calls, type_refs;
    std::vector<std::string> bases;
  };
  std::vector<Scan> scans(c.size());
  parallel_each(c.size(), [&](size_t i) {
    const SV text = fragment_text(*c[i]);
    Scan& scan = scans[i];
    scan.functions = kFunctionDef.group1_set(text);
    scan.types = capture_group1_set(kTypeDef, text);
    scan.includes = collect_include_names(text);
    scan.calls = capture_group1_set(kCall, text);
    scan.type_refs = capture_group1_set(kTypeRef, text);
    kInheritance->for_each(text, [&](const RegexMatch& m) { return scan.bases.emplace_back(m.group(text, 2)), true; });
  });

  // Pass A: file names, stems and definitions. The tables by file, name
  // and fragment live in one arena: a build stopped with them full frees a
  // few large blocks, not several per entry. (A fragment's own names are
  // views of its scan's names.)
  Arena arena;
  IncludeTargetIndex includes(arena);
  NameMap functions, types;
  using NameSet = std::pmr::unordered_set<SV>;
  auto& own = arena_table<std::pmr::vector<NameSet>>(arena);
  own.resize(c.size());
  const auto& kw = keywords();
  for (size_t i = 0; i < c.size(); ++i) {
    const Fragment& f = *c[i];
    const SV path = f.path();
    includes.push_unique_path(file_name_of(path), path);
    if (const std::string stem = file_stem_string(path); !stem.empty())
      for (const std::string& name : stem_include_names(stem)) includes.push_unique_path(name, path);
    for (const std::string& name : scans[i].functions) {
      if (kw.contains(name) || name.size() < kMinNameBytes) continue;
      add_pruned_name(functions, name, f.id);
      own[i].insert(name);
    }
    for (const std::string& name : scans[i].types) {
      add_pruned_name(types, name, f.id);
      own[i].insert(name);
    }
  }
  drop_ambiguous_names(functions);
  drop_ambiguous_names(types);
  // A later fragment with the same id replaces an earlier one's own names.
  auto& own_of = arena_table<std::pmr::unordered_map<const FragmentId*, size_t, IdAddressHash, SameIdAt>>(arena);
  for (size_t i = 0; i < c.size(); ++i) own_of[&c[i]->id] = i;

  // Pass B: includes, calls, type references and bases, in parallel parts
  // with the outcome of the serial loop. The map's numbers of the fragments,
  // the definers and the representatives are taken first.
  EdgeMap edges;
  std::vector<uint32_t> key(c.size());
  for (size_t i = 0; i < c.size(); ++i) key[i] = edges.number_of(c[i]->id);
  using NumberIndex = std::pmr::unordered_map<SV, std::pmr::vector<uint32_t>>;
  auto numbered = [&](const NameMap& index) -> const NumberIndex& {
    auto& out = arena_table<NumberIndex>(arena);
    for (const auto& [name, ids] : index) {
      std::pmr::vector<uint32_t>& numbers = out[SV(name)];
      for (const FragmentId& id : ids) numbers.push_back(edges.number_of(id));
    }
    return out;
  };
  const NumberIndex& function_numbers = numbered(functions);
  const NumberIndex& type_numbers = numbered(types);
  auto& representative_numbers = arena_table<std::pmr::unordered_map<SV, uint32_t>>(arena);
  for (const Fragment* f : c)
    if (auto rep = reps.find(f->path()); rep != reps.end())
      representative_numbers.try_emplace(SV(f->path()), edges.number_of(rep->second));
  std::vector<const NameSet*> own_names(c.size());
  for (size_t i = 0; i < c.size(); ++i) own_names[i] = &own[own_of.at(&c[i]->id)];

  FragmentPoller poller;
  gather_edges_in_parallel(edges, c.size(), poller, FragmentPoller::kDefaultPeriod, [&](size_t i, EdgeOffers& out) {
    const uint32_t self = key[i];
    auto link_defined = [&](const NumberIndex& index, const std::string& name, double weight) {
      if (const std::pmr::vector<uint32_t>* targets = find_in(index, SV(name)))
        for (uint32_t t : *targets)
          if (t != self) out.offer_with_reverse(self, t, weight, reverse);
    };
    for (const std::string& n : scans[i].includes) {
      const bool has_slash = n.find('/') != std::string::npos;
      const PathList* listed = includes.find(has_slash ? after_last(n, "/") : SV(n));
      if (!listed) continue;
      std::vector<SV> candidates;
      for (SV p : *listed)
        if (!has_slash || p == n || (p.size() > n.size() && p.ends_with(n) && p[p.size() - n.size() - 1] == '/'))
          candidates.push_back(p);
      if (candidates.empty() || candidates.size() > kMaxIncludeCandidates) continue;
      for (SV p : candidates) {
        const uint32_t* rep = find_in(representative_numbers, p);
        if (rep && *rep != self) out.offer_with_reverse(self, *rep, include_w, reverse);
      }
    }
    const NameSet& o = *own_names[i];
    for (const std::string& name : scans[i].calls)
      if (!kw.contains(name) && !o.count(name) && name.size() >= kMinNameBytes && !name.starts_with('_'))
        link_defined(function_numbers, name, call_w);
    const auto& stops = type_stop_words();
    for (const std::string& name : scans[i].type_refs)
      if (!stops.contains(name) && !o.count(name) && name.size() >= kMinNameBytes) link_defined(type_numbers, name, type_w);
    for (const std::string& base : scans[i].bases) link_defined(type_numbers, base, inheritance_w);
  });

  // Pass C: each header with the sources of its stem in its directory.
  // (Directories are views of the paths; a view orders as its text.)
  auto& groups = arena_table<std::pmr::map<std::pair<std::optional<SV>, SV>, PathList>>(arena);
  auto& grouped = arena_table<std::pmr::unordered_set<SV>>(arena);
  for (const Fragment* f : c) {
    const SV path = f->path();
    if (!grouped.insert(path).second) continue;
    const size_t slash = path.rfind('/');
    std::optional<SV> dir;
    if (slash != SV::npos) dir = path.substr(0, slash);
    const std::string stem = to_lower(file_stem_string(path));
    auto at = groups.find({dir, stem});
    if (at == groups.end()) at = groups.try_emplace({dir, keep_text(arena, stem)}).first;
    at->second.push_back(path);
  }
  size_t k = 0;
  for (const auto& [group, paths] : groups) {
    if (paths.size() < 2) continue;
    std::vector<SV> headers, sources;
    for (SV p : paths) {
      if (is_header(p)) headers.push_back(p);
      if (is_source(p)) sources.push_back(p);
    }
    for (SV h : headers) {
      for (SV s : sources) {
        if (poller.should_stop_at(k++, edges, kPairPollPeriod)) return edges;
        auto rh = reps.find(std::string(h)), rs = reps.find(std::string(s));
        if (rh != reps.end() && rs != reps.end())
          add_edge_with_reverse(edges, rh->second, rs->second, kPairingWeight, reverse);
      }
    }
  }
  return edges;
}

std::vector<std::string> CFamilyEdgeBuilder::related_files(std::span<const std::string> changed,
                                                           std::span<const std::string> candidates, RepoRoot root,
                                                           const FileTextIndex* texts) const {
  RelatedFilesStop stop;
  const RelatedPaths paths(root, texts);
  // The tables by path and name, and their texts, live in one arena and are
  // never destroyed: a change of a million files stopped with them full
  // frees a few large blocks, not several per file.
  Arena arena;
  const auto entry = [&](const std::string& p) { return RelatedEntry{&p, keep_text(arena, paths.rel(p))}; };
  std::vector<RelatedEntry> frontier;
  for (const std::string& p : changed) {
    if (stop.should_stop()) return {};
    if (is_c_family_path(p)) frontier.push_back(entry(p));
  }
  if (frontier.empty()) return {};
  auto& changed_set = arena_table<TextSet>(arena);
  if (!keep_paths_unless_stopped(arena, changed_set, changed, [&](const std::string& c) { return paths.rel(c); }, stop))
    return {};
  std::vector<RelatedEntry> all;
  all.reserve(candidates.size());
  for (const std::string& p : candidates) {
    if (stop.should_stop()) break;
    all.push_back(entry(p));
  }
  if (stop.stopped()) return {};

  auto& found = arena_table<TextSet>(arena);  // (views of the kept paths)
  std::vector<std::string> result;
  for (int step = 0; step < 2; ++step) {
    auto& included = arena_table<TextSet>(arena);
    auto& frontier_names = arena_table<TextSet>(arena);
    for (const RelatedEntry& f : frontier) {
      if (stop.should_stop()) return {};
      if (const SharedStr text = paths.shared_text(*f.given, f.rel))
        for (const std::string& name : collect_include_names(*text)) keep_in(arena, included, name);
      keep_in(arena, frontier_names, file_name_of(f.rel));
      if (const std::string stem = file_stem_string(f.rel); !stem.empty())
        for (const std::string& name : stem_include_names(stem)) keep_in(arena, frontier_names, name);
    }
    std::vector<const RelatedEntry*> matched;
    for (const RelatedEntry& c : all) {
      if (stop.should_stop()) return {};
      if (changed_set.count(c.rel) || found.count(c.rel) || !is_c_family_path(c.rel)) continue;
      bool match = included.count(file_name_of(c.rel)) > 0;
      if (!match) {
        if (const SharedStr text = paths.shared_text(*c.given, c.rel)) {
          for (const std::string& n : collect_include_names(*text))
            if (frontier_names.count(after_last(n, "/"))) {
              match = true;
              break;
            }
        }
      }
      if (match) matched.push_back(&c);
    }
    std::vector<RelatedEntry> next;
    for (const RelatedEntry* m : matched) {
      if (stop.should_stop()) return {};
      if (found.insert(m->rel).second) {
        result.push_back(*m->given);
        next.push_back(*m);
      }
    }
    if (next.empty()) break;
    frontier = std::move(next);
  }
  if (stop.stopped() || !sort_paths_by_components(result, stop)) return {};
  return result;
}

std::unique_ptr<EdgeBuilder> make_cfamily_edge_builder() { return std::make_unique<CFamilyEdgeBuilder>(); }

}  // namespace quorvel
