// Graph-building benchmark: fragments every text file under a directory (by
// default the Python standard library) with the parser chain, counts their
// tokens, then runs the edge stage (every enabled builder, merging,
// weighting, caps) and builds the fragment graph, on all worker threads and on
// one. Each configuration runs in a child process of its own so that the peak
// resident size it reports is its own. Prints seconds, edges and peak RSS.
//
// Usage: quorvel_bench_graph [--threads N] [--rounds N] [--max-bytes N] [--max-files N]
//                            [--all-groups] [DIR]
//   --all-groups   also run the similarity and history builders, which a run
//                  of more than 2000 fragments leaves out
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_corpus.h"
#include "edges/mod.h"
#include "graph/fragment_graph.h"
#include "parsers/config_parser.h"
#include "parsers/generic.h"
#include "parsers/markdown.h"
#include "parsers/tree_sitter_strategy.h"
#include "resource/run_state.h"
#include "util/text.h"

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using bench::SourceFile;

struct Options {
  int threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  int rounds = 2;
  uint64_t max_bytes = 100000;
  size_t max_files = 20000;
  bool all_groups = false;
  bool child = false;
  std::string root;
};

std::string default_root() {
  std::string stdlib = bench::python_stdlib_root();
  return stdlib.empty() ? std::string("/usr/include") : stdlib;
}

// The fragments of every file, in file order, with their tokens counted.
std::vector<quorvel::Fragment> fragment_all(const std::vector<SourceFile>& files) {
  static const std::vector<std::unique_ptr<quorvel::Parser>> parsers = [] {
    std::vector<std::unique_ptr<quorvel::Parser>> p;
    p.push_back(std::make_unique<quorvel::TreeSitterStrategy>());
    p.push_back(std::make_unique<quorvel::MarkdownParser>());
    p.push_back(std::make_unique<quorvel::ConfigParser>());
    p.push_back(std::make_unique<quorvel::GenericParser>());
    return p;
  }();
  std::vector<std::vector<quorvel::Fragment>> per_file(files.size());
  tbb::parallel_for(size_t{0}, files.size(), [&](size_t i) {
    for (const auto& parser : parsers) {
      if (!parser->can_parse(*files[i].path, files[i].content)) continue;
      auto result = parser->parse(files[i].path, files[i].content);
      if (result.empty()) continue;
      for (auto& f : result) quorvel::count_fragment_tokens(f);
      per_file[i] = std::move(result);
      break;
    }
  });
  std::vector<quorvel::Fragment> out;
  for (auto& list : per_file)
    for (auto& f : list) out.push_back(std::move(f));
  return out;
}

long peak_rss_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024;
}

// One configuration, in this process: prints one result line.
int run_child(const Options& o) {
  tbb::global_control limit(tbb::global_control::max_allowed_parallelism, static_cast<size_t>(o.threads));
  const auto load_start = Clock::now();
  const std::vector<SourceFile> files = bench::load_source_files({o.root}, o.max_bytes, o.max_files);
  const std::vector<quorvel::Fragment> fragments = fragment_all(files);
  const double prepare = std::chrono::duration<double>(Clock::now() - load_start).count();
  const long rss_before = peak_rss_mb();
  const bool skip = !o.all_groups && quorvel::skip_similarity_and_history_for(fragments.size());

  double best = 1e300;
  uint64_t edges = 0, before_cap = 0, capped = 0, graph_edges = 0;
  for (int r = 0; r < o.rounds; ++r) {
    const auto run = quorvel::RunState::create(quorvel::ResourceLimits::unlimited(), quorvel::RunState::kNoBudget);
    const auto start = Clock::now();
    quorvel::EdgeStageResult stage = quorvel::build_all_edges(fragments, o.root, skip, run);
    edges = stage.edges.size();
    before_cap = stage.edges_before_cap;
    capped = stage.nodes_capped;
    const quorvel::FragmentGraph graph = quorvel::build_fragment_graph(fragments, std::move(stage));
    graph_edges = graph.edge_keys.size();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  std::printf(
      "%2d thread(s): %7.2f s  %llu files  %zu fragments  %llu pairs  %llu edges (%llu in graph, %llu nodes capped)"
      "  prepare %.1f s  peak RSS %ld MB (%ld MB before the graph)%s\n",
      o.threads, best, static_cast<unsigned long long>(files.size()), fragments.size(),
      static_cast<unsigned long long>(before_cap), static_cast<unsigned long long>(edges),
      static_cast<unsigned long long>(graph_edges), static_cast<unsigned long long>(capped), prepare, peak_rss_mb(),
      rss_before, skip ? "  [similarity and history left out]" : "");
  std::fflush(stdout);
  return 0;
}

int spawn_child(const char* self, const Options& o, int threads) {
  std::vector<std::string> args = {self,
                                   "--child",
                                   "--threads",
                                   std::to_string(threads),
                                   "--rounds",
                                   std::to_string(o.rounds),
                                   "--max-bytes",
                                   std::to_string(o.max_bytes),
                                   "--max-files",
                                   std::to_string(o.max_files)};
  if (o.all_groups) args.push_back("--all-groups");
  args.push_back(o.root);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), environ) != 0) return 1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--threads" && i + 1 < argc)
      o.threads = std::max(1, std::atoi(argv[++i]));
    else if (arg == "--rounds" && i + 1 < argc)
      o.rounds = std::max(1, std::atoi(argv[++i]));
    else if (arg == "--max-bytes" && i + 1 < argc)
      o.max_bytes = std::strtoull(argv[++i], nullptr, 10);
    else if (arg == "--max-files" && i + 1 < argc)
      o.max_files = std::strtoull(argv[++i], nullptr, 10);
    else if (arg == "--all-groups")
      o.all_groups = true;
    else if (arg == "--child")
      o.child = true;
    else
      o.root = arg;
  }
  if (o.root.empty()) o.root = default_root();
  if (o.child) return run_child(o);

  std::printf("graph of %s (files up to %llu bytes, at most %zu files, best of %d)\n", o.root.c_str(),
              static_cast<unsigned long long>(o.max_bytes), o.max_files, o.rounds);
  std::fflush(stdout);
  int rc = spawn_child(argv[0], o, o.threads);
  if (o.threads != 1) rc |= spawn_child(argv[0], o, 1);
  return rc;
}
