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

struct KindAndName {
  std::optional<std::string> kind;
  std::optional<std::string> name;
};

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

struct Selector {
  std::unordered_map<std::string, std::string> pairs;
  size_t start = 0;
  size_t end = 0;  // inclusive
};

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
