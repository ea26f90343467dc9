#include "discovery/strategy.h"

#include <tbb/collaborative_call_once.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <memory_resource>
#include <unordered_set>

#include "discovery/strategies.h"
#include "discovery/strategy_internal.h"
#include "source/source_store.h"
#include "types/arena_texts.h"
#include "util/paths.h"
#include "util/text.h"
#include "util/stop_poll.h"

namespace quorvel {

// ---- The corpus once-cell ----

struct CorpusCell::State {
  tbb::collaborative_once_flag once;
  TokenCorpus corpus;
  std::atomic<bool> built{false};
};

CorpusCell::CorpusCell() : state_(std::make_unique<State>()) {}
CorpusCell::~CorpusCell() = default;
CorpusCell::CorpusCell(CorpusCell&&) noexcept = default;
CorpusCell& CorpusCell::operator=(CorpusCell&&) noexcept = default;

const TokenCorpus& CorpusCell::get(const DiscoveryContext& context) const {
  // A waiting thread joins the build's parallel work instead of blocking, so
  // that a pool of two threads with two strategies waiting still progresses;
  // the build runs isolated, so no thread picks up an unrelated strategy
  // (which could wait on this very cell) in the middle of it.
  tbb::collaborative_call_once(state_->once, [&] {
    CorpusSource source;
    source.root = context.root;
    source.changed_files = &context.changed_files;
    source.changed_keys = context.changed_keys();
    source.listing = &context.candidate_files;
    source.preloaded_texts = &context.preloaded_texts;
    source.store = context.source_store;
    source.run = context.run;
    state_->corpus = build_corpus(source);
    state_->built.store(true, std::memory_order_release);
  });
  return state_->corpus;
}

bool CorpusCell::built() const { return state_ && state_->built.load(std::memory_order_acquire); }

// ---- The changed keys' once-cell ----

struct ChangedKeysCell::State {
  tbb::collaborative_once_flag once;
  ArenaTextSet keys;
  bool whole = false;
};

ChangedKeysCell::ChangedKeysCell() : state_(std::make_unique<State>()) {}
ChangedKeysCell::~ChangedKeysCell() = default;
ChangedKeysCell::ChangedKeysCell(ChangedKeysCell&&) noexcept = default;
ChangedKeysCell& ChangedKeysCell::operator=(ChangedKeysCell&&) noexcept = default;

const ArenaTextSet* ChangedKeysCell::get(const DiscoveryContext& context) const {
  tbb::collaborative_call_once(state_->once, [&] {
    state_->whole = keep_paths_unless_stopped(
        state_->keys, context.changed_files, [](const std::string& p) { return normalized_path(p, LeadingDot::Kept); },
        [&](size_t i) { return step_due(i, kStopPeriods.items) && context.run && run_stop_requested(*context.run); });
  });
  return state_->whole ? &state_->keys : nullptr;
}

// ---- Strategies ----

DiscoveryOutcome DiscoveryStrategy::discover_with_provenance(const DiscoveryContext& context) const {
  DiscoveryOutcome out;
  out.paths = discover(context);
  const std::string strategy(name());
  out.provenance.reserve(out.paths.size());
  for (const std::string& p : out.paths) out.provenance.emplace_back(p, strategy);
  return out;
}

std::vector<std::pair<std::vector<std::string>, std::string_view>> run_member_strategies(
    const StrategyList& members, const DiscoveryContext& context) {
  std::vector<std::pair<std::vector<std::string>, std::string_view>> results(members.size());
  tbb::parallel_for(
      tbb::blocked_range<size_t>(0, members.size(), 1),
      [&](const tbb::blocked_range<size_t>& range) {
        for (size_t i = range.begin(); i != range.end(); ++i) {
          std::vector<std::string> paths;
          // A member not yet started when the run stops proposes nothing.
          if (!context.run || !run_stop_requested(*context.run)) {
            // Isolated: while this member waits for its own parallel work,
            // the thread must not run another member under this override.
            // The run is installed too, so that the git children a member
            // starts stop with the run's deadline and cancel token.
            SourceStoreOverrideGuard guard(context.source_store);
            std::optional<CurrentRunGuard> run_guard;
            if (context.run) run_guard.emplace(context.run);
            tbb::this_task_arena::isolate([&] { paths = members[i]->discover(context); });
          }
          results[i] = {std::move(paths), members[i]->name()};
        }
      },
      tbb::simple_partitioner());
  return results;
}

std::vector<std::string> EnsembleDiscovery::discover(const DiscoveryContext& context) const {
  return discover_with_provenance(context).paths;
}

DiscoveryOutcome EnsembleDiscovery::discover_with_provenance(const DiscoveryContext& context) const {
  DiscoveryOutcome out;
  // The paths seen live in an arena: a huge discovery frees a few large
  // blocks, not a node and a path per file.
  Arena arena;
  auto& seen = arena_table<std::pmr::unordered_set<std::string_view>>(arena);
  for (auto& [paths, member_name] : run_member_strategies(members_, context)) {
    for (std::string& p : paths) {
      const std::string key = normalized_path(p, LeadingDot::Kept);
      if (seen.count(key)) continue;
      seen.insert(keep_text(arena, key));
      out.provenance.emplace_back(p, std::string(member_name));
      out.paths.push_back(std::move(p));
    }
  }
  return out;
}

std::unique_ptr<EnsembleDiscovery> build_discovery_strategies(uint64_t bm25_discovery_top_k, bool impact) {
  StrategyList members;
  members.push_back(std::make_unique<StructuralDiscovery>());
  members.push_back(std::make_unique<TestPairingDiscovery>());
  members.push_back(std::make_unique<LexicalBm25Discovery>(bm25_discovery_top_k));
  if (impact) members.push_back(std::make_unique<ReverseReferenceDiscovery>());
  return std::make_unique<EnsembleDiscovery>(std::move(members));
}

std::optional<std::string> context_file_text(const DiscoveryContext& context, std::string_view path) {
  if (const SharedStr* text = context.preloaded_texts.find(path); text && *text) return **text;
  auto bytes = read_bytes(context.source_store.get(), path);
  if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
  return bytes;
}

}  // namespace quorvel
