#pragma once
// The test seams of edges/config_edges/kubernetes.h: functions that its source
// file defines for its own use, declared here for the tests and benchmarks
// that check them.
#include "edges/config_edges/kubernetes.h"

namespace quorvel {

// A YAML path whose text has an apiVersion: line and whose first kind: line
// names a manifest kind.
bool is_kubernetes_manifest(std::string_view path, std::string_view text);

// The declared kind (first kind: line) and resource name of a manifest text.
KindAndName manifest_kind_and_name(std::string_view text);

// Bytes of the indented block that starts the text: leading blank lines, the
// first non-blank line, and the following lines that are blank or indented at
// least as deep.
size_t indented_block_length(std::string_view text);

// The labels: blocks of a text (metadata and pod template labels merged).
LabelMap manifest_labels(std::string_view text);

// A Service's selector: every matchLabels block merged, else its first plain
// selector block; empty when it has none.
Selector service_selector(std::string_view text);

// The directories whose manifests share a layout with the given manifests:
// each parent directory, and for a base/overlays/templates/manifests
// directory its parent as well ("" for a file at the top).
std::unordered_set<std::string> kustomize_directories(std::span<const std::string> paths);
// The same, cut short once `stop` says so.
std::unordered_set<std::string> kustomize_directories(std::span<const std::string> paths, RelatedFilesStop& stop);

// The documents of the YAML files among `fragments` that are manifests, files
// in path byte order, each file's documents in line order.
std::vector<ManifestDocument> manifest_documents(std::span<const Fragment> fragments);

}  // namespace quorvel
