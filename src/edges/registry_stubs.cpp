#include "edges/registry_stubs.h"

#include <algorithm>
#include <cstddef>
#include <string_view>

namespace quorvel {

namespace {

// A type name or category text usable as a template argument.
template <size_t N>
struct FixedText {
  char text[N];
  constexpr FixedText(const char (&s)[N]) { std::copy_n(s, N, text); }
  constexpr std::string_view view() const { return {text, N - 1}; }
};

// A registered builder without code of its own yet: its name and category as
// the real builder will have them, and no edges.
template <FixedText TypeName, FixedText Category = "">
class PlannedEdgeBuilder final : public EdgeBuilder {
 public:
  EdgeMap build(std::span<const Fragment>, RepoRoot) const override { return {}; }
  std::optional<std::string_view> category() const override {
    if (Category.view().empty()) return std::nullopt;
    return Category.view();
  }
  std::string name() const override { return builder_name_from_type(TypeName.view()); }
};

template <FixedText TypeName, FixedText Category = "">
std::unique_ptr<EdgeBuilder> planned() {
  return std::make_unique<PlannedEdgeBuilder<TypeName, Category>>();
}

}  // namespace


}  // namespace quorvel
