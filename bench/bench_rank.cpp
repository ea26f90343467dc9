// Ranking benchmark: discovery and scoring for a one-commit change in a git
// repository of real code (by default the Python standard library and
// /usr/include, up to 5,000 files, committed in four commits in a temporary
// directory), in each
// scoring mode, with a cold token cache (a fresh cache directory) and a warm
// one (the same directory again), on all worker threads and on one.
//
// Prints, per configuration, the milliseconds of the project listing, of the
// discovery ensemble (and, within it, of building the token corpus), of fragmenting the changed and
// discovered files (not part of ranking) and of the scoring stage; "rank" is
// discovery plus scoring. The ratios compare each warm run with the cold run
// of the same mode, and the one-thread run with the all-thread run, all
// measured in this process.
//
// Usage: quorvel_bench_rank [--files N] [--threads N] [--rounds N] [SOURCE_DIR...]
#include <tbb/global_control.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_corpus.h"
#include "discovery/file_discovery.h"
#include "discovery/strategy.h"
#include "fragmentation/driver.h"
#include "git/diff.h"
#include "git/runner.h"
#include "resource/run_state.h"
#include "scoring/scoring_stage.h"
#include "types/fragment_id.h"
#include "types/identifiers.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace quorvel;

namespace {

struct Options {
  size_t files = 5000;
  int threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  int rounds = 3;
  std::vector<std::string> sources;
};

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

void git(const std::string& root, std::vector<std::string> args) {
  std::vector<std::string> full = {"-c", "user.name=bench", "-c", "user.email=bench@example.com",
                                   "-c", "commit.gpgsign=false"};
  full.insert(full.end(), args.begin(), args.end());
  auto r = run_git(root, full);
  if (!r.ok()) {
    std::fprintf(stderr, "git %s failed: %s\n", args[0].c_str(), r.error().message().c_str());
    std::exit(1);
  }
}

// The repository: the files in three commits, then a fourth that changes
// three Python files (a new function at the end, an edited line inside).
std::vector<std::string> build_repository(const std::string& root, const std::vector<bench::SourceFile>& files) {
  git(root, {"init", "-q", "-b", "main"});
  const size_t third = files.size() / 3;
  for (size_t part = 0; part < 3; ++part) {
    const size_t end = part == 2 ? files.size() : (part + 1) * third;
    for (size_t i = part * third; i < end; ++i) {
      const fs::path p = fs::path(root) / *files[i].path;
      fs::create_directories(p.parent_path());
      std::ofstream(p, std::ios::binary) << files[i].content;
    }
    git(root, {"add", "-A"});
    git(root, {"commit", "-q", "-m", "part " + std::to_string(part)});
  }
  std::vector<std::string> changed;
  for (const bench::SourceFile& f : files) {
    if (changed.size() == 3) break;
    if (!f.path->ends_with(".py") || f.content.find("\ndef ") == std::string::npos || f.content.size() < 4000) continue;
    std::string text = f.content;
    const size_t def = text.find("\ndef ");
    text.insert(def + 1, "# reviewed: keep the behaviour below stable\n");
    text += "\n\ndef benchmark_added_helper(value):\n    return normalize_value(value) or default_value()\n";
    std::ofstream(fs::path(root) / *f.path, std::ios::binary | std::ios::trunc) << text;
    changed.push_back(root + "/" + *f.path);
  }
  git(root, {"add", "-A"});
  git(root, {"commit", "-q", "-m", "the change"});
  // A working copy at rest, as `git status` leaves one: files written in the
  // same second as the index are re-read by every git status check until the
  // index is refreshed a second later.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  git(root, {"update-index", "-q", "--refresh"});
  return changed;
}

struct Timing {
  double listing = 0, corpus = 0, discovery = 0, fragmenting = 0, scoring = 0;
  size_t candidates = 0, discovered = 0, fragments = 0, scored = 0;
  double rank() const { return discovery + scoring; }
};

Timing run_once(const std::string& root, const std::vector<std::string>& changed, ScoringMode mode) {
  Timing t;
  auto run = RunState::create(ResourceLimits::unlimited(), RunState::kNoBudget);
  CurrentRunGuard guard(run);
  const std::string range = "HEAD~1";
  auto hunks = changed_line_hunks(root, range, {});
  auto diff = unified_diff_text(root, range, {});
  if (!hunks.ok() || !diff.ok()) std::exit(1);
  const ScoringParams params = scoring_params_for_mode(mode);

  auto start = Clock::now();
  std::vector<std::string> listing = discover_files(root, changed, {}, run);
  t.listing = ms_since(start);
  t.candidates = listing.size();

  start = Clock::now();
  DiscoveryContext context;
  context.root = root;
  context.changed_files = changed;
  context.candidate_files = std::move(listing);
  context.diff_text = *diff;
  for (std::string& term : identifier_terms(*diff, 3)) context.terms.insert(std::move(term));
  context.run = run;
  // The corpus first, timed on its own; the members then share it.
  const auto corpus_start = Clock::now();
  context.token_corpus();
  t.corpus = ms_since(corpus_start);
  const auto ensemble = build_discovery_strategies(params.bm25_discovery_top_k, false);
  const DiscoveryOutcome discovered = ensemble->discover_with_provenance(context);
  t.discovery = ms_since(start);
  t.discovered = discovered.paths.size();

  start = Clock::now();
  FragmentIdSet seen;
  std::vector<Fragment> fragments = load_and_fragment_files(changed, root, {}, seen, nullptr, true, *run, *hunks);
  std::vector<Fragment> more = load_and_fragment_files(discovered.paths, root, {}, seen, nullptr, false, *run, {});
  fragments.insert(fragments.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  t.fragmenting = ms_since(start);
  t.fragments = fragments.size();

  start = Clock::now();
  const ScoringStageOutput out = run_scoring_stage(std::move(fragments), *hunks, *diff, params, root, run);
  t.scoring = ms_since(start);
  t.scored = out.scored.scores.size();
  return t;
}

Timing best_of(int rounds, const std::string& root, const std::vector<std::string>& changed, ScoringMode mode) {
  Timing best;
  for (int r = 0; r < rounds; ++r) {
    Timing t = run_once(root, changed, mode);
    if (r == 0 || t.rank() < best.rank()) best = t;
  }
  return best;
}

void print(const char* label, ScoringMode mode, int threads, const Timing& t) {
  std::printf("%-5s %-4s %2d thr  listing %6.1f  discovery %6.1f (corpus %6.1f)  fragmenting %6.1f  scoring %6.1f"
              "  rank %6.1f ms  (%zu candidates, %zu discovered, %zu fragments, %zu scored)\n",
              scoring_mode_text(mode).data(), label, threads, t.listing, t.discovery, t.corpus, t.fragmenting,
              t.scoring, t.rank(), t.candidates, t.discovered, t.fragments, t.scored);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--files" && i + 1 < argc)
      o.files = std::stoul(argv[++i]);
    else if (a == "--threads" && i + 1 < argc)
      o.threads = std::stoi(argv[++i]);
    else if (a == "--rounds" && i + 1 < argc)
      o.rounds = std::stoi(argv[++i]);
    else
      o.sources.push_back(a);
  }
  if (o.sources.empty()) {
    for (const char* candidate : {"/usr/lib/python3.13", "/usr/lib/python3.12", "/usr/lib/python3.11"})
      if (fs::exists(candidate)) {
        o.sources.push_back(candidate);
        break;
      }
    o.sources.push_back("/usr/include");
  }
  // Each source directory below a folder of its own, so that names never clash.
  std::vector<bench::SourceFile> files;
  for (size_t i = 0; i < o.sources.size() && files.size() < o.files; ++i) {
    for (bench::SourceFile& f : bench::load_source_files({o.sources[i]}, 100000, o.files - files.size())) {
      f.path = make_shared_str("src" + std::to_string(i) + "/" + *f.path);
      files.push_back(std::move(f));
    }
  }
  const fs::path work = fs::temp_directory_path() / ("quorvel-bench-rank-" + std::to_string(::getpid()));
  const std::string repo = (work / "repo").string();
  fs::create_directories(repo);
  const std::vector<std::string> changed = build_repository(repo, files);
  std::string sources;
  for (const std::string& src : o.sources) sources += " " + src;
  std::printf("%zu files from%s, 4 commits, %zu changed by the last; %d worker threads\n", files.size(),
              sources.c_str(), changed.size(), o.threads);

  std::vector<std::pair<std::string, Timing>> summary;
  for (ScoringMode mode : {ScoringMode::Ego, ScoringMode::Ppr, ScoringMode::Bm25, ScoringMode::Rrf, ScoringMode::Pit}) {
    // A fresh cache directory per mode: its first run is cold.
    const std::string cache = (work / ("cache-" + std::string(scoring_mode_text(mode)))).string();
    ::setenv("QUORVEL_TOKEN_CACHE_DIR", cache.c_str(), 1);
    Timing cold, warm, warm_one;
    {
      tbb::global_control all(tbb::global_control::max_allowed_parallelism, o.threads);
      cold = run_once(repo, changed, mode);
      warm = best_of(o.rounds, repo, changed, mode);
    }
    {
      tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
      warm_one = best_of(o.rounds, repo, changed, mode);
    }
    print("cold", mode, o.threads, cold);
    print("warm", mode, o.threads, warm);
    print("warm", mode, 1, warm_one);
    std::printf("      warm/cold %.2f   1-thread/%d-thread (warm) %.2f\n", warm.rank() / cold.rank(), o.threads,
                warm_one.rank() / warm.rank());
  }
  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
