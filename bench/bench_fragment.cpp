// Fragmenting throughput: reads every text file under the given directories
// (default: the Python standard library, /usr/include and the grammar
// packages' JavaScript under node_modules) into memory, then fragments them
// all with the parser chain (tree-sitter strategy, markdown, configuration,
// generic: the first parser that takes a file and yields fragments wins) on
// one worker thread and on all of them. Prints files/s, MB/s, the speed-up
// and the peak resident size.
//
// Usage: quorvel_bench_fragment [--threads N] [--rounds N] [--max-bytes N] [DIR...]
#include <sys/resource.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_corpus.h"
#include "languages/languages.h"
#include "parsers/config_parser.h"
#include "parsers/generic.h"
#include "parsers/markdown.h"
#include "parsers/tree_sitter_strategy.h"
#include "types/fragment_arena.h"
#include "util/text.h"

using Clock = std::chrono::steady_clock;

namespace {

using bench::SourceFile;

struct RunResult {
  double seconds = 0;
  uint64_t fragments = 0;
};

RunResult fragment_all(const std::vector<SourceFile>& files, int threads) {
  static const std::vector<std::unique_ptr<quorvel::Parser>> parsers = [] {
    std::vector<std::unique_ptr<quorvel::Parser>> p;
    p.push_back(std::make_unique<quorvel::TreeSitterStrategy>());
    p.push_back(std::make_unique<quorvel::MarkdownParser>());
    p.push_back(std::make_unique<quorvel::ConfigParser>());
    p.push_back(std::make_unique<quorvel::GenericParser>());
    return p;
  }();
  tbb::global_control limit(tbb::global_control::max_allowed_parallelism, static_cast<size_t>(threads));
  std::atomic<uint64_t> fragments{0};
  const auto start = Clock::now();
  tbb::parallel_for(size_t{0}, files.size(), [&](size_t i) {
    const SourceFile& file = files[i];
    // The fragments' path, made once per file as the driver makes it.
    const quorvel::SharedText path = quorvel::make_fragment_path(*file.path);
    for (const auto& parser : parsers) {
      if (!parser->can_parse(*file.path, file.content)) continue;
      auto result = parser->parse(path, file.content);
      if (result.empty()) continue;
      fragments.fetch_add(result.size(), std::memory_order_relaxed);
      break;
    }
  });
  return {std::chrono::duration<double>(Clock::now() - start).count(), fragments.load()};
}

long peak_rss_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024;
}

}  // namespace

int main(int argc, char** argv) {
  int threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  int rounds = 2;
  uint64_t max_bytes = 1000000;
  std::vector<std::string> roots;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--threads" && i + 1 < argc) {
      threads = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--max-bytes" && i + 1 < argc) {
      max_bytes = std::strtoull(argv[++i], nullptr, 10);
    } else {
      roots.push_back(arg);
    }
  }
  if (roots.empty()) roots = bench::default_source_roots(QUORVEL_SOURCE_DIR);

  const auto load_start = Clock::now();
  const std::vector<SourceFile> files = bench::load_source_files(roots, max_bytes);
  uint64_t bytes = 0;
  std::map<std::string, uint64_t> per_language;
  for (const SourceFile& f : files) {
    bytes += f.content.size();
    const quorvel::LanguageSpec* spec = quorvel::language_spec_for_file(*f.path, f.content);
    ++per_language[spec ? std::string(spec->name) : "(other parsers)"];
  }
  std::printf("corpus: %zu files, %.1f MB from", files.size(), bytes / 1e6);
  for (const auto& r : roots) std::printf(" %s", r.c_str());
  std::printf(" (loaded in %.1f s)\n", std::chrono::duration<double>(Clock::now() - load_start).count());
  std::vector<std::pair<uint64_t, std::string>> top;
  for (const auto& [name, count] : per_language) top.emplace_back(count, name);
  std::sort(top.rbegin(), top.rend());
  std::printf("languages:");
  for (size_t i = 0; i < top.size() && i < 12; ++i) std::printf(" %s=%llu", top[i].second.c_str(),
                                                                 static_cast<unsigned long long>(top[i].first));
  std::printf("\n");

  // A warm-up pass creates each worker's parsers.
  fragment_all(files, threads);
  auto best_of = [&](int n) {
    RunResult best{1e300, 0};
    for (int r = 0; r < rounds; ++r) {
      RunResult run = fragment_all(files, n);
      if (run.seconds < best.seconds) best = run;
    }
    return best;
  };
  const RunResult one = best_of(1);
  const RunResult all = best_of(threads);
  auto report = [&](const char* label, int n, const RunResult& r) {
    std::printf("%-8s %2d thread(s): %7.2f s  %9.0f files/s  %7.2f MB/s  %llu fragments\n", label, n, r.seconds,
                files.size() / r.seconds, bytes / 1e6 / r.seconds, static_cast<unsigned long long>(r.fragments));
  };
  report("one", 1, one);
  report("all", threads, all);
  std::printf("speed-up: %.2fx on %d threads; peak RSS %ld MB\n", one.seconds / all.seconds, threads, peak_rss_mb());
  return 0;
}
