#pragma once
// SQL edges: a statement that reads, writes, alters or drops a table, or
// declares a foreign key to it, is linked to every statement that creates an
// object of that name (`sql_fk` for foreign keys, `sql_table_ref` otherwise).
// Every ".sql" file counts, dbt models included; names are compared
// lower-cased and without their schema qualifier.
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "edges/base.h"

namespace quorvel {

// Whether the extension, lower-cased, is ".sql".
bool is_sql_path(std::string_view path);

class SqlEdgeBuilder final : public EdgeBuilder {
 public:
  EdgeMap build(std::span<const Fragment> fragments, RepoRoot root) const override;
  // The candidates that the tables referenced by the changed SQL files name.
  std::vector<std::string> related_files(std::span<const std::string> changed,
                                         std::span<const std::string> candidates, RepoRoot root,
                                         const FileTextIndex* texts) const override;
  std::string name() const override { return builder_name_from_type("SqlEdgeBuilder"); }
  std::vector<std::string_view> emitted_kinds() const override { return {"sql_fk", "sql_table_ref"}; }
};

std::unique_ptr<EdgeBuilder> make_sql_edge_builder();

}  // namespace quorvel
