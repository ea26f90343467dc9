#pragma once
// Test edges: test files are tied to the source files they are named after
// (test_x, x_test, x.test, x.spec, XTest, XTests, XSpec, XIT, TestX, Perl .t),
// and related_files tells structural discovery which test or source files a
// change brings along.
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "edges/base.h"
#include "types/fragment.h"

namespace quorvel {

// ---- Naming rules ----

// `is_test_path`, or a ".t" extension (any case).
bool is_test_file(std::string_view path);
// The lower-cased stem of the file a test file's stem is named after, or none.
std::optional<std::string> test_subject_name(std::string_view stem);
// The lower-cased test-file stems that a source file with the lower-cased stem
// `source_stem` and extension `extension` looks for, in order.
std::vector<std::string> candidate_test_stems(std::string_view source_stem, std::string_view extension);

// ---- Builder ----

class TestEdgeBuilder : public EdgeBuilder {
 public:
  EdgeMap build(std::span<const Fragment> fragments, RepoRoot root) const override;
  std::vector<std::string> related_files(std::span<const std::string> changed,
                                         std::span<const std::string> candidates, RepoRoot root,
                                         const FileTextIndex* texts) const override;
  std::optional<std::string_view> category() const override { return "test_edge"; }
  std::string name() const override;
  std::vector<std::string_view> emitted_kinds() const override {
    return {"test_direct", "test_naming", "test_reverse"};
  }
};

std::unique_ptr<EdgeBuilder> make_test_edge_builder();

}  // namespace quorvel
