#pragma once
// A small project of files in a temporary directory, and the binding context
// over it (working-tree reads, the file set being every file written).
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <unordered_set>

#include "bindings/binding_context.h"
#include "git_test_repo.h"

namespace quorvel::bindings_testing {

using ExpectedBindings = std::map<std::string, ImportBinding>;
inline ImportBinding named(std::string module, std::string name) { return {std::move(module), std::move(name)}; }
inline ImportBinding whole(std::string module) { return {std::move(module), std::nullopt}; }

class Project {
 public:
  Project() : dir_("bindings") {}
  explicit Project(std::initializer_list<std::pair<const std::string, std::string>> files) : Project() {
    for (const auto& [rel, text] : files) write(rel, text);
  }
  const std::string& root() const { return dir_.path(); }
  void write(const std::string& rel, const std::string& text) {
    const std::filesystem::path p = std::filesystem::path(root()) / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    files_.insert(rel);
  }
  // Known to the context without a file on disk.
  void list(const std::string& rel) { files_.insert(rel); }
  const std::unordered_set<std::string>& files() const { return files_; }
  BindingContext context() const { return BindingContext::create(root(), nullptr, files_); }

 private:
  git_testing::TempDir dir_;
  std::unordered_set<std::string> files_;
};

}  // namespace quorvel::bindings_testing
