/*
 * Answers two questions about Rust code from its text lines: can a file's module be named from
 * outside its crate, and which trait does a method's surrounding block belong to. The reachability
 * check climbs from the file to a src directory beside a Cargo.toml, then walks back down from
 * lib.rs, requiring a public declaration of the next module at each step. The trait lookup works
 * only on the text handed to it and climbs by indentation instead. Neither keeps state between
 * calls.
 */
#include "impact/rust_modules.h"

#include "bindings/module_paths.h"
#include "git/git_text.h"
#include "impact/line_rules.h"
#include "util/paths.h"
#include "util/text.h"

namespace quorvel {
namespace {

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Doubles as an existence test: the searches for Cargo.toml and for a module's own file only check
// whether a text came back.
std::optional<std::string> read_repo_file(const ImpactIndex& index, std::string_view rel) {
  return read_repo_text(index.store.get(), index.root, normalize_module_path(rel));
}

// An empty directory stands for the repository root, so the result must not begin with a slash.
std::string join_dir(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  return std::string(dir) + "/" + std::string(name);
}

// The line with its leading attributes (#[...], nested brackets counted)
// and white space removed.
std::string_view strip_attributes(std::string_view line) {
  line = trim_leading_whitespace(line);
  while (starts_with(line, "#[")) {
    int depth = 0;
    size_t i = 1;
    for (; i < line.size(); ++i) {
      if (line[i] == '[') ++depth;
      if (line[i] == ']' && --depth == 0) break;
    }
    // An attribute that is still open at the end of its line leaves an empty view, which matches
    // no declaration.
    if (i >= line.size()) return {};
    line = trim_leading_whitespace(line.substr(i + 1));
  }
  return line;
}

// A `pub use` line counts as well, because `pub use net::Client;` exposes part of a module that
// may itself be private. Restricted forms such as `pub(crate) mod` do not match the prefix.
bool declares_public(std::string_view text, std::string_view component) {
  for (std::string_view raw : split_lines(text)) {
    std::string_view line = strip_attributes(raw);
    if (starts_with(line, "pub mod ")) {
      std::string_view rest = trim_leading_whitespace(line.substr(8));
      if (starts_with(rest, "r#")) rest = rest.substr(2);
      if (!starts_with(rest, component)) continue;
      std::string_view after = trim_leading_whitespace(rest.substr(component.size()));
      // The name must end here: looking for `net`, the line `pub mod network;` leaves `work;` and
      // is passed over.
      if (!after.empty() && (after[0] == ';' || after[0] == '{')) return true;
    } else if (starts_with(line, "pub use ")) {
      if (line.find(std::string(component) + "::") != std::string_view::npos) return true;
    }
  }
  return false;
}

size_t leading_whitespace_bytes(std::string_view line) { return line.size() - trim_leading_whitespace(line).size(); }

}  // namespace

bool rust_module_is_public(const ImpactIndex& index, std::string_view path) {
  if (path.size() < 3 || path.substr(path.size() - 3) != ".rs") return true;
  const std::string rel = normalize_module_path(index.rel(path));
  // The crate's source directory, looked for inside the repository only.
  std::optional<std::string> src;
  // A directory named src counts only with a Cargo.toml beside it, so a module folder that happens
  // to be called src is climbed past. The empty directory is the last one tried.
  for (std::string_view dir = parent_at_last_slash(rel);; dir = parent_at_last_slash(dir)) {
    if (file_name_at_last_slash(dir) == "src" && read_repo_file(index, join_dir(parent_at_last_slash(dir), "Cargo.toml"))) {
      src = std::string(dir);
      break;
    }
    if (dir.empty()) break;
  }
  if (!src) return true;
  std::string_view below = std::string_view(rel).substr(src->size() + 1);
  std::vector<std::string> components;
  for (std::string_view part : split_every(below, '/'))
    if (!part.empty()) components.emplace_back(part);
  // The path becomes a module path: net/tcp.rs gives net, tcp, while net/mod.rs gives just net,
  // since mod.rs is the body of its directory's module.
  if (!components.empty()) components.back() = std::string(stem_at_last_slash(components.back()));
  if (!components.empty() && components.back() == "mod") components.pop_back();
  if (components.empty()) return true;
  if (components[0] == "bin" || components[0] == "main") return false;
  if (components.size() == 1 && components[0] == "lib") return true;

  std::string declaring = join_dir(*src, "lib.rs");
  size_t read = 0;
  for (const std::string& c : components) {
    std::optional<std::string> text = read_repo_file(index, declaring);
    // Without lib.rs there is no library root, hence false. Farther down a missing file gives
    // true, as every declaration read so far was public and an inline `pub mod a { ... }` has no
    // file of its own.
    if (!text) return read > 0;
    ++read;
    if (!declares_public(*text, c)) return false;
    std::string dir(parent_at_last_slash(declaring));
    const std::string_view name = file_name_at_last_slash(declaring);
    // Children of lib.rs and mod.rs sit in the same directory, those of other files in a directory
    // named after the file: from src/net.rs, tcp is sought as src/net/tcp.rs, then as
    // src/net/tcp/mod.rs.
    if (name != "lib.rs" && name != "mod.rs") dir = join_dir(dir, stem_at_last_slash(declaring));
    const std::string file = join_dir(dir, c + ".rs");
    declaring = read_repo_file(index, file) ? file : join_dir(join_dir(dir, c), "mod.rs");
  }
  return true;
}

std::optional<std::string> enclosing_trait_name(std::string_view text, uint32_t start_line) {
  const std::vector<std::string_view> lines = split_every(text, '\n');
  // Lines count from 1, and a definition on the first line has nothing above it to sit in.
  if (start_line < 2 || start_line > lines.size()) return std::nullopt;
  std::string_view def_line = lines[start_line - 1];
  const size_t indent = leading_whitespace_bytes(def_line);
  if (indent == 0) return std::nullopt;
  std::optional<std::string_view> header;
  for (size_t i = start_line - 1; i-- > 0;) {
    std::string_view line = lines[i];
    // Sibling methods and their bodies are indented at least as far as the definition, so the
    // nearest line above with less indentation is taken as the block's header.
    if (trim_whitespace(line).empty() || leading_whitespace_bytes(line) >= indent) continue;
    header = line;
    break;
  }
  if (!header) return std::nullopt;
  std::string_view rest = trim_leading_whitespace(*header);
  if (starts_with(rest, "pub ")) rest = rest.substr(4);
  if (starts_with(rest, "unsafe ")) rest = rest.substr(7);
  std::string_view trait;
  if (starts_with(rest, "impl")) {
    std::string_view after = rest.substr(4);
    const size_t for_at = after.find(" for ");
    if (for_at == std::string_view::npos) return std::nullopt;
    trait = trim_leading_whitespace(after.substr(0, for_at));
    if (starts_with(trait, "<")) {
      int depth = 0;
      size_t i = 0;
      for (; i < trait.size(); ++i) {
        if (trait[i] == '<') ++depth;
        // The `>` of an arrow closes nothing: in `impl<F: Fn() -> u8> Handler<F> for Foo` the
        // parameter list ends at the second `>`, leaving `Handler<F>`.
        if (trait[i] == '>' && (i == 0 || trait[i - 1] != '-') && --depth == 0) break;
      }
      trait = i < trait.size() ? trait.substr(i + 1) : std::string_view();
    }
  } else if (starts_with(rest, "trait ")) {
    trait = rest.substr(6);
  } else {
    return std::nullopt;
  }
  trait = trim_whitespace(trait);
  // Generic arguments go before the path does; otherwise the last `::` of `From<io::Error>` would
  // be found inside them. The single colon is cut last, so that `fmt::Display` gives Display and
  // `Shape: Debug` gives Shape.
  trait = trait.substr(0, trait.find_first_of(" {<"));
  if (size_t colons = trait.rfind("::"); colons != std::string_view::npos) trait = trait.substr(colons + 2);
  trait = trait.substr(0, trait.find(':'));
  if (trait.empty()) return std::nullopt;
  return std::string(trait);
}

std::string dispatch_note(std::string_view trait) {
  return "implements `" + std::string(trait) + "`; calls through `dyn " + std::string(trait) +
         "` or a generic bound are not resolved";
}

}  // namespace quorvel
