#pragma once
// Masking of configuration values that are secrets by position rather than
// by shape: the values of environment files (.env, prod.env, .envrc ...) and
// of the assignments in environment scripts (env.sh, hadoop-env.sh ...), the
// data: and stringData: values of Kubernetes Secret manifests in YAML (block
// or flow style, JSON included) or JSON, templates of them ("secret.yaml.j2")
// included, and the literals of kustomize's secretGenerator entries. Keys stay,
// so that a reader still sees what the file defines; every value is replaced
// by "[REDACTED:env_value]" or "[REDACTED:secret_data]" (in quotes for a
// JSON value, so that the JSON keeps its shape), and the lines of a
// multi-line value are emptied, so that line numbers still hold.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sanitize/sanitize.h"

namespace quorvel {

// A name of at least 4 bytes starting with ".env" (".env", ".env.local",
// ".envrc"), or the extension "env" ("prod.env"); any case.
bool is_environment_file_path(std::string_view path);

// Whether mask_config_values can change a fragment of `path`: an environment
// file or script, a YAML or JSON file (.yaml, .yml, .json, also as a template
// such as ".yaml.j2" or ".yml.tpl"), or a kustomization
// ("kustomization.yaml", "kustomization.yml", "Kustomization").
bool may_hold_config_values(std::string_view path);

// The masks of one file's values: found once, from the file's whole text or
// from a fragment read on its own, and then applied to fragments, so that a
// file of many fragments is scanned once.
class ConfigValueMasks {
 public:
  // The masks of the file at `path` from its whole text. `stop` is asked
  // now and then during the scan; when it answers true the scan ends and the
  // result is none.
  static std::optional<ConfigValueMasks> of_file(std::string_view path, std::string_view file_text,
                                                 const std::function<bool()>& stop = {});
  // The masks of a fragment read on its own, failing closed (see
  // mask_config_values).
  static ConfigValueMasks of_fragment(std::string_view path, std::string_view fragment_text);
  // The masks of a fragment of a file whose scan was stopped: in a YAML or
  // JSON file every value, keys kept; in an environment file or script as
  // of_fragment.
  static ConfigValueMasks of_fragment_of_unscanned_file(std::string_view path, std::string_view fragment_text);

  // The text of a fragment that holds the lines from `first_line` (0-based)
  // on, masked, and the report: the number of values masked in it and the
  // category.
  std::pair<std::string, RedactionReport> apply(std::string_view fragment_text, size_t first_line) const;

 private:
  // How a text is read: as the whole file, as a fragment on its own, or as
  // a fragment all of whose values are masked.
  enum class Reading : uint8_t { File, Fragment, EveryValue };
  static std::optional<ConfigValueMasks> scan(std::string_view path, std::string_view text, Reading reading,
                                              const std::function<bool()>* stop);
  struct MaskedLine {
    size_t index;              // 0-based line of the file
    std::string text;          // the replacement (without "\r")
    uint32_t first_value = 0;  // the values it belongs to (1-based, consecutive)
    uint32_t last_value = 0;
  };
  std::vector<MaskedLine> lines_;  // ascending
  std::string_view category_;
};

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
