#pragma once
// The Java, Kotlin and Scala builder. Its build links fragments through
// imports (qualified and wildcard), supertypes, capitalised type references,
// annotations and shared packages, then members: dot accesses and short
// qualified members between related files and unqualified Java calls inside
// a file, and Kotlin calls graded by the name-binding layer. Its related
// files are the candidates sharing simple type names with the changed files,
// two steps out.
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "edges/base.h"
#include "edges/semantic/jvm_kotlin_calls.h"

namespace quorvel {

class JVMEdgeBuilder final : public EdgeBuilder {
 public:
  JVMEdgeBuilder() = default;
  // A builder whose Kotlin pass reads these services instead of the binding
  // layer's.
  explicit JVMEdgeBuilder(KotlinCallSitesFactory kotlin_call_sites)
      : kotlin_call_sites_(std::move(kotlin_call_sites)) {}

  EdgeMap build(std::span<const Fragment> fragments, RepoRoot root) const override;
  std::vector<std::string> related_files(std::span<const std::string> changed,
                                         std::span<const std::string> candidates, RepoRoot root,
                                         const FileTextIndex* texts) const override;
  std::string name() const override { return builder_name_from_type("JVMEdgeBuilder"); }
  std::vector<std::string_view> emitted_kinds() const override {
    return {"jvm_import", "jvm_inheritance", "jvm_type", "jvm_annotation", "jvm_same_package", "jvm_member"};
  }

 private:
  KotlinCallSitesFactory kotlin_call_sites_;
};

std::unique_ptr<EdgeBuilder> make_jvm_edge_builder();

}  // namespace quorvel
