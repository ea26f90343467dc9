// The floor of the parse stage: a bare tree-sitter parse of a list of files
// on N threads, with the runtime and grammars the engine links, and nothing
// else (no fragments, no reads, no run). bench_parse_ratio.py compares the
// engine's calls with it in the same run.
//
//   quorvel_bench_bare_parse list ROOT RANGE
//       the files that a default-mode analysis of RANGE parses (the changed
//       files, then the discovered ones in path order), one per line
//   quorvel_bench_bare_parse parse LIST THREADS [REPEATS]
//       parses every file of LIST (one path per line) that has a grammar,
//       REPEATS times (default 5) after one unmeasured pass, and prints one
//       JSON line with the wall seconds of each pass
//
// Files are scheduled one at a time over the threads (work stealing, no
// batches); each thread keeps one parser per grammar, as the engine does.
// Build with -DQUORVEL_BUILD_BENCH=ON and `--target quorvel_bench_bare_parse`.
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>
#include <tree_sitter/api.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "languages/languages.h"
#include "parsers/grammars.h"
#include "pipeline/analysis.h"
#include "types/scoring_mode.h"

namespace {

using namespace quorvel;

int list_parsed_files(const std::string& root, const std::string& range) {
  Result<ScoredState> state = compute_scored_state_core(root, ChangeSource::of_range(range), {},
                                                        scoring_params_for_mode(ScoringMode::Ego).alpha,
                                                        ScoringMode::Ego, 300, false);
  if (!state) {
    std::cerr << "analysis failed: " << state.error().message() << "\n";
    return 1;
  }
  std::vector<std::string> discovered;
  for (const auto& [path, strategy] : state->discovery_sources) discovered.push_back(path);
  std::sort(discovered.begin(), discovered.end());
  for (const std::string& path : state->change_set.changed_files) std::cout << path << "\n";
  for (const std::string& path : discovered) std::cout << path << "\n";
  std::cerr << "parsed files counted by the run: " << state->run->counters_snapshot().parsed_files << "\n";
  return 0;
}

struct Source {
  const TSLanguage* grammar;
  std::string text;
};

std::vector<Source> read_sources(const std::string& list_path, size_t& listed) {
  std::ifstream list(list_path);
  std::vector<Source> out;
  std::string path;
  while (std::getline(list, path)) {
    if (path.empty()) continue;
    ++listed;
    std::ifstream in(path, std::ios::binary);
    if (!in) continue;
    std::stringstream buffer;
    buffer << in.rdbuf();
    std::string text = buffer.str();
    const LanguageSpec* spec = language_spec_for_file(path, text);
    const TSLanguage* grammar = spec ? grammar_for_name(spec->name) : nullptr;
    if (grammar) out.push_back({grammar, std::move(text)});
  }
  return out;
}

TSParser* thread_parser(const TSLanguage* grammar) {
  thread_local std::unordered_map<const TSLanguage*, TSParser*> parsers;
  TSParser*& parser = parsers[grammar];
  if (!parser) {
    parser = ts_parser_new();
    ts_parser_set_language(parser, grammar);
  }
  return parser;
}

int parse_files(const std::string& list_path, int threads, int repeats) {
  size_t listed = 0;
  const std::vector<Source> sources = read_sources(list_path, listed);
  uint64_t bytes = 0;
  for (const Source& s : sources) bytes += s.text.size();
  tbb::task_arena arena(threads);
  std::atomic<uint64_t> nodes{0};
  auto pass = [&] {
    const auto start = std::chrono::steady_clock::now();
    arena.execute([&] {
      tbb::parallel_for(
          tbb::blocked_range<size_t>(0, sources.size(), 1),
          [&](const tbb::blocked_range<size_t>& r) {
            for (size_t i = r.begin(); i != r.end(); ++i) {
              TSParser* parser = thread_parser(sources[i].grammar);
              TSTree* tree = ts_parser_parse_string(parser, nullptr, sources[i].text.data(),
                                                    static_cast<uint32_t>(sources[i].text.size()));
              if (tree) {
                nodes.fetch_add(ts_node_child_count(ts_tree_root_node(tree)), std::memory_order_relaxed);
                ts_tree_delete(tree);
              }
            }
          },
          tbb::simple_partitioner());
    });
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  pass();  // parsers made, pages touched
  std::string seconds;
  for (int r = 0; r < repeats; ++r) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%s%.6f", r ? ", " : "", pass());
    seconds += buf;
  }
  std::printf("{\"threads\": %d, \"listed\": %zu, \"parsed\": %zu, \"bytes\": %llu, \"seconds\": [%s]}\n", threads,
              listed, sources.size(), static_cast<unsigned long long>(bytes), seconds.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "list" && argc == 4) return list_parsed_files(argv[2], argv[3]);
  if (mode == "parse" && (argc == 4 || argc == 5)) {
    const int threads = std::max(1, std::atoi(argv[3]));
    const int repeats = argc == 5 ? std::max(1, std::atoi(argv[4])) : 5;
    return parse_files(argv[2], threads, repeats);
  }
  std::fprintf(stderr, "usage: %s list ROOT RANGE | parse LIST THREADS [REPEATS]\n", argv[0]);
  return 2;
}
