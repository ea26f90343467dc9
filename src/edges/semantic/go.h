#pragma once
// The Go builder: import, type, call, qualified-reference and same-package
// edges read from the fragment texts with line rules and patterns (no Go
// parser), and the related files of changed Go files (their package
// directory, the packages they import and those importing them, two steps
// out). The scanners are shared with anything else that reads Go text.
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "edges/base.h"

namespace quorvel {

struct GoReferences {
  std::unordered_set<std::string> calls;           // Foo(x)
  std::unordered_set<std::string> selector_calls;  // s.Foo(), pkg.Foo()
  std::unordered_set<std::string> type_refs;       // exported names not after "." nor "type"
  std::set<std::pair<std::string, std::string>> qualified_refs;  // (pkg, Name) of pkg.Name
};

class GoEdgeBuilder final : public EdgeBuilder {
 public:
  EdgeMap build(std::span<const Fragment> fragments, RepoRoot root) const override;
  std::vector<std::string> related_files(std::span<const std::string> changed,
                                         std::span<const std::string> candidates, RepoRoot root,
                                         const FileTextIndex* texts) const override;
  std::string name() const override { return builder_name_from_type("GoEdgeBuilder"); }
  std::vector<std::string_view> emitted_kinds() const override {
    return {"go_import", "go_type", "go_func", "go_same_package"};
  }
};

std::unique_ptr<EdgeBuilder> make_go_edge_builder();

}  // namespace quorvel
