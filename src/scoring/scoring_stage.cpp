#include "scoring/scoring_stage.h"

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include <algorithm>
#include <functional>

#include "core/core_set.h"
#include "parsers/token_count.h"
#include "resource/settings.h"
#include "scoring/graph_frame.h"
#include "scoring/scorer.h"
#include "scoring/scoring_stage_internal.h"
#include "signatures/signatures.h"
#include "tokenizer/o200k.h"
#include "types/identifiers.h"
#include "util/text.h"
#include "utility/needs/needs.h"
#include "util/stop_poll.h"

namespace quorvel {

namespace {

bool excerpt_kind_excluded(FragmentKind k) { return k >= FragmentKind::Excerpt; }

}  // namespace

namespace {

// Texts from this size on are counted with the run's stop in view (a
// shorter one counts in well under a millisecond).
constexpr size_t kStopCheckedText = 64 * 1024;

// A fragment's count of `tokens`: scaled, plus the per-fragment overhead.
uint32_t fragment_count_of(uint64_t tokens) {
  const uint32_t scaled = scale_token_count(static_cast<uint32_t>(std::min<uint64_t>(tokens, UINT32_MAX)));
  return static_cast<uint32_t>(
      std::min<uint64_t>(uint64_t{scaled} + default_limits().fragment_token_overhead, UINT32_MAX));
}

// count_fragment_tokens, looking at `stopped` (when given) as a long text is
// counted: false, with the fragment's count left unset, when it answered
// true before the count finished.
bool count_fragment_tokens_unless_stopped(Fragment& f, const std::function<bool()>& stopped) {
  const std::string_view text = f.content ? std::string_view(*f.content) : "";
  if (f.token_count != 0 || !stopped || text.size() < kStopCheckedText) {
    count_fragment_tokens(f);
    return true;
  }
  auto counted = count_o200k_tokens_bounded(text, UINT64_MAX, stopped);
  if (!counted.ok()) {
    count_fragment_tokens(f);  // the tokenizer's own fallback
    return true;
  }
  if (counted->end == BoundedTokenCount::End::Stopped) return false;
  f.token_count = fragment_count_of(counted->tokens);
  return true;
}

}  // namespace

void count_fragment_tokens_parallel(std::vector<Fragment>& fragments, RunState* run, size_t from) {
  const std::function<bool()> stopped = [run] { return run && run_stop_requested(*run); };
  // Isolated: a worker waiting here runs no unrelated outer task that could
  // see this thread's run.
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(tbb::blocked_range<size_t>(std::min(from, fragments.size()), fragments.size(), 16),
                      [&](const tbb::blocked_range<size_t>& r) {
                        bool stop = stopped();
                        for (size_t i = r.begin(); i != r.end(); ++i) {
                          Fragment& f = fragments[i];
                          if (f.token_count != 0) continue;
                          const std::string_view text = f.content ? std::string_view(*f.content) : "";
                          if (stop) {
                            f.token_count = fragment_count_of(text.size());
                            continue;
                          }
                          if (!count_fragment_tokens_unless_stopped(f, stopped)) {
                            stop = true;
                            f.token_count = fragment_count_of(text.size());
                          }
                        }
                      });
  });
}

// The boxed scorer of a mode with the run's settings (the fusion scorers read
// their process-wide settings here).
static std::unique_ptr<Scorer> make_scorer(const ScoringParams& params) {
  switch (params.mode) {
    case ScoringMode::Ppr: return std::make_unique<PprScorer>(params.alpha);
    case ScoringMode::Ego: return std::make_unique<EgoScorer>(params.graph_depth);
    case ScoringMode::Bm25: return std::make_unique<Bm25Scorer>();
    case ScoringMode::Rrf: return std::make_unique<RrfScorer>(params.graph_depth, rrf_k());
    case ScoringMode::Pit: {
      const PitSettings& pit = pit_settings();
      return std::make_unique<PitScorer>(params.graph_depth, pit.blend, pit.agreement_bonus, pit.agreement_top_k);
    }
  }
  return std::make_unique<EgoScorer>(params.graph_depth);
}

std::optional<Fragment> excerpt_for(const Fragment& f, std::span<const DiffHunk> hunks,
                                    const std::function<bool()>& stopped) {
  const uint32_t s = f.start_line(), e = f.end_line();
  const uint32_t span = e - s + 1;
  if (excerpt_kind_excluded(f.kind) || span < kExcerptMinSpan || hunks.empty()) return std::nullopt;
  bool counted = false;
  uint32_t first = UINT32_MAX, last = 0;
  for (const DiffHunk& h : hunks) {
    if (!h.path || *h.path != f.path()) continue;
    const auto [hs, he] = changed_range(h);
    if (he < s || hs > e) continue;
    counted = true;
    first = std::min(first, std::max(hs, s));
    last = std::max(last, std::min(he, e));
  }
  if (!counted) return std::nullopt;
  const uint32_t from = std::max(first < kExcerptContextLines ? 0u : first - kExcerptContextLines, s);
  const uint32_t to = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{last} + kExcerptContextLines, e));
  if (to < from) return std::nullopt;
  const uint32_t width = to - from + 1;
  if (static_cast<double>(width) > kExcerptMaxShare * static_cast<double>(span)) return std::nullopt;

  const std::string_view content = f.content ? std::string_view(*f.content) : std::string_view();
  std::vector<std::string_view> lines = split_every(content, '\n');
  // A final line feed ends the last line, unless that last line is a blank
  // line of the fragment's own (its text then holds one piece per line).
  if (!content.empty() && content.back() == '\n' && lines.size() > span) lines.pop_back();
  if (content.empty()) lines.clear();
  const size_t offset = from - s;
  if (lines.size() <= offset) return std::nullopt;
  const size_t end = std::min<size_t>(offset + width, lines.size());
  std::string text;
  for (size_t i = offset; i < end; ++i) {
    if (i > offset) text += '\n';
    text.append(lines[i]);
  }
  if (trim_whitespace(text).empty()) return std::nullopt;
  Fragment x;
  x.label = f.label;
  x.id = FragmentId(f.id.path, from, to);
  x.identifiers = identifier_list(text, identifier_lengths().min_term_length);
  x.content = make_shared_text(std::move(text));
  x.kind = FragmentKind::Excerpt;
  // A window may hold a line of megabytes: its count (kept for any budget,
  // so with no cap) looks at the run, and one the stop ends makes no excerpt.
  if (!count_fragment_tokens_unless_stopped(x, stopped)) return std::nullopt;
  return x;
}

ScoringStageOutput run_scoring_stage(std::vector<Fragment> fragments, std::span<const DiffHunk> hunks,
                                     std::string_view diff_text, const ScoringParams& params,
                                     std::string_view root, const RunPtr& given_run) {
  // Callers pass their run; without one the stage runs unbounded.
  const RunPtr run = given_run ? given_run : RunState::create(ResourceLimits::unlimited(), RunState::kNoBudget);
  const auto start = Clock::now();
  ScoringStageOutput out;
  count_fragment_tokens_parallel(fragments, run.get());

  // Once the run is cancelled or past its deadline, the steps that only
  // refine the answer (excerpts, signatures, line mass, the scorer's walks)
  // are skipped: on many fragments each costs seconds. A run stopped before
  // its scorer gets one seed per file and no needs (stopped_run_outcome);
  // stopped before this stage, its core set is those seeds alone. The core
  // set and the excerpts look at the run as they are made: a stop while the
  // core set is made counts as one before this stage, and one while the
  // excerpts are made leaves none.
  bool stopped_early = run_stop_requested(*run);
  std::optional<CoreSet> core_set;
  if (!stopped_early)
    core_set = compute_core_set_unless_stopped(hunks, fragments, [&] { return run_stop_requested(*run); });
  stopped_early = !core_set;
  out.core_set = core_set ? std::move(*core_set) : first_core_fragments(hunks, fragments);
  if (!stopped_early && !fragments.empty() && !out.core_set.empty()) {
    bool cut = false;
    const std::function<bool()> stopped = [&] { return cut = run_stop_requested(*run); };
    uint64_t step = 0;
    for (const Fragment& f : fragments) {
      if (step_due(++step, kStopPeriods.items) && stopped()) {
        out.excerpts = {};
        break;
      }
      if (!out.core_set.count(f.id)) continue;
      std::optional<Fragment> x = excerpt_for(f, hunks, stopped);
      if (cut) {
        out.excerpts = {};
        break;
      }
      if (x) out.excerpts.insert_or_assign(f.id, std::move(*x));
    }
  }

  if (!stopped_early) {
    std::vector<Fragment> signatures = add_signature_fragments(fragments, [&] { return run_stop_requested(*run); });
    const size_t first_signature = fragments.size();
    fragments.insert(fragments.end(), std::make_move_iterator(signatures.begin()),
                     std::make_move_iterator(signatures.end()));
    count_fragment_tokens_parallel(fragments, run.get(), first_signature);
  }
  out.tokenization_ms = elapsed_ms(start);

  bool stopped = stopped_early || run_stop_requested(*run);
  FlatFragmentIdMap<double> hunk_line_mass;
  // The masses give up (empty) once the run stops; only the PageRank
  // scorer reads the whole-hunk mass.
  const auto run_stopped = [&] { return run_stop_requested(*run); };
  if (!stopped && params.mode == ScoringMode::Ppr)
    hunk_line_mass = core_changed_line_mass(hunks, out.core_set, fragments, false, run_stopped);
  stopped = stopped || run_stopped();
  if (!stopped) out.changed_line_mass = core_changed_line_mass(hunks, out.core_set, fragments, true, run_stopped);
  stopped = stopped || run_stopped();

  {
    // The needs read only the fragments, the core set and the diff text:
    // they are worked out beside the scorer, which leaves them untouched.
    tbb::task_group beside;
    if (stopped || run_stop_requested(*run)) {
      // No needs either: their patterns run over every changed line.
      out.scored = stopped_run_outcome(fragments, out.core_set, ScoreMap());
    } else {
      // The cap too: a partial sort of millions of needs, done while the
      // scorer runs rather than after it (a stop during the scorer then
      // finds it done).
      beside.run([&] {
        out.needs = compute_needs(fragments, out.core_set, diff_text, run_stopped, run->limits().max_needs);
        if (cap_needs(out.needs, run->limits().max_needs)) run->note_limit(LimitReason::NeedLimit);
      });
      const std::unique_ptr<Scorer> scorer = make_scorer(params);
      out.scored = scorer->score(fragments, out.core_set, hunks, RepoRoot(root), hunk_line_mass, run);
    }
    beside.wait();
  }

  out.fragments = std::move(fragments);
  return out;
}

}  // namespace quorvel
