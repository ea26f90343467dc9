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
