#pragma once
// Masking of configuration values that are secrets by position rather than
// by shape: the values of environment files (.env, prod.env, .envrc ...) and
// of the assignments in environment scripts (env.sh, hadoop-env.sh ...), the
// data: and stringData: values of Kubernetes Secret manifests in YAML or
// JSON, and the literals of kustomize's secretGenerator entries. Keys stay,
// so that a reader still sees what the file defines; every value is replaced
// by "[REDACTED:env_value]" or "[REDACTED:secret_data]" (in quotes for a
// JSON value, so that the JSON keeps its shape), and the lines of a
// multi-line value are emptied, so that line numbers still hold.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "sanitize/sanitize.h"

namespace quorvel {

// A name of at least 4 bytes starting with ".env" (".env", ".env.local",
// ".envrc"), or the extension "env" ("prod.env"); any case.
bool is_environment_file_path(std::string_view path);

// Whether mask_config_values can change a fragment of `path`: an environment
// file or script, a YAML or JSON file (.yaml, .yml, .json), or a
// kustomization ("kustomization.yaml", "kustomization.yml", "Kustomization").
bool may_hold_config_values(std::string_view path);

// Masks the values in one fragment of the file at `path` that lie in an
// environment file or script, in a Secret manifest's data: or stringData:
// blocks (in JSON: of an object whose "kind" is "Secret"), or in the
// literals of a kustomization's secretGenerator entries.
//
// `fragment_text` is the fragment's content, lines `fragment_start_line`
// (1-based; 0 counts as 1) onward of the file. `file_text` is the whole file
// at the same revision: a fragment of a Secret usually holds neither its
// kind: line nor its data: key, so only the file tells which lines are
// secret. Without it the fragment is read on its own, failing closed: a YAML
// fragment that holds a data: or stringData: block but no kind: line, a JSON
// object with data or stringData but no kind, and literals under no
// generator key in a kustomization are treated as secret.
//
// Returns the masked text (the input unchanged for any other file) and the
// report: the number of values masked in this fragment and the category.
std::pair<std::string, RedactionReport> mask_config_values(std::string_view path, std::string_view fragment_text,
                                                           uint32_t fragment_start_line,
                                                           std::optional<std::string_view> file_text);

}  // namespace quorvel
