#pragma once
// Kubernetes manifests: the text rules that recognise a manifest among YAML
// files and read its kind, name, labels, Service selector and references
// (plain regular expressions and line arithmetic, no YAML parser), and the
// builder that rebuilds manifest documents from the run's fragments and links
// references to the ConfigMaps, Secrets, Services and claims they name,
// Services to the workloads they select, and manifests that run the same
// image to each other.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "edges/base.h"
#include "types/fragment.h"
#include "util/regex.h"

namespace quorvel {

// ---- Text rules ----

// The 21 kinds that make a YAML document a manifest.
const std::unordered_set<std::string_view>& kubernetes_kinds();
// The 7 kinds whose labels Service selectors are matched against.
const std::unordered_set<std::string_view>& workload_kinds();

// A YAML path whose text has an apiVersion: line and whose first kind: line
// names a manifest kind.
bool is_kubernetes_manifest(std::string_view path, std::string_view text);

struct KindAndName {
  std::optional<std::string> kind;
  std::optional<std::string> name;
};
// The declared kind (first kind: line) and resource name of a manifest text.
KindAndName manifest_kind_and_name(std::string_view text);

// Bytes of the indented block that starts the text: leading blank lines, the
// first non-blank line, and the following lines that are blank or indented at
// least as deep.
size_t indented_block_length(std::string_view text);

struct LabelEntry {
  std::string value;
  size_t start;  // first byte of the block the pair was read from
  size_t end;    // its last byte (inclusive)
};
using LabelMap = std::unordered_map<std::string, LabelEntry>;

struct KeyValuePair {
  std::string key;
  std::string value;
  size_t start;
  size_t end;
};
// The key: value lines of a text, each tagged with the given offsets.
std::vector<KeyValuePair> key_value_pairs(std::string_view text, size_t start, size_t end);

// The label pairs of every block `pattern` finds (group 1), later blocks
// winning per key.
LabelMap label_map(const Regex& pattern, std::string_view text);
// The labels: blocks of a text (metadata and pod template labels merged).
LabelMap manifest_labels(std::string_view text);

struct Selector {
  std::unordered_map<std::string, std::string> pairs;
  size_t start = 0;
  size_t end = 0;  // inclusive
};
// A Service's selector: every matchLabels block merged, else its first plain
// selector block; empty when it has none.
Selector service_selector(std::string_view text);

// The directories whose manifests share a layout with the given manifests:
// each parent directory, and for a base/overlays/templates/manifests
// directory its parent as well ("" for a file at the top).
std::unordered_set<std::string> kustomize_directories(std::span<const std::string> paths);

// ---- Builder ----

// One Kubernetes document of a YAML file, rebuilt from the file's fragments.
struct ManifestDocument {
  struct Piece {
    uint32_t start_line;
    uint32_t end_line;
    FragmentId id;
  };
  std::string text;                 // every line followed by "\n"
  std::vector<size_t> line_starts;  // byte offset of each line
  uint32_t first_line = 1;          // 1-based line of the first line in the file
  std::vector<Piece> fragments;     // overlapping fragments, in id order
  FragmentId representative;
};

// The documents of the YAML files among `fragments` that are manifests, files
// in path byte order, each file's documents in line order.
std::vector<ManifestDocument> manifest_documents(std::span<const Fragment> fragments);

// The fragment of the document covering the lines of byte offsets a and b
// with the smallest span; the representative when none covers both.
const FragmentId& innermost_fragment_at(const ManifestDocument& document, size_t a, size_t b);

class KubernetesEdgeBuilder : public EdgeBuilder {
 public:
  EdgeMap build(std::span<const Fragment> fragments, RepoRoot root) const override;
  std::vector<std::string> related_files(std::span<const std::string> changed,
                                         std::span<const std::string> candidates, RepoRoot root,
                                         const FileTextIndex* texts) const override;
  std::string name() const override;
};

std::unique_ptr<EdgeBuilder> make_kubernetes_edge_builder();

}  // namespace quorvel
