/*
 * Runs the selection over a scored state and assembles the context result: fragments, change
 * inventory, timings, provenance and coverage. The public entry points are thin wrappers over one
 * shared body for a selection and one for an empty result, and differ in whether the state is left
 * intact or gives parts away. Order matters in the releasing form: whatever reads the ranked parts
 * comes first, and the coverage record is worked out last, while those parts are being freed.
 * Limit reasons from the stage, the sanitizer and a separate selection run are gathered on the way
 * and end up in the coverage.
 */
#include "pipeline/select_render.h"

#include <sys/resource.h>
#include <tbb/task_group.h>

#include <deque>
#include <string_view>
#include <unordered_map>

#include "edges/base.h"
#include "pipeline/relevance.h"
#include "pipeline/selection_stage.h"
#include "source/source_store.h"
#include "types/fragment_id.h"
#include "util/fetch_ahead.h"
#include "util/paths.h"
#include "util/text.h"

namespace quorvel {

namespace {

// Reads the graph and the candidates, so it must run before a state's ranked parts are released.
ContextTimings timings_of(const ScoredState& state, const SelectionStageResult& stage) {
  const ScorerOutcome& scored = state.scored;
  const FragmentGraph& graph = scored.graph;
  ContextTimings t;
  for (const CategoryCount& c : graph.category_counts)
    t.edge_emissions_by_category.push_back({std::string(edge_category_text(c.category)), c.emitted, c.distinct});
  const StageTimings& stages = state.timings;
  t.pre_phase_ms = stages.pre_phase_ms;
  t.parse_changed_ms = stages.parse_changed_ms;
  t.universe_walk_ms = stages.universe_walk_ms;
  t.discovery_ms = stages.discovery_ms;
  t.parse_discovered_ms = stages.parse_discovered_ms;
  t.tokenization_ms = stages.tokenization_ms;
  t.graph_build_ms = stages.graph_build_ms;
  t.scoring_ms = stages.scoring_ms;
  t.selection_ms = stage.selection_ms;
  // A subtotal of three phases that the loop below adds one by one, so it stays out of the total.
  // With 10 ms of graph building, 20 of scoring and 5 of selection it is 35, and the total grows
  // by 35, not 70.
  t.scoring_selection_ms = t.graph_build_ms + t.scoring_ms + t.selection_ms;
  double total = 0;
  for (double v : {t.pre_phase_ms, t.parse_changed_ms, t.universe_walk_ms, t.discovery_ms, t.parse_discovered_ms,
                   t.tokenization_ms, t.graph_build_ms, t.scoring_ms, t.selection_ms})
    total += v;
  t.total_ms = total;
  t.candidate_count = scored.candidates.size();
  // The graph holds its edges either as a packed adjacency, whose target list has one entry per
  // edge, or as a map of rows whose sizes are added up.
  if (graph.adjacency) {
    t.edge_count = graph.adjacency->forward.targets.size();
  } else {
    for (const auto& [id, row] : graph.forward_map) t.edge_count += row.size();
  }
  t.greedy_iters = stage.greedy_iters;
  t.edges_before_cap = graph.edges_before_cap;
  t.edges_dropped_by_cap = graph.edges_dropped_by_cap;
  t.nodes_capped = graph.nodes_capped;
  t.max_out_edges_per_node = graph.max_out_edges_per_node;
  t.ppr_forward_pushes = scored.ppr_forward_pushes;
  t.ppr_backward_pushes = scored.ppr_backward_pushes;
  t.stopping_certificate = stage.stopping_certificate;
  t.peak_rss_bytes = peak_rss_bytes();
  t.ppr_truncated = scored.ppr_truncated;
  return t;
}

}  // namespace

uint64_t peak_rss_bytes() {
  struct rusage usage {};
  if (::getrusage(RUSAGE_SELF, &usage) != 0) return 0;
  // Linux gives ru_maxrss in KiB: 2048 becomes 2097152 bytes.
  return usage.ru_maxrss > 0 ? static_cast<uint64_t>(usage.ru_maxrss) * 1024 : 0;
}

SortedPathSet changed_files_without_fragments(std::string_view root,
                                                                const std::vector<std::string>& changed_files,
                                                                const std::vector<Fragment>& fragments) {
  return changed_files_without_fragments(root, changed_files, fragmented_files(changed_files, fragments));
}

SortedPathSet changed_files_without_fragments(std::string_view root, const std::vector<std::string>& changed_files,
                                              const FragmentedFiles& fragmented) {
  // One pass over the changed files, listed in their order (path order:
  // sorted as it is, for the common paths below the root): a stopped run of
  // a million changed files, with few fragments, still makes this list.
  std::deque<std::string> owned;
  // These views may point into `owned`. A deque keeps its elements in place while it grows at the
  // end; a vector would move them and leave earlier views dangling.
  std::vector<std::string_view> out;
  out.reserve(changed_files.size());
  for (size_t i = 0; i < changed_files.size(); ++i) {
    // The flags go by position, so `fragmented` must have been made from this same list in this
    // same order.
    if (fragmented.has_fragment(i)) continue;
    fetch_text_ahead(changed_files, i);
    out.push_back(relative_to_root_view(root, changed_files[i], owned));
  }
  return SortedPathSet(out);
}

// Takes the limits from the state's run but none of its records, and shares its source store when
// it has one.
RunPtr selection_run_for(const ScoredState& state) {
  if (!state.run) return nullptr;
  RunPtr run = RunState::create(state.run->limits(), state.child_budget_secs);
  if (std::shared_ptr<SourceStore> store = state.run->source_store()) run->attach_source_store(store);
  return run;
}

namespace {

// select_and_render; with `release`, the state itself, whose ranked parts are
// freed beside the coverage work.
Result<ContextResult> render_selection(const ScoredState& state, std::optional<uint32_t> budget,
                                       std::optional<double> tau, bool no_content, const RunPtr& selection_run,
                                       ScoredState* release) {
  const RangeChanges& change_set = state.change_set;
  // The run's limited files at a revision are read for the coverage beside
  // the selection, which runs on this thread and reads none of them.
  std::shared_ptr<const LimitedImportAnswers> limited;
  // Worked out once, then used by the selection stage and again for the list of files without
  // fragments.
  const FragmentedFiles fragmented = fragmented_files(state);
  // Only a placeholder: both branches below assign the real outcome.
  Result<SelectionStageResult> staged = Error("selection did not run");
  // Without a store or without limited files `limited` stays null, and the relevance predicate
  // made for the coverage gets its own answers.
  if (state.run && state.run->source_store() && !state.run->limited_files().empty()) {
    // The run context belongs to the calling thread, so it is captured here and installed on
    // whichever worker takes the task.
    const ThreadRunContext caller = ThreadRunContext::capture();
    tbb::task_group beside;
    beside.run([&] {
      ThreadRunContextGuard on_worker(caller);
      limited = limited_import_answers(state);
    });
    try {
      staged = run_selection_stage(state, budget, tau, selection_run, &fragmented);
    } catch (...) {
      // The task writes to `limited` and reads `state` through references into this call, and a
      // task group must be waited for before it is destroyed, so the exception goes on only once
      // the task has ended.
      beside.wait();
      throw;
    }
    beside.wait();
  } else {
    staged = run_selection_stage(state, budget, tau, selection_run, &fragmented);
  }
  // Reached only after the task group has been waited for, so an early return leaves no task
  // behind.
  if (!staged) return staged.error();
  SelectionStageResult& stage = *staged;

  ContextInventory inventory;
  inventory.commit_messages = stage.commit_messages;
  // A state that is not read again gives its descriptions away instead of a
  // copy of each (one conditional expression of the two would be a const
  // value, copied whichever side it took).
  if (release)
    inventory.changes = std::move(release->changes);
  else
    inventory.changes = state.changes;
  // With `release`, `state` is the same object as `*release`, so from here on its change
  // descriptions have been moved out and must not be read through either name.
  inventory.changed_files.reserve(change_set.changed_files.size());
  for (size_t i = 0; i < change_set.changed_files.size(); ++i) {
    fetch_text_ahead(change_set.changed_files, i);
    inventory.changed_files.push_back(relative_to_root(state.root, change_set.changed_files[i]));
  }
  for (const std::string& p : change_set.untracked_files)
    inventory.untracked_files.push_back(relative_to_root(state.root, p));
  inventory.deleted_files = change_set.deleted_files;
  inventory.renamed_files = change_set.renamed_files;
  inventory.lockfile_changes = change_set.lockfile_changes;
  inventory.ignored_changes = change_set.ignored_changes;
  inventory.commit_message = change_set.commit_message;
  inventory.no_fragment_files = changed_files_without_fragments(state.root, change_set.changed_files, fragmented);
  inventory.lineless_changes = change_set.lineless_changes;
  inventory.commit_count = change_set.commit_count;
  inventory.policy_excluded_count = change_set.policy_excluded_count;
  inventory.unchecked_count = change_set.unchecked_count;

  // Needs the core set and the scores, so it too comes before the release. A selection run takes
  // precedence over the state's own; with neither, the pointer passed is null.
  ContextResult result = build_context_result(state.root, stage.fragments, no_content, state.core_set,
                                              stage.substitute_ids, state.scored.scores, std::move(inventory),
                                              fragment_file_text_reader(state.root, change_set.range_revisions),
                                              selection_run ? selection_run : state.run);
  result.timings = timings_of(state, stage);
  ProvenanceSelection selection;
  selection.budget_tokens = stage.budget_tokens;
  selection.budget_requested = stage.budget_requested;
  selection.tau = stage.tau;
  selection.gate = stage.gated ? "admission" : "none";
  result.provenance = engine_provenance(state.run_provenance, selection);

  std::vector<LimitReason> reasons = stage.limit_reasons;
  if (result.redactions) reasons.push_back(LimitReason::SanitizationRedaction);
  // When both are the same run, its records already reach the coverage through `state.run`, and
  // adding them here would list them twice.
  if (selection_run && selection_run != state.run) {
    const std::vector<LimitReason> met = selection_run->limit_reasons();
    reasons.insert(reasons.end(), met.begin(), met.end());
  }
  // Captures by reference and fills `result.coverage`, so it has to finish before this function
  // returns. A state without a run gets no coverage record. Answers read beside the selection are
  // handed over, which spares asking for them again.
  auto coverage = [&] {
    if (state.run)
      result.coverage = build_coverage(*state.run, reasons,
                                       limited ? limited_file_relevance(state, stage.fragments, limited)
                                               : limited_file_relevance(state, stage.fragments));
  };
  // The result, timings and provenance are complete by now, so nothing below needs the fragments,
  // the graph or the scores.
  if (release)
    release_ranked_parts_beside(*release, coverage);
  else
    coverage();
  return result;
}

}  // namespace

Result<ContextResult> select_and_render(const ScoredState& state, std::optional<uint32_t> budget,
                                        std::optional<double> tau, bool no_content, const RunPtr& selection_run) {
  // The null `release` keeps the state whole, so it can be selected from again, under another
  // budget for example.
  return render_selection(state, budget, tau, no_content, selection_run, nullptr);
}

Result<ContextResult> select_render_and_release(ScoredState& state, std::optional<uint32_t> budget,
                                                std::optional<double> tau, bool no_content) {
  // The state is passed twice, as the input to read and as the object to empty. With no selection
  // run, its own run governs the selection.
  return render_selection(state, budget, tau, no_content, nullptr, &state);
}

namespace {

// `descriptions` comes by value, so the caller decides between a copy and a move; the body must
// use it and not `state.changes`, which may be empty already.
ContextResult render_empty(const ScoredState& state, std::vector<ChangeDescription> descriptions) {
  const RangeChanges& change_set = state.change_set;
  ContextResult result = ContextResult::for_root(state.root);
  result.commit_message = change_set.commit_message;
  result.commit_messages = change_set.commit_messages;
  // The count is given only when it says more than the messages do: 50 commits with 20 messages
  // give 50, while 20 commits with 20 messages give 0.
  result.commit_count = change_set.commit_count > change_set.commit_messages.size() ? change_set.commit_count : 0;
  for (const std::string& p : change_set.untracked_files)
    result.untracked_files.push_back(relative_to_root(state.root, p));
  result.deleted_files = change_set.deleted_files;
  result.renamed_files = change_set.renamed_files;
  result.lockfile_changes = change_set.lockfile_changes;
  result.ignored_changes = change_set.ignored_changes;
  result.policy_excluded_count = change_set.policy_excluded_count;
  result.unchecked_count = change_set.unchecked_count;
  fill_change_entries(result, std::move(descriptions),
                      changed_files_without_fragments(state.root, change_set.changed_files, fragmented_files(state)),
                      change_set.lineless_changes);
  // No selection took place, so the provenance carries no budget, tau or gate.
  result.provenance = engine_provenance(state.run_provenance, std::nullopt);
  // The commit texts are disclosed here too, so they pass the sanitizer.
  DisclosureGate gate;
  if (result.commit_message) gate.sanitize_in_place(*result.commit_message);
  for (std::string& m : result.commit_messages) gate.sanitize_in_place(m);
  std::vector<LimitReason> reasons;
  if (gate.report().count > 0) {
    result.redactions = std::move(gate.report());
    reasons.push_back(LimitReason::SanitizationRedaction);
  }
  // Nothing was selected, so the empty list leaves relevance to the changed files and the files
  // that import their modules.
  if (state.run)
    result.coverage = build_coverage(*state.run, reasons, limited_file_relevance(state, {}));
  return result;
}

}  // namespace

ContextResult render_empty_context(const ScoredState& state) { return render_empty(state, state.changes); }

ContextResult render_empty_context_and_release(ScoredState& state) {
  // The descriptions leave the state before the body runs, so the state must not be rendered again
  // afterwards.
  return render_empty(state, std::move(state.changes));
}

}  // namespace quorvel
