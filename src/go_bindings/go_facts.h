#pragma once
// Per-file Go facts for call binding: the package name, the imports with
// their aliases, the package-level definitions (methods with their receiver
// types), and every use of a name with what qualifies it and whether it is
// called; and the import path of a directory's package from the nearest
// go.mod. Memoised per analysis in a GoFactsCache that stays on one thread.
#include <tree_sitter/api.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace quorvel {

class SourceStore;

struct GoTypeRef {
  std::string name;
  std::optional<std::string> package;  // pkg in pkg.Type
  bool operator==(const GoTypeRef&) const = default;
};

struct GoImport {
  std::string path;                  // without its quotes or backquotes
  std::optional<std::string> alias;  // an identifier, "_" or "."
  bool operator==(const GoImport&) const = default;
};

struct GoDefinition {
  std::string name;
  std::optional<std::string> receiver;  // a method's (or interface method's) type name
  uint64_t start_byte = 0, end_byte = 0;
  uint32_t start_line = 0, end_line = 0;
};

// What a use is reached through.
struct GoQualifier {
  struct Bare {
    bool local = false;  // bound in the enclosing function
  };
  struct Named {
    std::string name;  // the operand identifier (or a qualified type's package)
    std::optional<GoTypeRef> receiver_type;
    bool local = false;
  };
  struct Other {};
  std::variant<Bare, Named, Other> value = Other{};
};

struct GoReference {
  std::string name;
  GoQualifier qualifier;
  uint64_t start_byte = 0;
  uint32_t line = 0;
  bool is_call = false;
};

struct GoFacts {
  std::string package;  // empty without a package clause
  std::vector<GoImport> imports;
  std::vector<GoDefinition> definitions;
  std::vector<GoReference> references;  // by line, then start byte
};
using GoFactsPtr = std::shared_ptr<const GoFacts>;

struct GoFactsCache {
  // `store` defaults to the calling thread's store (none: the working tree).
  explicit GoFactsCache(std::string root);
  GoFactsCache(std::string root, std::shared_ptr<SourceStore> store);

  std::string root;
  std::shared_ptr<SourceStore> source_store;
  std::unordered_map<std::string, std::optional<GoFactsPtr>> facts;
  std::unordered_map<std::string, std::optional<std::string>> module_paths;
};

// The facts of a repository file; none when it cannot be read as UTF-8 or
// parsed. Remembered per path, failures included.
std::optional<GoFactsPtr> go_file_facts(GoFactsCache& cache, std::string_view path);

// The import path of the package in repository directory `dir`, from the
// nearest go.mod with a module line up to the root; none without one.
std::optional<std::string> go_module_import_path(GoFactsCache& cache, std::string_view dir);

}  // namespace quorvel
