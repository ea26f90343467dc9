#pragma once
// dbt edges: a model (a ".sql" file templated with Jinja that carries a dbt
// marker) is linked to the models it pulls in with `ref` (`dbt_ref`), the
// source tables it reads with `source` (`dbt_source`) and the macros it calls
// (`dbt_macro`). A model reference reaches the file whose stem is the model's
// name ("customers" -> models/customers.sql), besides the files and
// directories the shared name rule finds; macros are found in the macro
// files, which carry no other marker.
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "edges/base.h"

namespace quorvel {

class DbtEdgeBuilder final : public EdgeBuilder {
 public:
  EdgeMap build(std::span<const Fragment> fragments, RepoRoot root) const override;
  // The candidates that the models, source tables and macros named by the
  // changed models designate.
  std::vector<std::string> related_files(std::span<const std::string> changed,
                                         std::span<const std::string> candidates, RepoRoot root,
                                         const FileTextIndex* texts) const override;
  std::string name() const override { return builder_name_from_type("DbtEdgeBuilder"); }
  std::vector<std::string_view> emitted_kinds() const override { return {"dbt_ref", "dbt_source", "dbt_macro"}; }
};

std::unique_ptr<EdgeBuilder> make_dbt_edge_builder();

}  // namespace quorvel
