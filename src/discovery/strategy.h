#pragma once
// Discovery: the strategies that propose repository files, beyond the changed
// ones, worth fragmenting and scoring for a change, and the ensemble that runs
// them side by side and merges their proposals with the name of the strategy
// that proposed each path first.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "edges/base.h"
#include "resource/run_state.h"
#include "token_corpus/corpus.h"
#include "types/arena_texts.h"

namespace quorvel {

class SourceStore;
struct DiscoveryContext;

// The context's once-cell of the BM25 corpus: built by the first strategy
// that asks; later and concurrent callers wait for that build (and lend their
// thread to its parallel work meanwhile), then share it read-only.
class CorpusCell {
 public:
  CorpusCell();
  ~CorpusCell();
  CorpusCell(CorpusCell&&) noexcept;
  CorpusCell& operator=(CorpusCell&&) noexcept;

  const TokenCorpus& get(const DiscoveryContext& context) const;
  bool built() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The context's once-cell of the changed files' path keys (each path
// normalized, a leading "." kept), shared by the strategies and the corpus
// build: made once, in an arena, by the first that asks. None when the run
// stopped meanwhile: keys cut short are never given as whole.
class ChangedKeysCell {
 public:
  ChangedKeysCell();
  ~ChangedKeysCell();
  ChangedKeysCell(ChangedKeysCell&&) noexcept;
  ChangedKeysCell& operator=(ChangedKeysCell&&) noexcept;

  const ArenaTextSet* get(const DiscoveryContext& context) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The read-only input shared by all strategies of one run.
struct DiscoveryContext {
  std::string root;
  std::vector<std::string> changed_files;    // root-joined
  std::vector<std::string> candidate_files;  // the capped project listing
  std::string diff_text;
  ArenaTextSet terms;  // lower-cased identifiers of the diff (and commit messages)
  FileTextIndex preloaded_texts;          // candidate texts read ahead by the run
  CorpusCell corpus;
  ChangedKeysCell changed_keys_cell;
  std::shared_ptr<SourceStore> source_store;  // none: the working tree
  RunPtr run;                                 // polled by the corpus build; may be null

  const TokenCorpus& token_corpus() const { return corpus.get(*this); }
  const ArenaTextSet* changed_keys() const { return changed_keys_cell.get(*this); }
};

struct DiscoveryOutcome {
  std::vector<std::string> paths;  // each at most once
  std::vector<std::pair<std::string, std::string>> provenance;  // (path, strategy name), parallel to paths
};

class DiscoveryStrategy {
 public:
  virtual ~DiscoveryStrategy() = default;
  virtual std::vector<std::string> discover(const DiscoveryContext& context) const = 0;
  virtual std::string_view name() const = 0;
  // Every path of `discover` paired with `name`, in order, repeats kept.
  virtual DiscoveryOutcome discover_with_provenance(const DiscoveryContext& context) const;
};

using StrategyList = std::vector<std::unique_ptr<DiscoveryStrategy>>;

class EnsembleDiscovery final : public DiscoveryStrategy {
 public:
  explicit EnsembleDiscovery(StrategyList members) : members_(std::move(members)) {}
  std::vector<std::string> discover(const DiscoveryContext& context) const override;
  std::string_view name() const override { return "ensemble"; }
  // Runs the members in parallel and merges their paths in member order; a
  // path (compared component by component) keeps its first strategy.
  DiscoveryOutcome discover_with_provenance(const DiscoveryContext& context) const override;
  const StrategyList& members() const { return members_; }

 private:
  StrategyList members_;
};

// structural, test_pairing, lexical_bm25 (holding `bm25_discovery_top_k`),
// then reverse_reference when `impact` is set.
std::unique_ptr<EnsembleDiscovery> build_discovery_strategies(uint64_t bm25_discovery_top_k, bool impact);

// The lower-cased identifiers of at least `min_len` characters of `text`,
// added to `terms` a block of lines at a time with a look at the context's
// run before each block (the diff of a million files is hundreds of MB).
// False once the run has stopped, with the terms added so far.
bool add_identifier_terms(const DiscoveryContext& context, std::string_view text, size_t min_len,
                          ArenaTextSet& terms);

// The preloaded text of the path, else its bytes through the context's store
// when they are valid UTF-8, else none.
std::optional<std::string> context_file_text(const DiscoveryContext& context, std::string_view path);

}  // namespace quorvel
