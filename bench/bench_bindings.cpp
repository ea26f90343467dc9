// Name-binding benchmark over real code: the Python standard library and the
// JavaScript/TypeScript sources of node_modules (and any Kotlin sources given),
// copied into a temporary git repository with three commits. Measured in one
// run, against reading every file once as the baseline:
//   - import collection and module resolution of every import, through the
//     binding context's memos (with their hit rate);
//   - the call-site walk of each file against the definitions its imports
//     resolve to;
//   - for Kotlin sources: facts through the per-analysis cache and the
//     process-wide memo (with its hit rate), and call-site matching.
//
// Usage: quorvel_bench_bindings [--max-files N] [--rounds N] [SOURCE_DIR...]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unordered_set>
#include <vector>

#include "bench_corpus.h"
#include "bindings/binding_context.h"
#include "bindings/call_bindings.h"
#include "bindings/js_imports.h"
#include "bindings/module_paths.h"
#include "bindings/resolve.h"
#include "facts/kotlin/kotlin_facts.h"
#include "git_test_repo.h"
#include "kotlin_bindings/kotlin_calls.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace quorvel;

namespace {

// Loads source files, commits them to a temporary repository, then times the binding code over the
// repository's copies. main fills one Corpus through build_repo and hands it to run_round once per
// round, then to run_kotlin. Each run_round starts with a new BindingContext, so its memos are
// empty at first, and the imports that resolve there become the edges its call-site walk goes
// over. The Kotlin part runs a single time because its facts memo lasts as long as the process,
// and a repeat would find it warm.
double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Plain case-sensitive suffix test, so "types.d.ts" passes through ".ts", while "view.jsx" matches
// no entry and is left out.
bool wanted(std::string_view path) {
  for (std::string_view ext : {".py", ".js", ".mjs", ".cjs", ".ts", ".tsx", ".mts", ".kt", ".kts"}) {
    if (path.ends_with(ext)) return true;
  }
  return false;
}

// A root that does not exist is skipped, so the list can be empty. The canonical call replaces a
// symlinked node_modules with its real directory.
std::vector<std::string> default_roots() {
  std::vector<std::string> roots;
  if (std::string stdlib = bench::python_stdlib_root(); !stdlib.empty()) roots.push_back(std::move(stdlib));
  const fs::path node_modules = fs::path(QUORVEL_SOURCE_DIR) / "node_modules";
  if (fs::exists(node_modules)) roots.push_back(fs::canonical(node_modules).string());
  return roots;
}

// The order of files follows the loaded sources. A relative path present under two roots is listed
// twice here, while the set built in run_round holds it once.
struct Corpus {
  git_testing::TestRepo repo;
  std::vector<std::string> files;  // repository-relative
};

// Three commits: everything, then two rounds of edits to one file in twenty.
void build_repo(Corpus& c, const std::vector<bench::SourceFile>& sources) {
  for (const bench::SourceFile& f : sources) {
    c.repo.write(*f.path, f.content);
    c.files.push_back(*f.path);
  }
  c.repo.commit("corpus");
  for (int round = 0; round < 2; ++round) {
    // The start index equals the round, so round 0 edits files 0, 20, 40 and round 1 edits 1, 21,
    // 41. No index is edited twice, and each edit is the loaded content plus one line.
    for (size_t i = static_cast<size_t>(round); i < sources.size(); i += 20) {
      c.repo.write(*sources[i].path, sources[i].content + "\n// edit " + std::to_string(round) + "\n");
    }
    c.repo.commit("edit " + std::to_string(round));
  }
}

// Times are in milliseconds. resolution_misses is the size of the resolution memo, and bound
// counts a subset of scopes.
struct Stats {
  double read_ms = 0, imports_ms = 0, walk_ms = 0;
  size_t resolutions = 0, resolution_misses = 0, scopes = 0, bound = 0;
};

Stats run_round(const Corpus& c) {
  Stats s;
  const std::unordered_set<std::string> file_set(c.files.begin(), c.files.end());
  auto t0 = Clock::now();
  size_t bytes = 0;
  // A file that cannot be read counts as empty. The byte total serves only the warning below,
  // which shows when the baseline measured nothing.
  for (const std::string& f : c.files) bytes += read_repo_text(nullptr, c.repo.root(), f).value_or("").size();
  s.read_ms = ms_since(t0);
  if (bytes == 0) std::fprintf(stderr, "nothing read\n");

  t0 = Clock::now();
  // Created after the clock restarts, so the cost of setting up the context belongs to imports_ms.
  BindingContext ctx = BindingContext::create(c.repo.root(), nullptr, file_set);
  struct Edge {
    // Points into c.files, which outlives the edges and is not changed during the round.
    const std::string* caller;
    std::string target_path, name;
  };
  std::vector<Edge> edges;
  for (const std::string& f : c.files) {
    if (binding_language(f) == BindingLanguage::Other) continue;
    const auto imports = collect_imports(ctx, f);
    for (const auto& [local, b] : imports->bindings) {
      ++s.resolutions;
      const ImportResolution r = resolve_import(ctx, f, b.module);
      // An edge needs a module that resolved and a named import other than "default", since the
      // walk looks for a definition by name. If a module resolves to several paths, the first one
      // is used.
      if (r.kind == ImportResolution::Kind::Resolved && b.imported_name && *b.imported_name != "default") {
        edges.push_back({&f, r.paths[0], *b.imported_name});
      }
    }
    for (const std::string& star : imports->star_modules) {
      // Star imports carry no single name to look for, so they are resolved for the time and the
      // counts but make no edge.
      ++s.resolutions;
      (void)resolve_import(ctx, f, star);
    }
  }
  // Taken before the walk, which works on the same context and could add entries. With 1000
  // resolutions and 250 memo entries, main prints a hit rate of 75%.
  s.resolution_misses = ctx.resolution_cache.size();
  s.imports_ms = ms_since(t0);

  t0 = Clock::now();
  // One walk per edge, not per file: a file with ten resolved named imports is walked ten times,
  // each time with its whole text as the caller scope.
  for (const Edge& e : edges) {
    const std::string text = ctx.read_text(*e.caller).value_or("");
    const CallerScope scope{*e.caller, text, std::nullopt, "", 1};
    const CallSiteMatch m = resolve_call_bindings(ctx, scope, BindingTarget{e.target_path, e.name, std::nullopt});
    ++s.scopes;
    // Other grades still count as a walk in scopes, so bound / scopes is the share that got the
    // Binds grade.
    if (m.grade == BindingGrade::Binds) ++s.bound;
  }
  s.walk_ms = ms_since(t0);
  return s;
}

// Three timed steps: facts through a first cache, call-site matching on that same cache, then
// facts again through a second cache. The memo size is sampled around the first and third steps,
// because its growth tells how many entries each of them added.
void run_kotlin(const Corpus& c) {
  std::vector<std::string> kotlin;
  for (const std::string& f : c.files) {
    if (f.ends_with(".kt") || f.ends_with(".kts")) kotlin.push_back(f);
  }
  if (kotlin.empty()) {
    std::printf("kotlin: no Kotlin sources among the inputs on this machine; facts not measured\n");
    return;
  }
  // The memo belongs to the process and may already hold entries, so only the difference from this
  // value is reported as made here.
  const size_t memo_before = kotlin_facts_memo_size();
  auto t0 = Clock::now();
  KotlinFactsCache cache(c.repo.root(), nullptr);
  size_t with_facts = 0;
  for (const std::string& f : kotlin) with_facts += kotlin_file_facts(cache, f).has_value();
  const double facts_ms = ms_since(t0);
  const size_t built = kotlin_facts_memo_size() - memo_before;
  t0 = Clock::now();
  size_t matches = 0, graded = 0;
  for (const std::string& f : kotlin) {
    auto facts = kotlin_file_facts(cache, f);
    if (!facts) continue;
    for (const KotlinDeclaration& d : (*facts)->declarations) {
      if (d.kind != "fun") continue;
      auto target = kotlin_declaration_at_line(cache, f, d.name, d.start_line);
      if (!target) continue;
      // Each function is matched against the file that declares it, so this measures matching
      // inside one file, not across files.
      const CallSiteMatch m = kotlin_call_site_match(cache, f, 1, UINT32_MAX, *target);
      ++matches;
      graded += m.matched();
      if (matches >= 2000) break;
    }
  }
  const double match_ms = ms_since(t0);
  // A second cache over the same files: the texts are found in the process
  // memo, so only entries added now were parsed again.
  const size_t memo_mid = kotlin_facts_memo_size();
  t0 = Clock::now();
  KotlinFactsCache again(c.repo.root(), nullptr);
  for (const std::string& f : kotlin) (void)kotlin_file_facts(again, f);
  const double memo_ms = ms_since(t0);
  const size_t reparsed = kotlin_facts_memo_size() - memo_mid;
  // The hit rate is the share of files with facts that added no memo entry in the second pass: 200
  // such files and 10 new entries give 95%. The min keeps the unsigned subtraction from wrapping,
  // and the max avoids a division by zero when no file has facts.
  std::printf("kotlin: files=%zu with_facts=%zu facts=%.1fms (%.3f ms/file, %zu memo entries made) "
              "second cache=%.1fms (memo hit rate %.0f%%) call-site matches=%zu graded=%zu in %.1fms\n",
              kotlin.size(), with_facts, facts_ms, facts_ms / static_cast<double>(kotlin.size()), built, memo_ms,
              100.0 * static_cast<double>(with_facts - std::min(with_facts, reparsed)) / static_cast<double>(std::max<size_t>(1, with_facts)),
              matches, graded, match_ms);
}

}  // namespace

int main(int argc, char** argv) {
  size_t max_files = 6000;
  int rounds = 3;
  std::vector<std::string> roots;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // An option is recognised only when a value follows it; otherwise the argument is taken as a
    // source directory.
    if (arg == "--max-files" && i + 1 < argc) {
      max_files = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else {
      roots.push_back(arg);
    }
  }
  if (roots.empty()) roots = default_roots();
  std::vector<bench::SourceFile> sources;
  // Files above 1 MiB (1 << 20 bytes) are not loaded. The extension filter comes before the count,
  // so max_files limits the wanted files, and the first ones in root and path order are kept.
  for (bench::SourceFile& f : bench::load_source_files(roots, 1 << 20)) {
    if (wanted(*f.path) && sources.size() < max_files) sources.push_back(std::move(f));
  }
  Corpus corpus;
  build_repo(corpus, sources);
  size_t py = 0, script = 0;
  for (const std::string& f : corpus.files) {
    py += binding_language(f) == BindingLanguage::Python;
    script += binding_language(f) == BindingLanguage::JavaScript;
  }
  std::printf("corpus: %zu files (%zu Python, %zu JavaScript/TypeScript) from", corpus.files.size(), py, script);
  for (const std::string& r : roots) std::printf(" %s", r.c_str());
  std::printf(", 3 commits\n");
  for (int round = 0; round < rounds; ++round) {
    const Stats s = run_round(corpus);
    // Every round is printed on its own, without an average. The conditionals print 0 instead of
    // dividing by zero when there are no imports or no walks.
    std::printf("round %d: read=%.1fms imports+resolution=%.1fms (%.2fx read) resolutions=%zu memo hit rate %.0f%% "
                "call-site walks=%zu bound=%zu in %.1fms (%.2fx read, %.3f ms/walk)\n",
                round, s.read_ms, s.imports_ms, s.imports_ms / s.read_ms, s.resolutions,
                s.resolutions ? 100.0 * static_cast<double>(s.resolutions - s.resolution_misses) / static_cast<double>(s.resolutions) : 0.0,
                s.scopes, s.bound, s.walk_ms, s.walk_ms / s.read_ms, s.scopes ? s.walk_ms / static_cast<double>(s.scopes) : 0.0);
  }
  run_kotlin(corpus);
  return 0;
}
