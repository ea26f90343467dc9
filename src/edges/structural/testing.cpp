/*
 * Ties test files to source files purely by name, in two settings. The naming rules turn a test's
 * stem into a lower-cased subject and a source's stem into the test stems to look for.
 * `related_files` applies them to path lists and answers with candidates that match a changed file
 * in stem and extension. `build` groups fragments by role, looks up each test file's subject among
 * the source stems, then links one representative fragment per file in both directions, reading
 * the test's imports to choose the forward weight. Both poll for a stop: `build` returns the edges
 * so far, `related_files` returns nothing.
 */
#include "edges/structural/testing.h"

#include <algorithm>
#include <array>
#include <memory_resource>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "edges/structural/testing_internal.h"
#include "edges/weights.h"
#include "languages/languages.h"
#include "resource/run_state.h"
#include "types/arena_texts.h"
#include "types/test_path.h"
#include "util/paths.h"
#include "util/regex.h"
#include "util/text.h"
#include "util/stop_poll.h"

namespace quorvel {

namespace {

using SV = std::string_view;

// Group 1 holds the module of `from pkg.util import f`, group 2 that of `import pkg.util`; one
// match fills just one of them. Leading dots are captured too, so `from .util import f` gives
// ".util".
const LazyRegex kTestImportRegex(R"((?m)^\s*(?:from\s+([\w.]+)\s+import|import\s+([\w.]+)))");

// Most distinct source files a test name may point at before it counts as
// ambiguous and links nothing.
constexpr size_t kMaxSubjectFiles = 8;

// Lower case because these are appended to stems that are compared after lower-casing.
constexpr std::array<SV, 4> kJvmSuffixes = {"test", "tests", "spec", "it"};
constexpr std::array<SV, 6> kJsExtensions = {".js", ".ts", ".jsx", ".tsx", ".mjs", ".cjs"};
constexpr std::array<SV, 2> kJsSuffixes = {".test", ".spec"};

template <size_t N>
bool one_of(const std::array<SV, N>& table, SV s) {
  return std::find(table.begin(), table.end(), s) != table.end();
}

bool is_ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_ascii_lower(char c) { return c >= 'a' && c <= 'z'; }

std::string lower_stem(SV path) { return to_lower(file_stem_string(path)); }

// The view borrows from the fragment; a fragment without content reads as empty text.
std::string_view content_of(const Fragment& f) { return f.content ? SV(*f.content) : SV(); }

}  // namespace

// ---- Naming rules ----

bool is_test_file(std::string_view path) { return is_test_path(path) || lowercase_extension(path) == ".t"; }

// Rules run in order and the first match wins. The underscore and dot forms ignore case; the later
// ones need the original capitals, which mark where the word starts. "test_parser", "parser.spec"
// and "ParserTests" all give "parser", while "TestParserTests" stops at the prefix rule and gives
// "parsertests".
std::optional<std::string> test_subject_name(std::string_view stem) {
  const std::string lower = to_lower(stem);
  if (lower.starts_with("test_")) return lower.substr(5);
  if (lower.ends_with("_test")) return lower.substr(0, lower.size() - 5);
  if (size_t at = lower.find(".test"); at != std::string::npos) return lower.substr(0, at);
  if (size_t at = lower.find(".spec"); at != std::string::npos) return lower.substr(0, at);
  const size_t n = stem.size();
  if (n < 2) return std::nullopt;
  // The capital after "Test" keeps ordinary words out: "TestParser" gives "parser", but "Testing"
  // falls through and ends with no subject.
  if (n >= 5 && stem.starts_with("Test") && is_ascii_upper(stem[4])) return to_lower(stem.substr(4));
  if (n >= 6 && stem.ends_with("Tests")) return to_lower(stem.substr(0, n - 5));
  if (n >= 5 && stem.ends_with("Spec")) return to_lower(stem.substr(0, n - 4));
  // A lower-case letter must precede "IT", so "OrderIT" gives "order" while "EXIT" gives nothing.
  if (n >= 3 && stem.ends_with("IT") && is_ascii_lower(stem[n - 3])) return to_lower(stem.substr(0, n - 2));
  if (n >= 5 && stem.ends_with("Test")) return to_lower(stem.substr(0, n - 4));
  return std::nullopt;
}

// For the stem "app", ".ts" yields test_app, app_test, app.test and app.spec; a JVM extension
// yields test_app, app_test, apptest, apptests, appspec and appit. Other extensions get just the
// first two.
std::vector<std::string> candidate_test_stems(std::string_view source_stem, std::string_view extension) {
  const std::string s(source_stem);
  std::vector<std::string> out = {"test_" + s, s + "_test"};
  if (jvm_test_naming_extensions().contains(extension)) {
    for (SV suffix : kJvmSuffixes) out.push_back(s + std::string(suffix));
  } else if (one_of(kJsExtensions, extension)) {
    for (SV suffix : kJsSuffixes) out.push_back(s + std::string(suffix));
  }
  return out;
}

// ---- Builder ----

std::string TestEdgeBuilder::name() const { return builder_name_from_type("TestEdgeBuilder"); }

std::vector<std::string> TestEdgeBuilder::related_files(std::span<const std::string> changed,
                                                        std::span<const std::string> candidates, RepoRoot,
                                                        const FileTextIndex*) const {
  RelatedFilesStop stop;
  // The tables live in one arena and are never destroyed: a change of a
  // million files stopped with them full frees a few large blocks, not
  // several per file.
  Arena arena;
  auto& changed_set = arena_table<std::pmr::unordered_set<SV>>(arena);
  if (!keep_paths_unless_stopped(arena, changed_set, changed,
                                 [](const std::string& c) { return normalized_path(c, LeadingDot::Kept); }, stop))
    return {};
  using CandidateList = std::pmr::vector<const std::string*>;
  auto& by_stem = arena_table<std::pmr::unordered_map<SV, CandidateList>>(arena);
  for (const std::string& c : candidates) {
    if (stop.should_stop()) return {};
    // Changed files are already in the change, so they are not offered again. Both sides go
    // through the same normalisation, or equal paths could differ in spelling.
    if (changed_set.count(normalized_path(c, LeadingDot::Kept))) continue;
    const std::string stem = lower_stem(c);
    auto listed = by_stem.find(SV(stem));
    // The map key is a view, so the text of a new stem is copied into the arena; the local `stem`
    // dies at the end of this iteration.
    if (listed == by_stem.end()) listed = by_stem.try_emplace(keep_text(arena, stem)).first;
    listed->second.push_back(&c);
  }
  std::vector<std::string> out;
  // Appends the candidates with this stem and extension. Directories play no part, and a candidate
  // reached from two changed files is appended twice.
  auto take = [&](const std::string& stem, SV extension, bool tests_only) {
    auto it = by_stem.find(stem);
    if (it == by_stem.end()) return;
    for (const std::string* c : it->second) {
      if (stop.should_stop()) return;
      if (lowercase_extension(*c) != extension) continue;
      if (tests_only && !is_test_file(*c)) continue;
      out.push_back(*c);
    }
  };
  for (const std::string& p : changed) {
    if (stop.should_stop()) return {};
    const std::string extension = lowercase_extension(p);
    if (is_test_file(p)) {
      // A changed test brings its subject, and the match need not be a test file itself. A changed
      // source, below, accepts test files only.
      if (auto subject = test_subject_name(file_stem_string(p))) take(*subject, extension, false);
      continue;
    }
    for (const std::string& stem : candidate_test_stems(lower_stem(p), extension)) take(stem, extension, true);
  }
  // `take` cannot report a stop to its caller, so this check drops a list that it may have cut
  // short.
  if (stop.stopped()) return {};
  return out;
}

EdgeMap TestEdgeBuilder::build(std::span<const Fragment> fragments, RepoRoot root) const {
  EdgeMap edges;
  // Looked up before any walk, so a kind missing from the weight table throws even when there are
  // no tests.
  const double wd = edge_type_weight("test_direct").weight;
  const double wn = edge_type_weight("test_naming").weight;
  const double wr = edge_type_weight("test_reverse").weight;

  // The tables by file live in one arena and are never destroyed: a build
  // stopped on a change of a million files frees a few large blocks, not
  // several per file.
  Arena arena;
  using FragmentList = std::pmr::vector<const Fragment*>;
  std::vector<const Fragment*> tests;
  auto& test_files = arena_table<std::pmr::unordered_map<SV, FragmentList>>(arena);
  auto& sources_by_stem = arena_table<std::pmr::unordered_map<SV, FragmentList>>(arena);
  auto& module_names = arena_table<std::pmr::unordered_map<SV, SV>>(arena);
  PathVerdict is_test([](std::string_view path) { return is_test_file(path); });
  PathVerdict stem_of([](std::string_view path) { return lower_stem(path); });
  // Every walk polls the run: once it stops, the edges so far are the answer.
  constexpr uint64_t kPeriod = kStopPeriods.fragments;
  uint64_t step = 0;
  for (const Fragment& f : fragments) {
    if (run_should_stop_at(++step, kPeriod, 0)) return edges;
    if (is_test(f.path())) {
      tests.push_back(&f);
      test_files[f.path()].push_back(&f);
    } else {
      // Sources are grouped by stem alone. Unlike in `related_files`, the extension is not
      // compared, so one stem may gather files of several languages.
      const std::string& stem = stem_of(f.path());
      auto listed = sources_by_stem.find(stem);
      if (listed == sources_by_stem.end()) listed = sources_by_stem.try_emplace(keep_text(arena, stem)).first;
      listed->second.push_back(&f);
      if (!module_names.count(f.path()))
        module_names.emplace(f.path(), keep_text(arena, module_name_for_path(f.path(), root)));
    }
  }
  if (tests.empty() || run_should_stop_at(0, 0, 0)) return edges;
  const RepresentativeMap representatives = representative_fragment_by_path(fragments, current_run());

  auto& handled = arena_table<std::pmr::unordered_set<SV>>(arena);
  auto& linked = arena_table<std::pmr::set<std::pair<SV, SV>>>(arena);
  for (const Fragment* test : tests) {
    if (run_should_stop_at(++step, kPeriod, 0)) return edges;
    const SV test_path = test->path();
    // `tests` holds one entry per fragment, but the work below is per file, so later fragments of
    // the same test are skipped.
    if (!handled.insert(test_path).second) continue;
    const auto subject = test_subject_name(file_stem_string(test_path));
    if (!subject) continue;
    auto listed = sources_by_stem.find(*subject);
    if (listed == sources_by_stem.end()) continue;
    const FragmentList& named = listed->second;

    // The same directory wins; otherwise every file of that name, unless the
    // name is too common to mean anything.
    const std::optional<std::string> test_dir = parent_key(test_path);
    std::vector<const Fragment*> targets;
    for (const Fragment* s : named) {
      if (parent_key(s->path()) == test_dir) targets.push_back(s);
    }
    if (targets.empty()) {
      std::unordered_set<SV> distinct;
      for (const Fragment* s : named) distinct.insert(s->path());
      // Counts files, not fragments: eight files of that name are all linked, nine link none.
      // Matches in the test's own directory never reach this limit.
      if (distinct.size() > kMaxSubjectFiles) continue;
      targets.assign(named.begin(), named.end());
    }

    auto test_rep = representatives.find(std::string(test_path));
    if (test_rep == representatives.end()) continue;

    // Imports are gathered from every fragment of the test file, since the import lines may lie
    // outside its representative.
    std::unordered_set<std::string> imports;
    for (const Fragment* tf : test_files[test_path]) {
      const SV content = content_of(*tf);
      kTestImportRegex->for_each(content, [&](const RegexMatch& m) {
        imports.insert(std::string(m.has(1) ? m.group(content, 1) : m.group(content, 2)));
        return true;
      });
    }

    for (const Fragment* t : targets) {
      // A source file with five fragments appears five times in `targets`; only the first one goes
      // on to link the pair.
      if (!linked.emplace(test_path, t->path()).second) continue;
      auto source_rep = representatives.find(t->path());
      if (source_rep == representatives.end()) continue;
      const SV module = module_names[t->path()];
      bool direct = false;
      // An empty module name must not reach the suffix test: it would become a bare ".", which the
      // capture of `from . import x` ends with.
      if (!module.empty()) {
        std::string dotted(1, '.');
        dotted += module;
        for (const std::string& i : imports) {
          // The leading dot makes the suffix match whole components: for module "util.text", the
          // import "src.util.text" is direct but "myutil.text" is not.
          if (i == module || i.ends_with(dotted)) {
            direct = true;
            break;
          }
        }
      }
      add_edge_keep_max(edges, test_rep->second, source_rep->second, direct ? wd : wn);
      // The way back has its own kind and weight, 0.3 whether the forward edge was 0.6 (direct) or
      // 0.5 (naming); the rows' reverse factors are not used here.
      add_edge_keep_max(edges, source_rep->second, test_rep->second, wr);
    }
  }
  return edges;
}

std::unique_ptr<EdgeBuilder> make_test_edge_builder() { return std::make_unique<TestEdgeBuilder>(); }

}  // namespace quorvel
