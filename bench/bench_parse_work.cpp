// The work that real files take to parse, against the per-parse budget of
// work, and the CPU time it costs.
//
//   quorvel_bench_parse_work LIST
//       parses every file of LIST (one path per line) that has a language
//       row and a grammar, without a work limit, and prints one line per
//       file: the text's bytes, the steps of work its parse took, the
//       parse's CPU time in milliseconds, the bytes per step, the budget,
//       "within" or "over" it, how the parse ended ("tree", or the failure:
//       memory ends some parses of very large files before their work does)
//       and the path; then a summary: the most steps of the small files, the
//       fewest bytes per step of the larger ones, the CPU time per step, and
//       every file that parsed within 2 s of CPU time but needs more steps
//       than its budget.
//
// Build with -DQUORVEL_BUILD_BENCH=ON and `--target quorvel_bench_parse_work`.
#include <time.h>
#include <tree_sitter/api.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "languages/languages.h"
#include "parsers/grammars.h"
#include "parsers/tree_sitter_strategy.h"
#include "parsers/tree_sitter_strategy_internal.h"

namespace {

using namespace quorvel;

double thread_cpu_ms() {
  struct timespec now {};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

const char* ending(const ParseAttempt& attempt) {
  if (attempt.tree) return "tree";
  switch (attempt.failure) {
    case ParseFailure::OverBudget:
      return "over_memory";
    case ParseFailure::OutOfMemory:
      return "out_of_memory";
    case ParseFailure::OverWork:
      return "over_work";
    default:
      return "none";
  }
}

// Files below this size take the floor's steps; larger ones their bytes'.
constexpr size_t kSmallFile = 100'000;
// The old limit of a parse, in CPU time.
constexpr double kOldLimitMs = 2000;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: quorvel_bench_parse_work LIST\n";
    return 2;
  }
  std::ifstream list(argv[1]);
  std::string path;
  struct Row {
    size_t bytes;
    uint64_t work;
    double ms;
    std::string path;
  };
  std::vector<Row> small, large, over;
  size_t files = 0;
  while (std::getline(list, path)) {
    const LanguageSpec* spec = language_spec_for_path(path);
    if (spec == nullptr) continue;
    const TSLanguage* grammar = grammar_for_name(spec->name);
    if (grammar == nullptr) continue;
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    const std::string text = buffer.str();
    if (text.empty()) continue;
    const double start = thread_cpu_ms();
    const ParseAttempt attempt =
        try_parse_with_cached_parser(spec->name, grammar, text, std::numeric_limits<uint64_t>::max());
    const double ms = thread_cpu_ms() - start;
    ++files;
    const uint64_t budget = parse_work_budget(text.size());
    const bool within = attempt.work <= budget;
    const double bytes_per_step = static_cast<double>(text.size()) / static_cast<double>(std::max<uint64_t>(attempt.work, 1));
    std::printf("%zu\t%llu\t%.1f\t%.1f\t%llu\t%s\t%s\t%s\n", text.size(), static_cast<unsigned long long>(attempt.work),
                ms, bytes_per_step, static_cast<unsigned long long>(budget), within ? "within" : "over",
                ending(attempt), path.c_str());
    if (!attempt.tree) continue;
    Row row{text.size(), attempt.work, ms, path};
    if (!within && ms <= kOldLimitMs) over.push_back(row);
    (text.size() < kSmallFile ? small : large).push_back(std::move(row));
  }
  std::fprintf(stderr, "%zu files\n", files);
  auto most_steps = std::max_element(small.begin(), small.end(), [](const Row& a, const Row& b) { return a.work < b.work; });
  if (most_steps != small.end())
    std::fprintf(stderr, "most steps below %zu bytes: %llu (%zu bytes, %.1f ms), %s\n", kSmallFile,
                 static_cast<unsigned long long>(most_steps->work), most_steps->bytes, most_steps->ms,
                 most_steps->path.c_str());
  std::sort(large.begin(), large.end(), [](const Row& a, const Row& b) {
    return static_cast<double>(a.bytes) / static_cast<double>(std::max<uint64_t>(a.work, 1)) <
           static_cast<double>(b.bytes) / static_cast<double>(std::max<uint64_t>(b.work, 1));
  });
  for (size_t i = 0; i < std::min<size_t>(large.size(), 10); ++i)
    std::fprintf(stderr, "%.1f bytes per step: %llu steps, %zu bytes, %.1f ms, %s\n",
                 static_cast<double>(large[i].bytes) / static_cast<double>(std::max<uint64_t>(large[i].work, 1)),
                 static_cast<unsigned long long>(large[i].work), large[i].bytes, large[i].ms, large[i].path.c_str());
  std::vector<double> per_step;
  for (const Row& row : large)
    if (row.work > 0) per_step.push_back(row.ms * 1e3 / static_cast<double>(row.work));
  std::sort(per_step.begin(), per_step.end());
  if (!per_step.empty())
    std::fprintf(stderr, "CPU per step over %zu larger files: median %.1f us, most %.1f us\n", per_step.size(),
                 per_step[per_step.size() / 2], per_step.back());
  for (const Row& row : over)
    std::fprintf(stderr, "over its budget within %.0f ms: %llu steps, %zu bytes, %.1f ms, %s\n", kOldLimitMs,
                 static_cast<unsigned long long>(row.work), row.bytes, row.ms, row.path.c_str());
  return 0;
}
