#include "pipeline/analysis.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <deque>
#include <mutex>
#include <set>

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include "change_class/change_runs.h"
#include "discovery/file_discovery.h"
#include "discovery/strategy.h"
#include "effective_config/effective_config.h"
#include "fragmentation/driver.h"
#include "git/checks.h"
#include "git/cat_file.h"
#include "git/commits.h"
#include "git/git_error.h"
#include "git/range.h"
#include "git/runner.h"
#include "interval/interval_common.h"
#include "pipeline/change_classes.h"
#include "pipeline/change_inventory.h"
#include "pipeline/changed_paths.h"
#include "pipeline/repository.h"
#include "pipeline/selection_stage.h"
#include "pipeline/symbol_road.h"
#include "resource/env.h"
#include "resource/settings.h"
#include "scoring/scoring_stage.h"
#include "signatures/signatures.h"
#include "source/file_text.h"
#include "source/source_store.h"
#include "tokenizer/o200k.h"
#include "types/fragment_id.h"
#include "types/identifiers.h"
#include "util/fetch_ahead.h"
#include "util/json.h"
#include "util/paths.h"
#include "util/text.h"

namespace quorvel {

namespace {

using Instant = std::chrono::steady_clock::time_point;

// Tolerated by the strict check, never read by the analysis.
constexpr std::array<std::string_view, 26> kAllowedEnvNames = {
    "QUORVEL_ALLOWED_PATHS",      "QUORVEL_BENCH_TIMEOUT_SEC",   "QUORVEL_BUILD_SHA",
    "QUORVEL_CACHE_DIR",          "QUORVEL_CONFIG_DIR",          "QUORVEL_DIR_IGNORE",
    "QUORVEL_DIR_WHITELIST",      "QUORVEL_DUMP_DIR",            "QUORVEL_DUMP_SCORES",
    "QUORVEL_EVAL_STRICT",        "QUORVEL_IGNORE_RELPATH",      "QUORVEL_MCP_LEGACY_TOOLS",
    "QUORVEL_NO_MARKER",          "QUORVEL_PROBE_MODE",          "QUORVEL_PROBE_TAU",
    "QUORVEL_PROVENANCE",         "QUORVEL_PROVENANCE_DUMP",     "QUORVEL_RANDOM_BASELINE_SEED",
    "QUORVEL_SCORING",            "QUORVEL_TEST_WATCHDOG_GRACE_SECS", "QUORVEL_TOKEN_CACHE_DIR",
    "QUORVEL_TOKEN_CACHE_MAX_BYTES", "QUORVEL_TRACE_BUILDERS",   "QUORVEL_YAML_CASES_LIMIT",
    "QUORVEL_YAML_IGNORE_BASELINE", "QUORVEL_YAML_MIN_SCORE"};

// Candidate texts read per batch child.
constexpr size_t kPreloadChunk = 128;

double ms_between(Instant from, Instant to) {
  if (to < from) return 0.0;
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// A git command that the run's cancel token stopped: the run records
// "cancelled" (and is latched as expired).
bool stopped_by_token(const Error& error, RunState& run) {
  const GitError* g = error.payload_as<GitError>();
  if (!g || g->kind() != GitError::Kind::Cancelled || !run.is_cancelled()) return false;
  run.note_limit(LimitReason::Cancelled);
  (void)run.should_stop();
  return true;
}

Result<ScoredState> finish_empty_run(std::string_view root, std::optional<std::string_view> range,
                                     const std::vector<std::string>& path_filters, RangeCommits input,
                                     uint64_t timeout_secs, const RunPtr& run) {
  auto gone = collect_deleted_and_renamed(root, range, path_filters, run.get());
  if (!gone) return gone.error();
  ScoredState state;
  state.root = std::string(root);
  state.change_set.deleted_files = std::move(gone->deleted);
  state.change_set.renamed_files = std::move(gone->renamed);
  state.scoring_params = scoring_params_for_mode(ScoringMode::Ego);
  state.run_provenance = std::move(input);
  state.run_provenance.config = EffectiveConfig::collect(state.scoring_params, timeout_secs);
  state.run = run;
  state.child_budget_secs = timeout_secs;
  return state;
}

}  // namespace

Result<void> check_tau(std::optional<double> tau) {
  if (!tau || (std::isfinite(*tau) && *tau >= 0.0)) return ok_result();
  return Error("tau must be a finite value >= 0, got " + format_plain_decimal(*tau));
}

std::vector<std::string> undeclared_env_overrides() {
  std::set<std::string> undeclared;
  for (const std::string& entry : environment_entries()) {
    std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    if (name.size() < 8 || !name.starts_with("QUORVEL_") || is_declared_tunable(name)) continue;
    if (std::find(kAllowedEnvNames.begin(), kAllowedEnvNames.end(), name) != kAllowedEnvNames.end()) continue;
    undeclared.insert(utf8_lossy(name));
  }
  return {undeclared.begin(), undeclared.end()};
}

Result<void> strict_environment_check() {
  std::optional<std::string> strict = env_raw("QUORVEL_EVAL_STRICT");
  if (!strict || *strict != "1") return ok_result();
  std::vector<std::string> names = undeclared_env_overrides();
  if (names.empty()) return ok_result();
  std::string list;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) list += ", ";
    list += names[i];
  }
  return Error("QUORVEL_EVAL_STRICT=1: undeclared QUORVEL_* overrides in the environment: " + list +
               ". A strict run records every parameter it consumes; unset these or declare them in effective_config");
}

uint32_t estimate_header_tokens(const ScoredState& state) {
  const RangeChanges& changes = state.change_set;
  // A stopped run counts a token per byte, an upper bound: the header of a
  // change of a million files is megabytes of text to count, and its bytes
  // are added up without writing it.
  const bool stopped = state.run && run_stop_requested(*state.run);
  std::string text;
  size_t bytes = 0;
  auto add = [&](std::string_view line) {
    if (stopped) {
      bytes += line.size() + 1;
    } else {
      text += line;
      text += '\n';
    }
  };
  if (changes.commit_message) add(*changes.commit_message);
  if (stopped && state.changes.size() == changes.changed_files.size()) {
    // The descriptions hold each changed file's relative path: their sizes
    // are read without reading a path.
    for (const ChangeDescription& d : state.changes) bytes += d.path.size() + 1;
  } else {
    std::deque<std::string> owned;  // the few paths that are not their plain rest below the root
    for (size_t i = 0; i < changes.changed_files.size(); ++i) {
      fetch_text_ahead(changes.changed_files, i);
      add(relative_to_root_view(state.root, changes.changed_files[i], owned));
    }
  }
  for (const auto* list : {&changes.deleted_files, &changes.lockfile_changes, &changes.ignored_changes})
    for (const std::string& line : *list) add(line);
  for (const auto& [from, to] : changes.renamed_files) add(from + " " + to);
  const size_t lines = changes.changed_files.size() + changes.deleted_files.size() + changes.lockfile_changes.size() +
          changes.ignored_changes.size() + changes.renamed_files.size();
  const SelectionLimits& limits = selection_limits();
  // The header is counted for any budget a selection of the state may have,
  // so its count has no cap of its own; it looks at the run, and a count the
  // stop ends takes the bytes as a stopped run does (the head's subject, in
  // the header, may be megabytes on one line).
  const auto stopping = [&state] { return state.run && run_stop_requested(*state.run); };
  const std::optional<uint32_t> counted =
      stopped ? std::nullopt : safe_token_count_within(text, UINT32_MAX, stopping);
  const uint32_t tokens =
      counted ? *counted : static_cast<uint32_t>(std::min<size_t>(stopped ? bytes : text.size(), UINT32_MAX));
  return static_cast<uint32_t>(lines) * limits.per_line_overhead + tokens + limits.fixed_overhead;
}

FileTextIndex preload_candidate_texts(const std::vector<std::string>& paths) {
  return preload_candidate_texts(paths, shared_settings().bulk_text_budget);
}

FileTextIndex preload_candidate_texts(const std::vector<std::string>& paths, uint64_t budget) {
  std::vector<std::string> sorted = paths;
  std::sort(sorted.begin(), sorted.end());
  FileTextIndex texts;
  std::shared_ptr<SourceStore> store = current_source_store();
  uint64_t held = 0;
  auto keep = [&](const std::string& path, std::optional<std::string> bytes) {
    if (!bytes || !is_valid_utf8(*bytes)) return;
    held += bytes->size();
    texts.insert(path, make_shared_str(std::move(*bytes)));
  };
  // The texts are read in chunks, a revision's from batch children that are
  // sent every request of their chunk at once, work-tree files one by one.
  // Chunks are claimed in path order by as many loops as the pool has
  // workers (no more than chunks), each checking its texts' UTF-8 as it reads
  // them; a loop stops claiming once the chunks finished before the next one
  // already hold more than the budget (the texts would not be kept) or the
  // run stopped a read. The texts are then kept in path order under the byte
  // budget, so the result is the sequential one.
  const RunPtr run = current_run();
  const uint64_t child_timeout = thread_child_timeout_secs();
  // A revision's blob ids come from its whole listing when the run already
  // holds it (the universe walk reads it); the store's trees, read through
  // its one session, answer the other paths.
  const SharedTreeListing listing = store ? store->whole_listing() : nullptr;
  const size_t chunks = (sorted.size() + kPreloadChunk - 1) / kPreloadChunk;
  struct Chunk {
    std::vector<std::optional<std::string>> texts;  // valid UTF-8 only
    uint64_t bytes = 0;                              // of those texts
    uint8_t failed = 0;  // 1: read path by path below; 2: stopped by the run
    bool done = false;
  };
  std::vector<Chunk> read(chunks);
  std::atomic<size_t> next_chunk{0};
  std::atomic<bool> no_more{false};
  std::mutex settled_mutex;
  size_t settled = 0;          // chunks [0, settled) are done
  uint64_t settled_bytes = 0;  // their texts' bytes
  auto settle = [&](size_t c) {
    std::lock_guard lock(settled_mutex);
    read[c].done = true;
    for (; settled < chunks && read[settled].done; ++settled) {
      settled_bytes += read[settled].bytes;
      if (read[settled].failed == 2 || settled_bytes > budget) no_more.store(true);
    }
  };
  auto read_chunk = [&](size_t c) {
    Chunk& chunk = read[c];
    const size_t first = c * kPreloadChunk, last = std::min(sorted.size(), first + kPreloadChunk);
    if (!store) {
      chunk.texts.resize(last - first);
      for (size_t i = first; i < last; ++i) {
        FileRead file = read_regular_file(sorted[i], default_limits().max_file_bytes);
        if (file.status == FileRead::Status::Ok && is_valid_utf8(file.bytes)) {
          chunk.bytes += file.bytes.size();
          chunk.texts[i - first] = std::move(file.bytes);
        }
      }
      return;
    }
    std::vector<std::string> rels;
    for (size_t i = first; i < last; ++i) rels.push_back(path_below_root(store->root(), sorted[i], LeadingDot::Dropped).value_or(""));
    // Paths go by their blob ids (trees read once, through the store), so
    // that git walks no large directory for every path.
    auto request_of = [&](const std::string& rel) -> std::optional<std::string> {
      if (const TreeEntry* listed = listing ? listing->find(join_root(store->root(), rel)) : nullptr)
        return std::string(listed->object_id);
      return store->blob_request(rel);
    };
    auto blobs = read_blobs_at(store->root(), store->revision(), rels, request_of);
    if (!blobs) {
      chunk.failed = tolerated_by_run(blobs.error(), run.get()) ? 2 : 1;
      return;
    }
    chunk.texts = std::move(*blobs);
    for (std::optional<std::string>& text : chunk.texts) {
      if (text && !is_valid_utf8(*text)) text.reset();
      if (text) chunk.bytes += text->size();
    }
  };
  const size_t loops = std::min(chunks, fragment_batch_size());
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(
        tbb::blocked_range<size_t>(0, loops, 1),
        [&](const tbb::blocked_range<size_t>&) {
          CurrentRunGuard installed(run);
          set_thread_child_timeout_secs(child_timeout);
          while (!no_more.load()) {
            const size_t c = next_chunk.fetch_add(1);
            if (c >= chunks) break;
            read_chunk(c);
            settle(c);
          }
        },
        tbb::simple_partitioner());
  });
  for (size_t c = 0; c < chunks && held <= budget; ++c) {
    // Every chunk up to the one where the budget ran out was read.
    Chunk& chunk = read[c];
    if (!chunk.done || chunk.failed == 2) break;
    const size_t first = c * kPreloadChunk, last = std::min(sorted.size(), first + kPreloadChunk);
    for (size_t i = first; i < last && held <= budget; ++i) {
      if (chunk.failed) {
        keep(sorted[i], read_bytes(store.get(), sorted[i]));
      } else if (std::optional<std::string>& text = chunk.texts[i - first]) {
        held += text->size();
        texts.insert(sorted[i], make_shared_str(std::move(*text)));
      }
    }
  }
  return texts;
}

ReadAhead preloaded_read_ahead(const FileTextIndex& texts, const std::shared_ptr<SourceStore>& store) {
  auto text_of = [&texts](std::string_view path) -> const std::string* {
    const SharedStr* text = texts.find(path);
    return text && *text ? text->get() : nullptr;
  };
  ReadAhead ahead;
  if (!store) {
    ahead.find = text_of;
    return ahead;
  }
  // The texts were read at the store's revision under their paths relative
  // to the store's root.
  ahead.revision = store->revision();
  ahead.find = [text_of, store](std::string_view rel) { return text_of(join_root(store->root(), rel)); };
  return ahead;
}

namespace {

// The change a call analyses: the range resolved (its store attached to the
// run) and its change set collected, or the symbol's synthesized change.
// `spec`, `staged_tree` and `staged_objects` receive what the range named;
// `input` the range and its commits for the provenance block (its
// configuration is set later).
struct ChangeInventory {
  Result<ChangeOutcome> outcome = Error("no change source");
  std::optional<std::string> spec;
  std::optional<std::string> staged_tree;
  TempObjectsPtr staged_objects;
  RangeCommits input;
};

// The change, and first the commits of the range it names: taken while the
// run is young, so that a run stopped later still says which commits it
// compared. A range the run never resolved is recorded as given. The two
// look-ups run before the change listing, not beside it: a second thread
// beside a diff of a very large file raised the call's peak memory.
void take_change_inventory(ChangeInventory& inventory, const std::string& root, const ChangeSource& source,
                           const std::vector<std::string>& path_filters, const RunPtr& run, Instant start) {
  if (source.kind == ChangeSource::Kind::Symbol) {
    inventory.input = resolve_range_commits(root, std::nullopt, EffectiveConfig());
    inventory.outcome = synthesize_symbol_change(root, path_filters, source.symbol, *run, start);
    return;
  }
  std::optional<std::string_view> range;
  if (source.range) range = *source.range;
  auto resolved = resolve_range(root, range);
  if (!resolved) {
    inventory.input = unresolved_range_commits(range, EffectiveConfig());
    inventory.outcome = resolved.error();
    return;
  }
  inventory.spec = resolved->spec;
  const std::optional<std::string>& spec = inventory.spec;
  const bool staged = resolved->tree_range.has_value();
  if (staged) {
    inventory.staged_tree = resolved->tree_range->tree;
    inventory.staged_objects = resolved->tree_range->objects;
  }
  const bool include_untracked =
      staged ? source.tree_takes_untracked : !(spec && spec->find("..") != std::string::npos);
  std::optional<std::string_view> spec_view;
  if (spec) spec_view = *spec;
  if (auto store = RevisionReader::for_range(root, spec_view)) run->attach_source_store(store);
  inventory.input = resolve_range_commits(root, spec_view, EffectiveConfig());
  inventory.outcome = collect_change_set(root, spec_view, staged ? &*resolved->tree_range : nullptr, path_filters,
                                         include_untracked, run.get(), start);
  // The untracked files a review of staged changes takes are no part of the
  // index: they are read from the working tree.
  if (auto store = run->source_store(); store && staged && inventory.outcome) {
    const std::vector<std::string>* untracked = nullptr;
    if (auto* set = std::get_if<std::unique_ptr<ChangeSet>>(&*inventory.outcome))
      untracked = &(*set)->untracked_files;
    else if (auto* none = std::get_if<NoHunkChanges>(&*inventory.outcome))
      untracked = &none->untracked_files;
    if (untracked) store->read_from_work_tree(*untracked);
  }
}

// The state of a change without hunks: nothing to parse or score.
Result<ScoredState> finish_change_without_hunks(const std::string& root, NoHunkChanges& empty,
                                                ChangeInventory& inventory,
                                                const std::vector<std::string>& path_filters,
                                                uint64_t timeout_secs, bool impact, const RunPtr& run) {
  std::optional<std::string_view> spec_view;
  if (inventory.spec) spec_view = *inventory.spec;
  {
    // Nothing is fragmented, but each changed file that could not be read
    // (one over the byte cap, say: git shows no hunk of a file past its
    // big-file threshold) is named, as the loading of a change with hunks
    // names it.
    CatFileSession session(root);
    note_unread_files(empty.changed_files, root, range_revisions(spec_view), &session, true, *run);
  }
  auto state = finish_empty_run(root, spec_view, path_filters, std::move(inventory.input), timeout_secs, run);
  if (!state) return state.error();
  if (!impact) state->changes = describe_change_class(root, empty.changed_files, {}, {}, {});
  state->change_set.changed_files = std::move(empty.changed_files);
  state->change_set.untracked_files = std::move(empty.untracked_files);
  state->change_set.lockfile_changes = std::move(empty.lockfile_changes);
  state->change_set.ignored_changes = std::move(empty.ignored_changes);
  state->change_set.lineless_changes = std::move(empty.lineless_changes);
  state->change_set.policy_excluded_count = empty.policy_excluded_count;
  state->change_set.secret_excluded_count = empty.secret_excluded_count;
  state->change_set.unchecked_count = empty.unchecked_count;
  state->staged_tree = std::move(inventory.staged_tree);
  state->staged_objects = std::move(inventory.staged_objects);
  state->diff_range = inventory.spec;
  state->header_tokens = estimate_header_tokens(*state);
  return std::move(*state);
}

// The files of the repository that may hold context, capped at the run's
// candidate limit; none when the run stopped before the walk.
std::vector<std::string> walk_universe(const std::string& root, const std::vector<std::string>& changed_files,
                                       const std::vector<std::string>& path_filters, const RunPtr& run) {
  std::vector<std::string> candidates;
  if (!run->should_stop()) {
    candidates = discover_files(root, changed_files, path_filters, run);
    if (candidates.size() > run->limits().max_candidate_files) {
      candidates.resize(run->limits().max_candidate_files);
      run->note_limit(LimitReason::CandidateLimit);
    }
  } else {
    run->note_limit(LimitReason::DiscoveryTruncated);
  }
  run->set_candidate_files(candidates.size());
  return candidates;
}

// What discovery found among the candidates, and the candidate texts it read
// ahead (handed on to the loading of the discovered files, which reads only
// the others).
struct DiscoveryResult {
  DiscoveryOutcome discovered;
  FileTextIndex preloaded;
};

DiscoveryResult run_discovery(const std::string& root, ChangeSet& changes, std::vector<std::string> candidates,
                              const ScoringParams& params, bool impact, const std::shared_ptr<SourceStore>& store,
                              const RunPtr& run) {
  DiscoveryResult result;
  // A stopped run discovers nothing: gathering the diff's terms alone is a
  // pass over the whole diff.
  if (run_stop_requested(*run)) return result;
  DiscoveryContext context;
  context.root = root;
  // The changed files and the diff are lent to the context, not copied (a
  // copy of a million paths is a million blocks to free, of the diff
  // hundreds of MB), and given back however discovery ends. The moves keep
  // the paths and the diff's bytes where they are, so views into them (the
  // hunks') stay valid: a diff is never short enough to sit inside its string.
  context.changed_files = std::move(changes.changed_files);
  context.diff_text = std::move(changes.diff_text);
  struct GiveBack {
    ChangeSet& changes;
    DiscoveryContext& context;
    ~GiveBack() {
      changes.changed_files = std::move(context.changed_files);
      changes.diff_text = std::move(context.diff_text);
    }
  } give_back{changes, context};
  context.preloaded_texts = preload_candidate_texts(candidates);
  context.candidate_files = std::move(candidates);
  context.run = run;
  if (!add_identifier_terms(context, context.diff_text, 3, context.terms)) return result;
  if (env_raw("QUORVEL_NO_COMMIT_SIGNAL") != std::optional<std::string>("1")) {
    std::vector<std::string> messages = changes.commit_messages;
    if (messages.empty() && changes.message_revision) messages.push_back(commit_message(root, *changes.message_revision));
    for (const std::string& m : messages)
      if (!add_identifier_terms(context, m, 3, context.terms)) return result;
  }
  context.source_store = store;
  auto ensemble = build_discovery_strategies(params.bm25_discovery_top_k, impact);
  result.discovered = ensemble->discover_with_provenance(context);
  result.preloaded = std::move(context.preloaded_texts);
  return result;
}

// The instants that bound the stages of a run, for the state's latencies.
struct StageTimes {
  Instant changed_start;
  Instant changed_end;
  Instant walk_end;
  Instant discovery_end;
  Instant parse_discovered_end;
  Instant scoring_end;
};

// The scored state of a run that scored its fragments: the scoring stage's
// output with the change set and the run's records, and the latencies.
ScoredState assemble_scored_state(const std::string& root, ScoringStageOutput scored, ChangeSet& changes,
                                  ChangeInventory& inventory, std::vector<ChangeDescription> descriptions,
                                  ChangeRuns classifications, RangeCommits provenance,
                                  const ScoringParams& params,
                                  PathMap<std::string> discovery_sources,
                                  const RunPtr& run, uint64_t timeout_secs, const StageTimes& times) {
  ScoredState state;
  state.root = root;
  state.fragments = std::move(scored.fragments);
  state.scored = std::move(scored.scored);
  state.needs = std::move(scored.needs);
  // The files and commits of the change set; its hunks and diff text stay.
  state.change_set = std::move(static_cast<RangeChanges&>(changes));
  state.changes = std::move(descriptions);
  state.run_provenance = std::move(provenance);
  state.file_classifications = std::move(classifications);
  state.staged_tree = std::move(inventory.staged_tree);
  state.staged_objects = std::move(inventory.staged_objects);
  state.diff_range = inventory.spec;
  state.scoring_params = params;
  state.core_set = std::move(scored.core_set);
  state.excerpts = std::move(scored.excerpts);
  state.discovery_sources = std::move(discovery_sources);
  state.run = run;
  state.child_budget_secs = timeout_secs;
  state.changed_line_mass = std::move(scored.changed_line_mass);

  StageTimings& timings = state.timings;
  timings.pre_phase_ms = changes.pre_phase_ms;
  timings.parse_changed_ms = ms_between(times.changed_start, times.changed_end);
  timings.universe_walk_ms = ms_between(times.changed_end, times.walk_end);
  timings.discovery_ms = ms_between(times.walk_end, times.discovery_end);
  timings.parse_discovered_ms = ms_between(times.discovery_end, times.parse_discovered_end);
  const auto tokenization = std::chrono::nanoseconds(
      static_cast<int64_t>(std::max(0.0, scored.tokenization_ms) * 1e6));
  const Instant tokenization_end = times.parse_discovered_end + tokenization;
  timings.tokenization_ms = ms_between(times.parse_discovered_end, tokenization_end);
  timings.graph_build_ms = state.scored.graph_build_ms;
  timings.scoring_ms = std::max(0.0, ms_between(tokenization_end, times.scoring_end) - timings.graph_build_ms);
  state.header_tokens = estimate_header_tokens(state);
  return state;
}

}  // namespace

Result<ScoredState> compute_scored_state_core(std::string_view root_dir, const ChangeSource& source,
                                              const std::vector<std::string>& path_filters_in, double alpha,
                                              ScoringMode scoring_mode, uint64_t timeout_secs, bool impact) {
  const Instant start = std::chrono::steady_clock::now();
  if (auto strict = strict_environment_check(); !strict) return strict.error();
  // The token vocabulary, which fragmenting and the token counts need, is
  // built on a worker while the change is taken from git (once per process;
  // only its first use waits for it).
  prepare_o200k_tokenizer_beside();
  // Outlives the run's readers of the staged tree (it holds the staged
  // objects).
  ChangeInventory inventory;

  set_thread_child_timeout_secs(timeout_secs);
  RunPtr run = RunState::create(ResourceLimits::from_env(timeout_secs), timeout_secs);
  // The caller's token does not stop the repository check: it decides
  // whether the call has an answer at all (a root that is no repository is
  // an error, cancelled or not) and which root the answer names. Its git
  // children are bounded by the run's deadline, and a cancel ends only one
  // that still waits a moment after it (git reading a FIFO in `.git`).
  auto opened = [&] {
    CurrentRunGuard checking(run);
    ScopedCancelGrace grace(kRepositoryCheckCancelGrace);
    return open_repository(root_dir, path_filters_in);
  }();
  CurrentRunGuard installed(run);
  if (!opened) return opened.error();
  const std::string& root = opened->root;
  // Every listing of the analysis restricts git with these: a directory
  // named like an option or like pathspec magic ("-docs", ":(glob)x") is a
  // root as any other.
  const std::vector<std::string>& path_filters = opened->git_pathspecs;

  if (!(alpha > 0.0 && alpha < 1.0)) return Error("alpha must be in (0, 1), got " + format_plain_decimal(alpha));

  // ---- The change inventory ----
  take_change_inventory(inventory, root, source, path_filters, run, start);
  Result<ChangeOutcome>& outcome = inventory.outcome;
  if (!outcome) {
    // A run that its token stopped before the change was known is not an
    // error: it answers with the empty state, which records "cancelled".
    if (!stopped_by_token(outcome.error(), *run)) return outcome.error();
    outcome = ChangeOutcome(NoHunkChanges{});
  }

  if (auto* empty = std::get_if<NoHunkChanges>(&*outcome))
    return finish_change_without_hunks(root, *empty, inventory, path_filters, timeout_secs, impact, run);
  std::unique_ptr<ChangeSet> changes = std::move(std::get<std::unique_ptr<ChangeSet>>(*outcome));

  // ---- Changed files ----
  StageTimes times;
  if (changes->history_revision) run->set_history_rev(*changes->history_revision);
  times.changed_start = std::chrono::steady_clock::now();
  CatFileSession session(root);
  // The changed fragments' ids are not kept in a table for the discovered
  // files' load (a node per fragment, a million to make and free on a large
  // change): the few discovered fragments are checked against them after it.
  FragmentIdSet no_ids;
  // Every changed file and its first fragment cost the finish: the reserve
  // holds from the start of the loading, which stops at the deadline.
  run->reserve_finish_time(2 * changes->changed_files.size());
  // The state holds the changed files' fragments to its end and lets them
  // go together: their texts are pooled per worker.
  std::vector<Fragment> fragments =
      load_and_fragment_files(changes->changed_files, root, changes->range_revisions, no_ids, &session, true, *run,
                              changes->hunks, 0, nullptr, SeenIds::ConsultOnly, FragmentTexts::Pooled);
  run->reserve_finish_time(changes->changed_files.size() + fragments.size());
  // A stopped run's changes are described by their hunks alone: their runs
  // are passes over the whole diff.
  ChangeRuns classifications;
  if (!run_stop_requested(*run)) classifications = parse_change_runs(changes->diff_text, run.get());
  // The change classes are read by the selection and the context document
  // only: an impact analysis, which has neither, describes no file (a pass
  // over every changed file, after a stop as before it).
  std::vector<ChangeDescription> descriptions;
  if (!impact)
    descriptions =
        describe_change_class(root, changes->changed_files, changes->hunks, classifications, fragments, run.get());
  times.changed_end = std::chrono::steady_clock::now();

  // ---- Universe walk ----
  ScoringParams params = scoring_params_for_mode(scoring_mode);
  params.alpha = alpha;
  RangeCommits provenance = std::move(inventory.input);
  provenance.config = EffectiveConfig::collect(params, timeout_secs);
  // Which changed files have a fragment is found beside the universe walk,
  // which only reads the changed files (the discovery then lends them out)
  // and leaves their fragments as they are (the discovered files' fragments
  // are added to it after): the selection and the rendering read it, and a
  // stop late in a large run then finds it made. An impact analysis renders
  // none. (A task group left by an exception waits for its task.)
  FragmentedFiles fragmented;
  tbb::task_group beside;
  if (!impact) beside.run([&] { fragmented = fragmented_files(changes->changed_files, fragments); });
  std::vector<std::string> candidates = walk_universe(root, changes->changed_files, path_filters, run);
  beside.wait();
  times.walk_end = std::chrono::steady_clock::now();

  // ---- Discovery ----

  std::shared_ptr<SourceStore> preload_store = current_source_store();
  DiscoveryResult discovery = run_discovery(root, *changes, std::move(candidates), params, impact, preload_store, run);
  std::vector<std::string> discovered_paths;
  PathMap<std::string> discovery_sources;
  for (const std::string& p : discovery.discovered.paths) discovered_paths.push_back(resolve_path(p, root));
  for (const auto& [p, name] : discovery.discovered.provenance)
    discovery_sources.emplace(resolve_path(p, root), name);
  times.discovery_end = std::chrono::steady_clock::now();

  ReadAhead read_ahead = preloaded_read_ahead(discovery.preloaded, preload_store);
  std::vector<Fragment> found = load_and_fragment_files(discovered_paths, root, changes->range_revisions, no_ids,
                                                        &session, false, *run, {}, 0, &read_ahead, SeenIds::ConsultOnly);
  drop_fragments_with_ids_of(found, fragments);
  if (!impact) add_fragmented_files(fragmented, changes->changed_files, found);
  discovery.preloaded = FileTextIndex();
  // Room for the signature fragments too, which the scoring stage adds at the
  // end: the fragments are then moved once, not twice. A stopped run adds
  // none, and keeps its fragments where they are unless some were found.
  if (!run_stop_requested(*run))
    fragments.reserve(fragments.size() + found.size() + signature_fragment_bound(fragments) +
                      signature_fragment_bound(found));
  fragments.insert(fragments.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
  run->reserve_finish_time(changes->changed_files.size() + fragments.size());
  times.parse_discovered_end = std::chrono::steady_clock::now();

  // ---- Scoring ----
  ScoringStageOutput scored =
      run_scoring_stage(std::move(fragments), changes->hunks, changes->diff_text, params, root, run);
  times.scoring_end = std::chrono::steady_clock::now();
  session.close();
  if (scored.scored.graph.edges_dropped_by_cap > 0) run->note_limit(LimitReason::EdgeLimit);

  ScoredState state = assemble_scored_state(root, std::move(scored), *changes, inventory, std::move(descriptions),
                                            std::move(classifications), std::move(provenance), params,
                                            std::move(discovery_sources), run, timeout_secs, times);
  state.fragmented = std::move(fragmented);
  return state;
}

}  // namespace quorvel
