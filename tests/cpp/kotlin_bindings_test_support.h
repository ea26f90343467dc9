#pragma once
// A committed Kotlin project in a temporary git repository (the declared-type
// index searches tracked files) and a binding cache over its working tree.
#include <map>
#include <string>

#include "git_test_repo.h"
#include "kotlin_bindings/kotlin_cache.h"

namespace quorvel::kotlin_testing {

class KotlinProject {
 public:
  explicit KotlinProject(const std::map<std::string, std::string>& files) {
    for (const auto& [rel, text] : files) repo_.write(rel, text);
    repo_.commit("files");
  }
  explicit KotlinProject(std::initializer_list<std::pair<const std::string, std::string>> files)
      : KotlinProject(std::map<std::string, std::string>(files)) {}
  const std::string& root() const { return repo_.root(); }
  const git_testing::TestRepo& repo() const { return repo_; }
  KotlinFactsCache cache() const { return KotlinFactsCache(root(), nullptr); }

 private:
  git_testing::TestRepo repo_;
};

}  // namespace quorvel::kotlin_testing
