#pragma once
// The per-analysis memo of the Kotlin binder: the facts of each file as the
// run sees it and of files at a named revision (through one long-lived batch
// reader), the declared-type index, the module memos and the depth counter of
// nested type inference. Belongs to one thread; never shared.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "facts/kotlin/kotlin_facts.h"

namespace quorvel {

class CatFileSession;
class SourceStore;

// A changed declaration as the binder sees it: the declaration, its file and
// that file's package.
struct KotlinTarget : KotlinDeclaration {
  std::string path;
  std::optional<std::string> package_name;
};

struct KotlinFactsCache {
  // `store` defaults to the calling thread's store (none: the working tree).
  explicit KotlinFactsCache(std::string root);
  KotlinFactsCache(std::string root, std::shared_ptr<SourceStore> store);
  ~KotlinFactsCache();
  KotlinFactsCache(const KotlinFactsCache&) = delete;
  KotlinFactsCache& operator=(const KotlinFactsCache&) = delete;

  SourceStore* store() const { return source_store.get(); }

  std::string root;
  std::shared_ptr<SourceStore> source_store;
  std::unordered_map<std::string, std::optional<KotlinFactsPtr>> facts_by_path;
  std::map<std::pair<std::string, std::string>, std::optional<KotlinFactsPtr>> facts_by_revision;
  std::unique_ptr<CatFileSession> batch_session;
  // Declared type name -> files (at most 24 each); holds "" once built.
  std::unordered_map<std::string, std::vector<std::string>> type_index;
  std::unordered_map<std::string, std::optional<std::string>> module_roots;
  std::unordered_map<std::string, std::vector<std::string>> module_dependencies;
  unsigned inference_depth = 0;
  // Files read and parsed for facts (misses of facts_by_path), for benchmarks.
  size_t facts_reads = 0;
};

// The facts of a repository file as the run sees it; none when it cannot be
// read, is not valid UTF-8 or does not parse. Remembered, absent included.
std::optional<KotlinFactsPtr> kotlin_file_facts(KotlinFactsCache& cache, std::string_view path);

// The facts of the file at `revision` (decoded with replacement characters);
// none when it cannot be read there. Remembered per (revision, path).
std::optional<KotlinFactsPtr> kotlin_facts_at_revision(KotlinFactsCache& cache, std::string_view revision,
                                                       std::string_view path);

}  // namespace quorvel
