/*
 * Loads and remembers the parsed facts of Kotlin files, from the run's view of the repository or
 * from a named revision. Both lookups work alike: look in their map, read and parse on a miss,
 * then store the result. The batch reader behind revision lookups is opened by the first miss and
 * kept until the cache is destroyed.
 */
#include "kotlin_bindings/kotlin_cache.h"

#include "bindings/module_paths.h"
#include "git/cat_file.h"
#include "source/source_store.h"
#include "util/text.h"

namespace quorvel {

KotlinFactsCache::KotlinFactsCache(std::string root_dir)
    : KotlinFactsCache(std::move(root_dir), current_source_store()) {}

KotlinFactsCache::KotlinFactsCache(std::string root_dir, std::shared_ptr<SourceStore> store)
    : root(std::move(root_dir)), source_store(std::move(store)) {}

// Defined here because destroying the unique_ptr needs the complete CatFileSession, which the
// header only declares.
KotlinFactsCache::~KotlinFactsCache() {
  if (batch_session) batch_session->close();
}

std::optional<KotlinFactsPtr> kotlin_file_facts(KotlinFactsCache& cache, std::string_view path) {
  const std::string key(path);
  // The test is on the entry, not its value: a stored nullopt is a hit, so an unreadable file is
  // not read again.
  if (auto it = cache.facts_by_path.find(key); it != cache.facts_by_path.end()) return it->second;
  ++cache.facts_reads;
  std::optional<KotlinFactsPtr> facts;
  if (std::optional<std::string> text = read_repo_text(cache.store(), cache.root, path)) facts = kotlin_facts(*text);
  cache.facts_by_path.insert_or_assign(key, facts);
  return facts;
}

std::optional<KotlinFactsPtr> kotlin_facts_at_revision(KotlinFactsCache& cache, std::string_view revision,
                                                       std::string_view path) {
  std::pair<std::string, std::string> key{std::string(revision), std::string(path)};
  if (auto it = cache.facts_by_revision.find(key); it != cache.facts_by_revision.end()) return it->second;
  if (!cache.batch_session) cache.batch_session = std::make_unique<CatFileSession>(cache.root);
  std::optional<KotlinFactsPtr> facts;
  Result<std::string> bytes = cache.batch_session->read_at(revision, path);
  if (bytes) {
    facts = kotlin_facts(utf8_lossy(*bytes));
  } else {
    // Whatever failed in the session, one plain read at the revision.
    Result<std::string> text = show_file_text(cache.root, revision, path);
    if (text) facts = kotlin_facts(*text);
  }
  cache.facts_by_revision.insert_or_assign(std::move(key), facts);
  return facts;
}

}  // namespace quorvel
