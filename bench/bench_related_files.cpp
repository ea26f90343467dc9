// Related-file resolution on the machine's real paths and text: the indexed
// search against testing every reference against every candidate (the
// baseline, timed in the same run; both must give the same list).
// Three loads: a file of 4000 module references against 4000 candidates; the
// words of 1.3 MB of real text against 2000 candidates; 4000 references
// against 200,000 candidates (discovery's default limit), the baseline there
// on a 10,000-candidate slice and scaled.
//
// Usage: quorvel_bench_related_files [DIR...]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <unordered_set>
#include <vector>

#include "../tests/cpp/related_files_oracle.h"
#include "bench_corpus.h"
#include "edges/module_paths.h"
#include "util/regex.h"

using Clock = std::chrono::steady_clock;
using Paths = std::vector<std::string>;
using References = std::unordered_set<std::string>;

// Candidates are relative to this root, so references match whole
// root-relative paths as well as file names.
const quorvel::RepoRoot kRoot = "/corpus";

namespace {

// Every regular file under the roots, relative to its root, in path order.
Paths corpus_paths(const std::vector<std::string>& roots) {
  namespace fs = std::filesystem;
  Paths out;
  for (const std::string& root : roots) {
    std::error_code ec;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      std::error_code status;
      if (it->is_regular_file(status) && !it->is_symlink(status))
        out.push_back(fs::relative(it->path(), root).generic_string());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// `count` paths: the corpus repeated under numbered directories when short.
Paths candidates_of(const Paths& corpus, size_t count) {
  Paths out;
  for (size_t i = 0; out.size() < count; ++i)
    out.push_back(i < corpus.size() ? corpus[i] : "copy" + std::to_string(i / corpus.size()) + "/" +
                                                      corpus[i % corpus.size()]);
  return out;
}

// Module-like references: every 3rd corpus path without its extension (so
// about a third of them name a candidate), and names that name none.
References module_references(const Paths& corpus, size_t count) {
  References out;
  for (size_t i = 0; out.size() < count; ++i) {
    std::string p = corpus[(i * 3) % corpus.size()];
    if (size_t dot = p.rfind('.'); dot != std::string::npos && dot > p.rfind('/') + 1) p.resize(dot);
    out.insert(i % 2 ? p : "missing_" + std::to_string(i) + "/" + p);
  }
  return out;
}

// The distinct words (runs of word characters, dots, slashes and hyphens) of
// 1.3 MB of real text.
References text_references(const std::vector<bench::SourceFile>& files, size_t bytes) {
  std::string text;
  for (const bench::SourceFile& f : files) {
    if (text.size() >= bytes) break;
    text += f.content;
  }
  text.resize(std::min(text.size(), bytes));
  References out;
  const quorvel::Regex word("[\\w./-]+");
  for (const quorvel::RegexMatch& m : word.find_all(text)) out.emplace(m.group(text, 0));
  return out;
}

template <class F>
double seconds(F&& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void compare(const char* what, const References& refs, const Paths& candidates, size_t baseline_slice) {
  const Paths slice(candidates.begin(), candidates.begin() + std::min(baseline_slice, candidates.size()));
  Paths ours, direct, ours_slice;
  const double t_ours = seconds([&] { ours = quorvel::resolve_related_files(refs, {}, candidates, kRoot); });
  const double t_direct = seconds(
      [&] { direct = quorvel::related_oracle::resolve_related_files(refs, {}, slice, kRoot); });
  ours_slice = quorvel::resolve_related_files(refs, {}, slice, kRoot);
  if (ours_slice != direct) {
    std::fprintf(stderr, "%s: the two searches disagree\n", what);
    std::exit(1);
  }
  const double scale = static_cast<double>(candidates.size()) / static_cast<double>(slice.size());
  std::printf("%-34s refs %7zu  candidates %7zu  related %6zu  indexed %8.3f s  direct %8.3f s%s  ratio %7.1fx\n",
              what, refs.size(), candidates.size(), ours.size(), t_ours, t_direct * scale,
              slice.size() < candidates.size() ? " (scaled)" : "         ", t_direct * scale / t_ours);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> roots(argv + 1, argv + argc);
  if (roots.empty()) roots = bench::default_source_roots(QUORVEL_SOURCE_DIR);
  const Paths corpus = corpus_paths(roots);
  if (corpus.empty()) {
    std::fprintf(stderr, "no files under the given roots\n");
    return 1;
  }
  std::printf("corpus: %zu paths\n", corpus.size());
  compare("4000 module refs x 4000 files", module_references(corpus, 4000), candidates_of(corpus, 4000), 4000);
  const auto files = bench::load_source_files(roots, 1 << 20, 2000);
  compare("words of 1.3 MB text x 2000 files", text_references(files, 1300 * 1000), candidates_of(corpus, 2000), 2000);
  compare("4000 module refs x 200000 files", module_references(corpus, 4000), candidates_of(corpus, 200000), 10000);
  return 0;
}
