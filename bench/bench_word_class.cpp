// The engine's word class against PCRE2's own: the engine spells \w, \W, \b
// and \B out as letters, marks, decimal digits and connector punctuation. This
// measures what that costs on the machine's real code (the Python standard
// library, /usr/include and the JavaScript under node_modules): each pattern
// scans the whole corpus, all non-overlapping matches, once through the
// engine's compiler and once compiled by PCRE2 as written (the baseline, in
// the same run). Prints seconds, match counts and the ratio.
//
// Usage: quorvel_bench_word_class [DIR...]
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bench_corpus.h"
#include "util/regex.h"

using Clock = std::chrono::steady_clock;

namespace {

struct Scan {
  double seconds = 0;
  size_t matches = 0;
};

template <class Next>
Scan time_scan(const std::vector<bench::SourceFile>& files, int rounds, Next&& next_match) {
  Scan best{1e300, 0};
  for (int r = 0; r < rounds; ++r) {
    size_t matches = 0;
    const auto start = Clock::now();
    for (const bench::SourceFile& f : files) {
      std::string_view text = f.content;
      size_t offset = 0;
      while (offset <= text.size()) {
        auto m = next_match(text, offset);
        if (!m) break;
        ++matches;
        offset = m->second > m->first ? m->second : m->second + 1;
      }
    }
    best.seconds = std::min(best.seconds, std::chrono::duration<double>(Clock::now() - start).count());
    best.matches = matches;
  }
  return best;
}

// PCRE2 as the engine configures it, minus the word-class translation.
struct NativePattern {
  pcre2_code* code = nullptr;
  pcre2_match_data* data = nullptr;
  explicit NativePattern(const char* pattern) {
    int err = 0;
    PCRE2_SIZE offset = 0;
    code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                         PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &err, &offset, nullptr);
    if (!code) {
      std::fprintf(stderr, "pattern does not compile: %s\n", pattern);
      std::exit(1);
    }
    pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
    data = pcre2_match_data_create_from_pattern(code, nullptr);
  }
  ~NativePattern() {
    pcre2_match_data_free(data);
    pcre2_code_free(code);
  }
  std::optional<std::pair<size_t, size_t>> find(std::string_view text, size_t offset) const {
    int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), offset, 0, data, nullptr);
    if (rc < 0) return std::nullopt;
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data);
    return std::make_pair(static_cast<size_t>(ov[0]), static_cast<size_t>(ov[1]));
  }
};

}  // namespace

int main(int argc, char** argv) {
  constexpr int rounds = 3;
  constexpr uint64_t max_bytes = 1 << 20;
  std::vector<std::string> roots(argv + 1, argv + argc);
  if (roots.empty()) roots = bench::default_source_roots(QUORVEL_SOURCE_DIR);
  const std::vector<bench::SourceFile> files = bench::load_source_files(roots, max_bytes);
  uint64_t bytes = 0;
  for (const auto& f : files) bytes += f.content.size();
  std::printf("corpus: %zu files, %.1f MB; best of %d rounds, one thread\n", files.size(), bytes / 1e6, rounds);
  std::printf("%-26s %10s %10s %12s %12s %7s\n", "pattern", "engine s", "pcre2 s", "engine hits", "pcre2 hits",
              "ratio");

  const char* patterns[] = {"[A-Za-z_]\\w*", "\\w+", "\\bAKIA", "\\beyJ", "\\b(?:def|class)\\b", "\\W+"};
  for (const char* pattern : patterns) {
    const quorvel::Regex engine(pattern);
    const NativePattern native(pattern);
    const Scan e = time_scan(files, rounds, [&](std::string_view text, size_t offset) {
      auto m = engine.find(text, offset);
      return m ? std::optional(std::make_pair(m->start(), m->end())) : std::nullopt;
    });
    const Scan n = time_scan(files, rounds, [&](std::string_view text, size_t offset) {
      return native.find(text, offset);
    });
    std::printf("%-26s %10.3f %10.3f %12zu %12zu %7.2f\n", pattern, e.seconds, n.seconds, e.matches, n.matches,
                e.seconds / n.seconds);
  }
  return 0;
}
