/*
 * Turns YAML fragments into edges in two stages. The fragments of each file are first laid back
 * over their line numbers, cut into documents at separator lines, and kept only when they read as
 * manifests. The builder then walks the documents twice: one pass indexes declared names, workload
 * labels and images, and the next looks up each document's references, selectors and images in
 * those indexes. Matches are byte offsets into the rebuilt text, which are mapped back to file
 * lines and so to the smallest fragment holding them. The indexes keep pointers into the document
 * list, so that list must stay unchanged until the edges are done.
 */
#include "edges/config_edges/kubernetes.h"

#include <algorithm>
#include <map>
#include <memory_resource>
#include <set>
#include <span>
#include <unordered_map>
#include <vector>

#include "edges/config_edges/common.h"
#include "edges/config_edges/kubernetes_internal.h"
#include "edges/helpers_references.h"
#include "edges/helpers_semantic.h"
#include "languages/languages.h"
#include "resource/run_state.h"
#include "types/arena_texts.h"
#include "util/immortal.h"
#include "util/paths.h"
#include "util/text.h"
#include "util/stop_poll.h"

namespace quorvel {

namespace {

using SV = std::string_view;

// This pattern and the next allow no leading whitespace, so an apiVersion: or kind: nested deeper
// in a document is not taken for its own.
const LazyRegex kApiVersion(R"re((?m)^apiVersion:\s?([^\s#]{1,100}))re");
const LazyRegex kKind(R"re((?m)^kind:\s?(\w{1,100}))re");
// In the name patterns group 1 stops at a quote, a # or the line end. From `name: "web"` it takes
// web, and from `name: web # main` it takes web with a trailing blank, which is why readers trim
// it. Here the name must also be the first key under metadata:.
const LazyRegex kMetadataName(R"re((?m)^metadata:\s*\n\s{2,4}name:\s?['"]?([^'"#\n]{1,200}))re");
const LazyRegex kIndentedName(R"re((?m)^\s{1,20}name:\s?['"]?([^'"#\n]{1,200}))re");
// The reference patterns that span two lines need the name to be the first key below the reference
// key.
const LazyRegex kConfigMapRef(R"re((?m)configMapRef:\s?\n\s{1,20}name:\s?['"]?([^'"#\n]{1,200}))re");
const LazyRegex kSecretRef(R"re((?m)secretRef:\s?\n\s{1,20}name:\s?['"]?([^'"#\n]{1,200}))re");
const LazyRegex kConfigMapKeyRef(R"re((?m)configMapKeyRef:\s?\n\s{1,20}name:\s?['"]?([^'"#\n]{1,200}))re");
const LazyRegex kConfigMapName(R"re((?m)configMapName:\s?['"]?([^'"#\n]{1,200}))re");
const LazyRegex kSecretKeyRef(R"re((?m)secretKeyRef:\s?\n\s{1,20}name:\s?['"]?([^'"#\n]{1,200}))re");
const LazyRegex kSecretName(R"re((?m)secretName:\s?['"]?([^'"#\n]{1,200}))re");
const LazyRegex kServiceName(R"re((?m)serviceName:\s?['"]?([^'"#\n]{1,200}))re");
const LazyRegex kServiceBlockName(R"re((?m)service:\s?\n\s{1,20}name:\s?['"]?([^'"#\n]{1,200}))re");
// Only whitespace may come before the key on its line, and the longer limit of 300 leaves room for
// a registry path and tag.
const LazyRegex kImage(R"re((?m)^\s{1,20}image:\s?['"]?([^'"#\n]{1,300}))re");
const LazyRegex kMatchLabels(
    R"re((?m)selector:\s?\n\s{1,20}matchLabels:\s?\n((?:\s{1,20}[a-zA-Z0-9_./-]{1,100}:\s?[^\n:]+\n){1,50}))re");
// Matching is case-sensitive, so a matchLabels: block is not read as labels. Each pair line must
// end in a line feed; manifest_documents writes one after every line, so a block at the very end
// of a document still counts in full. The captured lines may be less indented than the first one,
// so the group has to be cut with indented_block_length before use.
const LazyRegex kLabels(R"re((?m)labels:\s?\n((?:\s{1,20}[a-zA-Z0-9_./-]{1,100}:\s?[^\n:]+\n){1,50}))re");
// A pair must fill its whole line, and its value may hold only letters, digits and _ . / -, with
// optional quotes around it. Other lines of a block are passed over.
const LazyRegex kKeyValueLine(
    R"re((?m)^\s{0,20}([a-zA-Z0-9_./-]{1,100}):\s?['"]?([a-zA-Z0-9_./-]{1,100})['"]?\s{0,10}$)re");
const LazyRegex kSelector(R"re((?m)selector:\s?\n((?:\s{1,20}[a-zA-Z0-9_./-]{1,100}:\s?[^\n:]+\n){1,50}))re");
const LazyRegex kConfigMapVolume(R"re((?m)configMap:\s?\n\s{1,20}name:\s?['"]?([^'"#\n]{1,200}))re");
const LazyRegex kSecretVolume(R"re((?m)secret:\s?\n\s{1,20}secretName:\s?['"]?([^'"#\n]{1,200}))re");
const LazyRegex kClaimName(R"re((?m)persistentVolumeClaim:\s?\n\s{1,20}claimName:\s?['"]?([^'"#\n]{1,200}))re");

// Shared by every kind of edge made here; only the forward weight differs by the reason for the
// link.
constexpr double kReverseFactor = 0.45;
constexpr double kConfigMapWeight = 0.7;
constexpr double kSecretWeight = 0.7;
constexpr double kServiceWeight = 0.6;
constexpr double kClaimWeight = 0.65;
constexpr double kSelectorWeight = 0.55;
constexpr double kImageWeight = 0.4;
// An image run by more documents than this links none of them.
constexpr size_t kMaxImageDocuments = 8;

// The views in the set point into `text`, so it must outlive the set; the callers pass string
// literals. Empty pieces are dropped, so a stray blank in a list adds no empty kind.
std::unordered_set<SV> split_kinds(SV text) {
  std::unordered_set<SV> set;
  for (SV w : split_every(text, ' '))
    if (!w.empty()) set.insert(w);
  return set;
}

constexpr SV kLayoutDirs[] = {"base", "overlays", "templates", "manifests"};

// Empty only when the pattern does not match at all: a group of nothing but blanks gives an empty
// string, not nullopt.
std::optional<std::string> first_group_trimmed(const Regex& pattern, SV text) {
  auto m = pattern.find(text);
  if (!m) return std::nullopt;
  return std::string(trim_whitespace(m->group(text, 1)));
}

// Lines of a text, each with its terminating "\n" (the last may lack it).
std::vector<SV> lines_with_breaks(SV text) {
  std::vector<SV> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t nl = text.find('\n', pos);
    const size_t end = nl == SV::npos ? text.size() : nl + 1;
    lines.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  return lines;
}

// A blank line counts its line break as indentation too, so callers rule out blank lines before
// comparing indents.
size_t indent_of(SV line) { return line.size() - trim_leading_whitespace(line).size(); }

// Kind indexes of the declaring kinds.
enum DeclaringKind { kConfigMap, kSecret, kService, kClaim, kDeclaringKinds };

std::optional<DeclaringKind> declaring_kind(SV kind) {
  if (kind == "ConfigMap") return kConfigMap;
  if (kind == "Secret") return kSecret;
  if (kind == "Service") return kService;
  if (kind == "PersistentVolumeClaim") return kClaim;
  return std::nullopt;
}

using NameIndex = std::unordered_map<std::string, std::vector<FragmentId>>;

// Patterns that all name a resource of one kind, looked up in that kind's index and linked with
// one weight.
struct ReferenceGroup {
  std::vector<const LazyRegex*> patterns;
  DeclaringKind kind;
  double weight;
};

// Patterns of one group may overlap: a secret volume's secretName: line is found by both
// kSecretName and kSecretVolume. link_named_references skips the second hit because both lead to
// the same index entry from the same fragment.
const std::vector<ReferenceGroup>& reference_groups() {
  static const Immortal<std::vector<ReferenceGroup>> groups(std::vector<ReferenceGroup>{
      {{&kConfigMapKeyRef, &kConfigMapRef, &kConfigMapName, &kConfigMapVolume}, kConfigMap, kConfigMapWeight},
      {{&kSecretKeyRef, &kSecretRef, &kSecretName, &kSecretVolume}, kSecret, kSecretWeight},
      {{&kServiceName, &kServiceBlockName}, kService, kServiceWeight},
      {{&kClaimName}, kClaim, kClaimWeight},
  });
  return *groups;
}

// Looks up each name that the group's patterns capture and links the fragment around the reference
// to every fragment indexed under that name. The kind comes from the choice of index, so a Secret
// and a ConfigMap of the same name are not mixed up.
void link_named_references(const ManifestDocument& document, const ReferenceGroup& group, const NameIndex& index,
                           EdgeMap& edges) {
  if (index.empty()) return;
  const SV text = document.text;
  // A name referred to again from the same fragment adds nothing new.
  std::set<std::pair<const std::vector<FragmentId>*, const FragmentId*>> linked;
  for (const LazyRegex* pattern : group.patterns)
    (*pattern)->for_each(text, [&](const RegexMatch& m) {
      // The index holds trimmed names, so the captured text must be trimmed the same way to be
      // found.
      auto it = index.find(std::string(trim_whitespace(m.group(text, 1))));
      if (it == index.end()) return true;
      const FragmentId& source = innermost_fragment_at(document, m.groups[1].first, m.groups[1].second);
      // Comparing addresses is enough: the index does not change during this call, and `source`
      // refers to storage inside `document`, so the same entry and fragment give the same pair of
      // pointers.
      if (!linked.emplace(&it->second, &source).second) return true;
      for (const FragmentId& target : it->second)
        if (!(target == source)) add_edge_with_reverse(edges, source, target, group.weight, kReverseFactor);
      return true;
    });
}

// An image occurrence worth indexing: trimmed, not empty, not a variable.
std::optional<std::string> image_of(SV text, const RegexMatch& m) {
  const SV image = trim_whitespace(m.group(text, 1));
  // A value such as ${IMAGE} says nothing about which image runs, and indexing it would join
  // unrelated documents that use the same variable name.
  if (image.empty() || image.front() == '$') return std::nullopt;
  return std::string(image);
}

// One image line: `document` is the position in the builder's document list, and the offsets count
// bytes in that document's text.
struct ImageUse {
  size_t document;
  size_t start, end;  // group 1, end exclusive
};

// The occurrences of one image and, once they are all indexed, the distinct
// (document, fragment) pairs holding them.
// Its lists take the arena of the table that holds it.
struct ImageEntry {
  using allocator_type = std::pmr::polymorphic_allocator<>;
  // Together with allocator_type this lets the polymorphic table hand its own memory resource to
  // each new entry, so that both lists grow in the arena and not on the default heap.
  explicit ImageEntry(const allocator_type& allocator) : uses(allocator), targets(allocator) {}
  std::pmr::vector<ImageUse> uses;
  bool too_common = false;  // in more than kMaxImageDocuments documents: links nothing
  std::pmr::vector<std::pair<size_t, const FragmentId*>> targets;
};

// The lines of one file rebuilt from its fragments (sorted by id): each file
// line keeps the first non-empty text written to it.
std::vector<std::string> rebuild_lines(std::span<const Fragment* const> file_fragments) {
  std::vector<std::string> lines;
  for (const Fragment* f : file_fragments) {
    const size_t first = std::max<uint32_t>(f->start_line(), 1) - 1;
    const SV content = *f->content;
    size_t pos = 0, i = 0;
    while (pos < content.size()) {
      const size_t nl = content.find('\n', pos);
      SV line = content.substr(pos, (nl == SV::npos ? content.size() : nl) - pos);
      // Only a carriage return that belongs to a line break is dropped, so files with CRLF endings
      // match the patterns like others.
      if (nl != SV::npos && line.ends_with('\r')) line.remove_suffix(1);
      const size_t index = first + i;
      if (lines.size() <= index) lines.resize(index + 1);
      // Overlapping fragments repeat the same lines; the first in id order that has text for a
      // line supplies it, and an empty line can still be filled by a later one.
      if (lines[index].empty()) lines[index] = std::string(line);
      ++i;
      if (nl == SV::npos) break;
      pos = nl + 1;
    }
  }
  return lines;
}

}  // namespace

// The 21 kinds that make a YAML document a manifest.
static const std::unordered_set<std::string_view>& kubernetes_kinds() {
  static const Immortal<std::unordered_set<SV>> kinds(split_kinds(
      "Deployment Service ConfigMap Secret Ingress Pod ReplicaSet StatefulSet DaemonSet Job CronJob "
      "PersistentVolume PersistentVolumeClaim ServiceAccount Role RoleBinding ClusterRole ClusterRoleBinding "
      "NetworkPolicy HorizontalPodAutoscaler Namespace "));
  return *kinds;
}

// The 7 kinds whose labels Service selectors are matched against.
static const std::unordered_set<std::string_view>& workload_kinds() {
  static const Immortal<std::unordered_set<SV>> kinds(
      split_kinds("Pod Deployment StatefulSet DaemonSet ReplicaSet Job CronJob"));
  return *kinds;
}

// Only the first top-level kind: decides, so text with several documents must be split before it
// is tested if each one is to be judged by its own kind.
bool is_kubernetes_manifest(std::string_view path, std::string_view text) {
  if (!has_yaml_extension(path) || !kApiVersion->is_match(text)) return false;
  const auto kind = first_group_trimmed(*kKind, text);
  return kind && kubernetes_kinds().contains(*kind);
}

KindAndName manifest_kind_and_name(std::string_view text) {
  KindAndName out;
  out.kind = first_group_trimmed(*kKind, text);
  out.name = first_group_trimmed(*kMetadataName, text);
  // Reached when something else, such as labels:, comes first under metadata:. The first indented
  // name: line anywhere in the text is then taken, so the order of the two patterns matters.
  if (!out.name) out.name = first_group_trimmed(*kIndentedName, text);
  return out;
}

// For "  app: web\n  tier: db\nspec:\n" the first line sets an indent of 2, the second keeps it,
// and spec: at indent 0 ends the block, giving 11 + 11 = 22 bytes.
size_t indented_block_length(std::string_view text) {
  const std::vector<SV> lines = lines_with_breaks(text);
  size_t length = 0, i = 0;
  for (; i < lines.size() && trim_whitespace(lines[i]).empty(); ++i) length += lines[i].size();
  if (i == lines.size()) return length;
  const size_t block_indent = indent_of(lines[i]);
  length += lines[i].size();
  for (++i; i < lines.size(); ++i) {
    // Blank lines do not end a block, whatever their own indentation.
    if (!trim_whitespace(lines[i]).empty() && indent_of(lines[i]) < block_indent) break;
    length += lines[i].size();
  }
  return length;
}

// The key: value lines of a text, each tagged with the given offsets.
static std::vector<KeyValuePair> key_value_pairs(std::string_view text, size_t start, size_t end) {
  std::vector<KeyValuePair> out;
  kKeyValueLine->for_each(text, [&](const RegexMatch& m) {
    out.push_back({std::string(trim_whitespace(m.group(text, 1))), std::string(trim_whitespace(m.group(text, 2))),
                   start, end});
    return true;
  });
  return out;
}

// The label pairs of every block `pattern` finds (group 1), later blocks
// winning per key.
static LabelMap label_map(const Regex& pattern, std::string_view text) {
  // A captured group can run past its block. After labels:, the lines "    app: web" and "  name:
  // x" are both captured, but the block length cuts the group after the 13 bytes of the first
  // line, so name does not become a label. The entry then spans o to o + 12, its line break
  // included.
  LabelMap labels;
  pattern.for_each(text, [&](const RegexMatch& m) {
    const size_t o = m.groups[1].first;
    const SV group = m.group(text, 1);
    const size_t b = indented_block_length(group);
    // `end` is inclusive; the test for zero keeps an empty block from ending before its start.
    const size_t end = b == 0 ? o : o + b - 1;
    for (KeyValuePair& pair : key_value_pairs(group.substr(0, b), o, end))
      labels.insert_or_assign(std::move(pair.key), LabelEntry{std::move(pair.value), o, end});
    return true;
  });
  return labels;
}

LabelMap manifest_labels(std::string_view text) { return label_map(*kLabels, text); }

Selector service_selector(std::string_view text) {
  Selector selector;
  const LabelMap match_labels = label_map(*kMatchLabels, text);
  if (!match_labels.empty()) {
    // Starts at the largest value so that the first minimum replaces it. The range ends up
    // covering all the blocks that supplied pairs, from the earliest first byte to the latest last
    // byte.
    selector.start = SIZE_MAX;
    for (const auto& [key, entry] : match_labels) {
      selector.pairs.emplace(key, entry.value);
      selector.start = std::min(selector.start, entry.start);
      selector.end = std::max(selector.end, entry.end);
    }
    return selector;
  }
  const auto m = kSelector->find(text);
  if (!m) return selector;
  const size_t o = m->groups[1].first;
  const SV group = m->group(text, 1);
  const size_t b = indented_block_length(group);
  selector.start = o;
  selector.end = b == 0 ? o : o + b - 1;
  // The selector keeps a single range for all its pairs, set just above, so the offsets of the
  // single pairs are unused and passed as zero.
  for (KeyValuePair& pair : key_value_pairs(group.substr(0, b), 0, 0))
    selector.pairs.insert_or_assign(std::move(pair.key), std::move(pair.value));
  return selector;
}

std::unordered_set<std::string> kustomize_directories(std::span<const std::string> paths) {
  RelatedFilesStop never(nullptr);
  return kustomize_directories(paths, never);
}

// For app/base/deploy.yaml the set receives app/base and, because base is a layout directory, also
// app, which brings in siblings such as app/overlays. When stopped it returns what it has so far,
// so a caller must ask `stop` before relying on the result.
std::unordered_set<std::string> kustomize_directories(std::span<const std::string> paths, RelatedFilesStop& stop) {
  std::unordered_set<std::string> dirs;
  for (const std::string& path : paths) {
    if (stop.should_stop()) break;
    const std::optional<std::string> d = parent_key(path);
    if (!d) continue;
    dirs.insert(*d);
    const auto last = path_file_name(*d);
    if (!last || std::find(std::begin(kLayoutDirs), std::end(kLayoutDirs), *last) == std::end(kLayoutDirs)) continue;
    if (auto parent = parent_key(*d)) dirs.insert(*parent);
  }
  return dirs;
}

// The map's keys and pointers refer to the fragments passed in, and file_fragments holds pointers
// only, so the fragments must stay alive for the whole call. The returned documents own their text
// and copy the ids, and do not depend on the arena.
std::vector<ManifestDocument> manifest_documents(std::span<const Fragment> fragments) {
  // Ascending path bytes. In an arena: a build stopped on a huge change
  // frees a few large blocks, not a node and a list per file.
  Arena arena;
  auto& files = arena_table<std::pmr::map<SV, std::pmr::vector<const Fragment*>>>(arena);
  for (const Fragment& f : fragments)
    if (has_yaml_extension(f.path())) files[f.path()].push_back(&f);

  std::vector<ManifestDocument> documents;
  // The documents end with the run (the build then offers no edges).
  const RunPtr run = current_run();
  for (auto& [path, file_fragments] : files) {
    if (run && run_stop_requested(*run)) break;
    // The window below needs this order to follow the start lines as well, because it stops taking
    // fragments at the first one that starts after the document.
    std::sort(file_fragments.begin(), file_fragments.end(),
              [](const Fragment* a, const Fragment* b) { return a->id < b->id; });
    const std::vector<std::string> lines = rebuild_lines(file_fragments);
    // The fragments that may overlap the document at hand, in id order: the
    // documents come in line order, so a fragment joins the window once the
    // documents reach its first line and leaves it after its last (a file
    // of many documents is not scanned once per document).
    std::vector<const Fragment*> window;
    size_t next = 0;
    size_t i = 0;
    while (i < lines.size()) {
      // Only a line that is exactly --- apart from trailing whitespace separates documents. Runs
      // of separators are skipped here, so they make no empty document.
      if (trim_trailing_whitespace(lines[i]) == "---") {
        ++i;
        continue;
      }
      const size_t first = i;  // 0-based
      ManifestDocument doc;
      for (; i < lines.size() && trim_trailing_whitespace(lines[i]) != "---"; ++i) {
        // Recorded before the line is appended, so it is the offset of the line's first byte: "a:
        // 1" and "b: 2" give 0 and 5.
        doc.line_starts.push_back(doc.text.size());
        doc.text += lines[i];
        doc.text += '\n';
      }
      // Leaving here without touching the window is fine: `next` stays where it was, and the next
      // manifest of the file takes in the skipped fragments and drops those that ended before it.
      if (!is_kubernetes_manifest(path, doc.text)) continue;
      doc.first_line = static_cast<uint32_t>(first + 1);
      const auto last_line = static_cast<uint32_t>(i);  // 1-based line of the document's last line
      const Fragment* representative = nullptr;
      for (; next < file_fragments.size() && std::max<uint32_t>(file_fragments[next]->start_line(), 1) <= last_line;
           ++next)
        window.push_back(file_fragments[next]);
      std::erase_if(window, [&](const Fragment* f) { return f->end_line() < doc.first_line; });
      for (const Fragment* f : window) {
        doc.fragments.push_back({f->start_line(), f->end_line(), f->id});
        // Sorted by id already: the first of the largest token count wins ties.
        if (!representative || f->token_count > representative->token_count) representative = f;
      }
      // Without a fragment there is no id for an edge to start from or point to.
      if (!representative) continue;
      doc.representative = representative->id;
      documents.push_back(std::move(doc));
    }
  }
  return documents;
}

// The result refers to storage inside `document`, so it is valid only while the document stays in
// place. `a` must not lie after `b`. An exclusive end may be passed for a match within one line,
// since that offset is at most the line's own line break and still maps to the same line.
const FragmentId& innermost_fragment_at(const ManifestDocument& document, size_t a, size_t b) {
  auto line_of = [&](size_t x) {
    const auto k = static_cast<uint32_t>(
        std::upper_bound(document.line_starts.begin(), document.line_starts.end(), x) - document.line_starts.begin());
    return k == 0 ? document.first_line : document.first_line + k - 1;
  };
  const uint32_t la = line_of(a), lb = line_of(b);
  const ManifestDocument::Piece* best = nullptr;
  for (const ManifestDocument::Piece& p : document.fragments) {
    if (p.start_line > la || p.end_line < lb) continue;
    if (!best) {
      best = &p;
      continue;
    }
    const uint32_t span = p.end_line - p.start_line, best_span = best->end_line - best->start_line;
    // The smaller span wins, then the earlier start, then the smaller id, so the choice is the
    // same on every run.
    if (span != best_span ? span < best_span
                          : (p.start_line != best->start_line ? p.start_line < best->start_line : p.id < best->id))
      best = &p;
  }
  return best ? best->id : document.representative;
}

std::string KubernetesEdgeBuilder::name() const { return builder_name_from_type("KubernetesEdgeBuilder"); }

EdgeMap KubernetesEdgeBuilder::build(std::span<const Fragment> fragments, RepoRoot) const {
  EdgeMap edges;
  const std::vector<ManifestDocument> documents = manifest_documents(fragments);
  if (documents.empty()) return edges;

  // Declarations, workloads and images of the manifest documents, in one pass.
  NameIndex names[kDeclaringKinds];
  struct Workload {
    size_t document;
    LabelMap labels;
  };
  std::vector<Workload> workloads;
  // The tables by image and by label pair live in an arena, their texts
  // kept there: a build stopped on a huge change frees a few large blocks,
  // not a node, a text and lists per entry.
  Arena arena;
  auto& images = arena_table<std::pmr::unordered_map<SV, ImageEntry>>(arena);
  std::vector<KindAndName> kinds(documents.size());
  const RunPtr run = current_run();
  for (size_t n = 0; n < documents.size(); ++n) {
    // No edge has been added yet, so stopping in this pass returns an empty map.
    if (step_due(n, FragmentPoller::kDefaultPeriod) && run && run_stop_requested(*run)) return edges;
    const ManifestDocument& doc = documents[n];
    kinds[n] = manifest_kind_and_name(doc.text);
    const KindAndName& kn = kinds[n];
    if (kn.kind && kn.name)
      if (auto declaring = declaring_kind(*kn.kind)) names[*declaring][*kn.name].push_back(doc.representative);
    if (kn.kind && workload_kinds().contains(*kn.kind)) {
      LabelMap labels = manifest_labels(doc.text);
      if (!labels.empty()) workloads.push_back({n, std::move(labels)});
    }
    kImage->for_each(doc.text, [&](const RegexMatch& m) {
      if (auto image = image_of(doc.text, m)) {
        // Looked up with the temporary string first, so that the arena keeps one copy of the text
        // per distinct image; the key must view that copy, as the temporary is gone after this
        // match.
        auto it = images.find(*image);
        if (it == images.end()) it = images.try_emplace(keep_text(arena, *image)).first;
        it->second.uses.push_back({n, m.groups[1].first, m.groups[1].second});
      }
      return true;
    });
  }
  for (NameIndex& index : names) drop_crowded_names(index);
  // Each occurrence's fragment is found once, and an image repeated within a
  // fragment is one target: repeated image lines cost their number, not its
  // square.
  for (auto& [image, entry] : images) {
    std::vector<size_t> distinct;
    for (const ImageUse& use : entry.uses)
      if (std::find(distinct.begin(), distinct.end(), use.document) == distinct.end()) {
        distinct.push_back(use.document);
        // The list never grows past nine entries, which keeps the linear search above cheap even
        // for an image used everywhere. Eight documents still link; the ninth makes the image too
        // common.
        if (distinct.size() > kMaxImageDocuments) break;
      }
    entry.too_common = distinct.size() > kMaxImageDocuments;
    if (entry.too_common) continue;
    std::set<std::pair<size_t, const FragmentId*>> seen;
    for (const ImageUse& use : entry.uses) {
      // The pointer stays good because `documents` is const and outlives the table.
      const FragmentId* target = &innermost_fragment_at(documents[use.document], use.start, use.end);
      if (seen.emplace(use.document, target).second) entry.targets.emplace_back(use.document, target);
    }
  }
  // Workloads by label pair, so that a selector visits only the workloads
  // holding one of its pairs.
  auto& workloads_by_pair = arena_table<std::pmr::unordered_map<SV, std::pmr::vector<size_t>>>(arena);
  for (size_t w = 0; w < workloads.size(); ++w)
    for (const auto& [key, entry] : workloads[w].labels) {
      // A line feed cannot occur in a key or value that kKeyValueLine accepts, so two different
      // pairs cannot join into the same text. The selector lookup below must build its text in the
      // same way.
      const std::string pair = key + '\n' + entry.value;
      auto it = workloads_by_pair.find(pair);
      if (it == workloads_by_pair.end()) it = workloads_by_pair.try_emplace(keep_text(arena, pair)).first;
      // Keys are unique within a label map, so a workload appears at most once in the list of a
      // pair.
      it->second.push_back(w);
    }

  // Then the edges of each document: the names it refers to, the workloads
  // its selectors pick and the documents that share its images.
  FragmentPoller poller;
  for (size_t n = 0; n < documents.size(); ++n) {
    if (poller.should_stop_at(n, edges)) return edges;
    const ManifestDocument& doc = documents[n];
    for (const ReferenceGroup& group : reference_groups()) link_named_references(doc, group, names[group.kind], edges);

    if (kinds[n].kind == "Service") {
      const Selector selector = service_selector(doc.text);
      if (!selector.pairs.empty()) {
        const FragmentId& source = innermost_fragment_at(doc, selector.start, selector.end);
        const std::pmr::vector<size_t>* visit = nullptr;
        // Any workload that matches must be in the list of every pair, so the shortest list is
        // enough to visit: with 40 workloads under one pair and 3 under another, only the 3 are
        // checked. A pair that no workload has means no match at all, and the null `visit` leaves
        // the loop below empty.
        for (const auto& [key, value] : selector.pairs) {
          auto it = workloads_by_pair.find(key + '\n' + value);
          if (it == workloads_by_pair.end()) {
            visit = nullptr;
            break;
          }
          if (!visit || it->second.size() < visit->size()) visit = &it->second;
        }
        // A selector links to as many workloads as a name may.
        size_t selected_count = 0;
        for (size_t w : visit ? std::span<const size_t>(*visit) : std::span<const size_t>()) {
          if (selected_count == kMaxNameFragments) break;
          const LabelMap& labels = workloads[w].labels;
          size_t lo = SIZE_MAX, hi = 0;
          bool selected = true;
          // The visited list vouches for one pair only, so all of them are compared here. Along
          // the way lo and hi grow to cover the blocks of the matched labels, and the target is
          // the smallest fragment around them.
          for (const auto& [key, value] : selector.pairs) {
            auto it = labels.find(key);
            if (it == labels.end() || it->second.value != value) {
              selected = false;
              break;
            }
            lo = std::min(lo, it->second.start);
            hi = std::max(hi, it->second.end);
          }
          if (!selected) continue;
          // Counted before the self-link test, so a workload in the Service's own fragment uses up
          // one of the allowed links too.
          ++selected_count;
          const FragmentId& target = innermost_fragment_at(documents[workloads[w].document], lo, hi);
          if (!(target == source)) add_edge_with_reverse(edges, source, target, kSelectorWeight, kReverseFactor);
        }
      }
    }

    std::set<std::pair<const ImageEntry*, const FragmentId*>> linked_images;
    kImage->for_each(doc.text, [&](const RegexMatch& m) {
      const auto image = image_of(doc.text, m);
      if (!image) return true;
      auto it = images.find(*image);
      if (it == images.end() || it->second.too_common) return true;
      const FragmentId& source = innermost_fragment_at(doc, m.groups[1].first, m.groups[1].second);
      if (!linked_images.emplace(&it->second, &source).second) return true;
      for (const auto& [document, target] : it->second.targets)
        if (document != n && !(*target == source))
          add_edge_with_reverse(edges, source, *target, kImageWeight, kReverseFactor);
      return true;
    });
  }
  return edges;
}

// Keeps the candidates that are manifests themselves and lie under a directory derived from the
// changed manifests. The cheap path tests come first, so that text is fetched only for files that
// pass them. A stop at any point gives an empty list, not a partial one.
std::vector<std::string> KubernetesEdgeBuilder::related_files(std::span<const std::string> changed,
                                                              std::span<const std::string> candidates, RepoRoot,
                                                              const FileTextIndex* texts) const {
  // Each test below counts a step, the ones over every changed path or
  // directory included.
  RelatedFilesStop stop;
  std::vector<std::string> manifests;
  for (const std::string& path : changed) {
    if (stop.should_stop()) return {};
    if (!has_yaml_extension(path)) continue;
    const auto text = related_file_text(path, texts);
    if (text && is_kubernetes_manifest(path, *text)) manifests.push_back(path);
  }
  if (manifests.empty()) return {};
  const std::unordered_set<std::string> dirs = kustomize_directories(manifests, stop);
  std::vector<std::string> out;
  for (const std::string& candidate : candidates) {
    if (stop.should_stop()) return {};
    if (std::any_of(changed.begin(), changed.end(),
                    [&](const std::string& c) { return stop.should_stop() || paths_equal(c, candidate); }))
      continue;
    if (!has_yaml_extension(candidate)) continue;
    if (!std::any_of(dirs.begin(), dirs.end(),
                     [&](const std::string& d) { return stop.should_stop() || path_starts_with(candidate, d); }))
      continue;
    // The directory test may have passed only because of a stop, so this is checked before the
    // candidate's text is fetched.
    if (stop.stopped()) return {};
    const auto text = related_file_text(candidate, texts);
    if (text && is_kubernetes_manifest(candidate, *text)) out.push_back(candidate);
  }
  // Catches a stop that came during the last candidate, after which the loop has no further turn
  // to notice it.
  if (stop.stopped()) return {};
  return out;
}

std::unique_ptr<EdgeBuilder> make_kubernetes_edge_builder() { return std::make_unique<KubernetesEdgeBuilder>(); }

}  // namespace quorvel
