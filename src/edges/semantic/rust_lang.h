#pragma once
// The Rust builder: module declarations, use paths, re-exports, type
// references, calls, qualified paths, trait implementations and crate roots
// read from the fragment texts with patterns (no Rust parser), and the
// related files of changed Rust files through module names, two steps out.
// The scanners below are shared with the Cargo manifest builder.
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "edges/base.h"
#include "util/regex.h"

namespace quorvel {

// Whether the lower-cased extension is in `rust_extensions()` (".rs").
bool is_rust_path(std::string_view path);
// The 61 words never taken for a type reference or a call.
const std::unordered_set<std::string_view>& rust_keywords();

// Group 1 of every match of `regex` in `text`, in order, repeats kept.
std::vector<std::string> collect_capture_group1(const Regex& regex, std::string_view text);

class RustEdgeBuilder final : public EdgeBuilder {
 public:
  EdgeMap build(std::span<const Fragment> fragments, RepoRoot root) const override;
  std::vector<std::string> related_files(std::span<const std::string> changed,
                                         std::span<const std::string> candidates, RepoRoot root,
                                         const FileTextIndex* texts) const override;
  std::string name() const override { return builder_name_from_type("RustEdgeBuilder"); }
  std::vector<std::string_view> emitted_kinds() const override {
    return {"rust_mod", "rust_use", "rust_type", "rust_fn", "rust_same_crate"};
  }
};

std::unique_ptr<EdgeBuilder> make_rust_edge_builder();

}  // namespace quorvel
