// The Python builder against its first, direct form (kept here as the
// oracle): string-keyed tables and an edge map filled name by name. The
// builder numbers fragments, files, modules and names and reads the texts in
// parallel; on random repositories both must give the same entries with the
// same weights, also when the run stops at a poll.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <unordered_map>

#include "bindings/python_imports.h"
#include "edges/helpers_semantic.h"
#include "edges/module_paths.h"
#include "edges/representatives.h"
#include "edges/semantic/python.h"
#include "edges/semantic/python_internal.h"
#include "edges/weights.h"
#include "semantic_test_support.h"
#include "util/regex.h"

namespace quorvel {
namespace {

using semantic_test::Row;
using SV = std::string_view;

// Checks the Python edge builder by computing each edge map twice: oracle_build does it serially
// with plain tables, and expect_same demands the same entries and weights from both. The patterns
// here give the oracle its definitions and are also compared directly with the builder's name
// scans, on fixed and on random texts. random_rows makes the repositories for the whole-build
// tests, which let both forms run to the end, up to a chosen poll, or under an edge budget. For
// the shortened runs to agree, the oracle has to visit the fragments in the builder's order and
// poll at the same places.
const LazyRegex kOracleCall(R"re(\b([A-Za-z_]\w*)\s*\()re");
const LazyRegex kOracleCapitalised(R"re(\b([A-Z]\w*)\b)re");
// White space in the pattern includes line breaks, so a name on the line after its def is still
// found, and an indented method counts like a top-level function.
const LazyRegex kOracleDefinition(R"re((?m)^\s*(?:def|class|async\s+def)\s+([A-Za-z_]\w*))re");

std::unordered_set<std::string> oracle_definitions(SV text) {
  std::unordered_set<std::string> out;
  // The comma makes the callback return true even when the name was already in the set, so a
  // repeated name does not end the scan.
  kOracleDefinition->for_each(text, [&](const RegexMatch& m) { return out.emplace(m.group(text, 1)), true; });
  return out;
}

EdgeMap oracle_build(std::span<const Fragment> fragments, RepoRoot root) {
  // Factors on the language's base weights: a name whose defining module the file imports counts
  // 1.5 times, a mere match of names 0.2 times. An import statement has a fixed weight of 0.75,
  // and a reverse edge has half of its forward edge.
  constexpr double kNear = 1.5, kFar = 0.2, kImport = 0.75, kReverse = 0.5;
  const std::vector<const Fragment*> py = fragments_where(fragments, is_python_path);
  EdgeMap edges;
  if (py.empty()) return edges;
  const LanguageWeights& weights = language_weights("python");
  // A range whose end is not past its start counts as 0, so the subtraction cannot wrap or go
  // negative.
  auto span_of = [](const FragmentId& id) { return id.end_line > id.start_line ? id.end_line - id.start_line : 0; };
  struct Alias {
    std::string module, name;
  };
  std::unordered_map<std::string, std::vector<FragmentId>> definitions_by_name;
  // Counts distinct files, whereas the table above lists fragments: a name defined in two
  // fragments of one file has two targets but one defining file. The views point into the
  // fragments, which outlive the tables.
  std::unordered_map<std::string, std::unordered_set<SV>> definition_files_by_name;
  std::vector<std::unordered_set<std::string>> definitions(py.size());
  std::vector<PythonImports> imports(py.size());
  // Imports and aliases are gathered per file, not per fragment, so an import at the top of a file
  // also serves the functions in its later fragments.
  std::unordered_map<SV, std::unordered_set<std::string>> file_imported_modules;
  std::unordered_map<SV, std::unordered_map<std::string, Alias>> file_aliases;
  for (size_t i = 0; i < py.size(); ++i) {
    const Fragment& f = *py[i];
    definitions[i] = oracle_definitions(content_of(f));
    for (const std::string& n : definitions[i]) {
      definitions_by_name[n].push_back(f.id);
      definition_files_by_name[n].insert(f.path());
    }
    imports[i] = read_python_imports(content_of(f), f.path(), root);
    file_imported_modules[f.path()].insert(imports[i].modules.begin(), imports[i].modules.end());
    for (const auto& [local, binding] : parse_python_imports(content_of(f)).bindings) {
      // Only a renaming is kept: "from m import f as g" maps g to f of m, while "from m import f"
      // binds f to itself and a plain module import has no imported name.
      if (!binding.imported_name || local == *binding.imported_name) continue;
      if (auto module = resolve_relative_module(binding.module, f.path(), root))
        file_aliases[f.path()].insert_or_assign(local, Alias{*module, *binding.imported_name});
    }
  }
  struct Names {
    std::unordered_set<std::string> calls, references, capitalised;
  };
  std::vector<Names> names(py.size());
  std::unordered_map<std::string, std::unordered_set<SV>> name_users;
  // A second pass, because it asks whether a name is defined anywhere, which is known only once
  // the first loop has seen all the fragments.
  for (size_t i = 0; i < py.size(); ++i) {
    const Fragment& f = *py[i];
    // These scans are the library's own, not patterns of the oracle, so a whole-build comparison
    // says little about them. The scan tests below compare them with the patterns.
    names[i].calls = python_call_names(content_of(f));
    if (f.identifiers)
      for (const std::string_view view : *f.identifiers)
        if (const std::string id(view); !definitions[i].count(id)) names[i].references.insert(id);
    names[i].capitalised = python_capitalised_names(content_of(f));
    for (const auto* group : {&names[i].calls, &names[i].references, &names[i].capitalised})
      for (const std::string& name : *group) {
        // A name the fragment defines itself is no use of it, and a name without a definer can
        // link to nothing, so neither is counted.
        if (definitions[i].count(name) || !definitions_by_name.count(name)) continue;
        auto& users = name_users[name];
        // The set stops growing at 65 files, which is enough to answer the one question asked of
        // it later: whether more than 64 files use the name.
        if (users.size() <= 64) users.insert(f.path());
      }
  }
  const RepresentativeMap reps = representative_fragment_by_path_refs(py);
  std::unordered_map<std::string, FragmentId> module_representatives;
  std::unordered_map<std::string, std::unordered_map<std::string, FragmentId>> module_definitions;
  for (size_t i = 0; i < py.size(); ++i) {
    const Fragment& f = *py[i];
    const std::string m = relative_module_path(f.path(), root);
    // A path without a module name, as an __init__.py at the top level has, cannot be reached
    // through an import and gets no entry in either table.
    if (m.empty()) continue;
    if (auto rep = reps.find(f.path()); rep != reps.end()) module_representatives.try_emplace(m, rep->second);
    auto& defs = module_definitions[m];
    for (const std::string& n : definitions[i]) {
      auto [it, fresh] = defs.try_emplace(n, f.id);
      if (!fresh && span_of(it->second) > span_of(f.id)) it->second = f.id;
    }
  }
  FragmentPoller poller;
  for (size_t i = 0; i < py.size(); ++i) {
    // A stop hands back the edges made so far; they are complete for the fragments before i and
    // absent for the rest.
    if (poller.should_stop_at(i, edges)) return edges;
    const Fragment& f = *py[i];
    auto link = [&](const FragmentId& target, double weight) {
      // Compares ids, not positions, so two fragments that share an id are not linked to each
      // other either.
      if (!(target == f.id)) add_edge_with_reverse(edges, f.id, target, weight, kReverse);
    };
    const auto* aliases = find_in(file_aliases, SV(f.path()));
    const auto* imported = find_in(file_imported_modules, SV(f.path()));
    const std::pair<const std::unordered_set<std::string>*, double> groups[] = {
        {&names[i].calls, weights.call_weight},
        {&names[i].references, weights.import_weight},
        {&names[i].capitalised, weights.type_weight}};
    // A name may occur in more than one group, for instance as a call and as a reference, and is
    // then linked once for each with that group's weight.
    for (const auto& [group, w] : groups)
      for (const std::string& n : *group) {
        if (definitions[i].count(n)) continue;
        if (const Alias* alias = aliases ? find_in(*aliases, n) : nullptr) {
          if (const auto* defs = find_in(module_definitions, alias->module))
            if (const FragmentId* target = find_in(*defs, alias->name)) link(*target, w * kNear);
          // An alias settles the name even when its target was not found; the name is not then
          // looked up among the global definitions, where it could hit an unrelated function.
          continue;
        }
        const auto* files = find_in(definition_files_by_name, n);
        // A name defined in 9 or more files says too little about which one is meant, so it makes
        // no link at all here, not even to an imported module. Import statements below can still
        // link those files.
        if (files && files->size() > 8) continue;
        const auto* targets = find_in(definitions_by_name, n);
        if (!targets) continue;
        const auto* users = find_in(name_users, n);
        const bool widely_used = users && users->size() > 64;
        for (const FragmentId& t : *targets) {
          const std::string target_module = relative_module_path(t.path_str(), root);
          // The target is near when any fragment of this file imports its module. An empty module
          // name is excluded first, since it names nothing that an import could match.
          const bool near = !target_module.empty() && imported && imported->count(target_module);
          // For a name used in more than 64 files only the near targets remain; the far ones would
          // tie most of the repository to one definition.
          if (!near && widely_used) continue;
          link(t, w * (near ? kNear : kFar));
        }
      }
    // Unlike the near test above, this uses the fragment's own import statements, so only the
    // fragment holding the import gets the 0.75 edge.
    for (const std::string& m : imports[i].modules)
      if (const FragmentId* target = find_in(module_representatives, m)) link(*target, kImport);
    // Points at the fragment defining the imported name, which may differ from the module's
    // representative linked just above.
    for (const auto& [m, imported_names] : imports[i].from_imports)
      if (const auto* defs = find_in(module_definitions, m))
        for (const std::string& x : imported_names)
          if (const FragmentId* target = find_in(*defs, x)) link(*target, kImport);
  }
  return edges;
}

// A random repository: files in a few packages (some sharing a module, as
// x.py and x.pyi or src/lib/x.py and lib/x.py do), each of one to three
// fragments (sometimes two with one id), their order shuffled so that files
// interleave. Texts define, call, mention, capitalise, import and alias the
// names of a small vocabulary; definitions are rarer than uses, so that with
// enough files some names are defined in at most 8 files and used by more
// than 64.
std::vector<Row> random_rows(std::mt19937& rng, int files, int vocabulary, int definition_odds) {
  // Takes a remainder, so n must be positive; the callers pass list sizes or counts of at least 1.
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  auto one_of = [&](const std::vector<std::string>& list) { return list[pick(static_cast<int>(list.size()))]; };
  // A quarter as many numbered stems as files makes paths collide on purpose: 200 files share m0
  // to m49, 3 files share m0 and m1.
  const int stems = std::max(2, files / 4);
  const std::vector<std::string> dirs = {"", "pkg/", "pkg/sub/", "src/lib/", "lib/", "app/"};
  const std::vector<std::string> fixed_stems = {"__init__", "a", "util", "models"};
  const std::vector<std::string> exts = {".py", ".py", ".py", ".pyi", ".PY", ".txt"};
  const std::vector<std::string> packages = {"", "pkg.", "pkg.sub.", "lib.", "app.", ".", "..", "."};
  auto stem = [&] { return pick(2) ? one_of(fixed_stems) : "m" + std::to_string(pick(stems)); };
  auto module = [&] {
    const std::string package = one_of(packages);
    // One time in four a nonempty package is named by itself. The comparison yields 1 or 0, so
    // "pkg." loses its trailing dot and becomes "pkg", while "." and ".." stay whole, as their
    // dots are the relative import.
    return pick(4) == 0 && package != "" ? package.substr(0, package.size() - (package.back() == '.' && package[0] != '.'))
                                         : package + stem();
  };
  auto name = [&] { return "name" + std::to_string(pick(vocabulary)); };
  auto type = [&] { return "Type" + std::to_string(pick(vocabulary)); };
  // One time in three the alias is a vocabulary name, so it may hide a real definition or equal
  // the imported name and be no alias at all.
  auto alias = [&] { return pick(3) ? "alias" + std::to_string(pick(3)) : name(); };
  std::vector<Row> rows;
  for (int file = 0; file < files; ++file) {
    const std::string path = one_of(dirs) + stem() + one_of(exts);
    uint32_t line = 1;
    for (int k = 0, count = 1 + pick(3); k < count; ++k) {
      std::string text;
      for (int l = 0, lines = 1 + pick(6); l < lines; ++l) {
        // On average one line in definition_odds defines something, so a larger value means fewer
        // definers for the same number of uses.
        if (pick(definition_odds) == 0) {
          switch (pick(3)) {
            case 0: text += "def " + name() + "(x):\n"; break;
            case 1: text += "class " + type() + ":\n    def " + name() + "(self):\n"; break;
            default: text += "async def " + name() + "():\n    await " + name() + "()\n"; break;
          }
          continue;
        }
        switch (pick(9)) {
          case 0: text += "    " + name() + "(y)\n"; break;
          case 1: text += "    return " + type() + "\n"; break;
          case 2: text += "    v = " + name() + " + " + type() + "()\n"; break;
          case 3: text += "import " + module() + "\n"; break;
          case 4: text += "from " + module() + " import " + name() + ", " + type() + "\n"; break;
          case 5: text += "from " + module() + " import " + name() + " as " + alias() + "\n"; break;
          case 6: text += "from " + module() + " import " + type() + " as " + alias() + "\n"; break;
          case 7: text += "    " + alias() + "(" + alias() + ")\n"; break;
          default: text += "    print(len(" + name() + "))\n"; break;
        }
      }
      Row row{path, text, line};
      rows.push_back(row);
      if (pick(8) == 0) rows.push_back(row);  // a second fragment with the same id
      // The step does not depend on the length of the text; it only keeps start lines rising
      // within one file, so that ids differ unless a row was doubled.
      line += 1 + static_cast<uint32_t>(pick(5));
    }
  }
  // Where two files share a module, the first one seen becomes its representative, so a shuffled
  // order puts that rule to the test too.
  std::shuffle(rows.begin(), rows.end(), rng);
  return rows;
}

void expect_same(const EdgeMap& ours, const EdgeMap& oracle, const std::string& what) {
  // Equal sizes together with every oracle entry being found rule out extra entries as well, so
  // one loop is enough.
  ASSERT_EQ(ours.size(), oracle.size()) << what;
  for (const auto& [pair, w] : oracle) {
    const std::optional<double> got = ours.weight(pair.source, pair.target);
    ASSERT_TRUE(got.has_value()) << what << ": " << pair.source.path_str() << " -> " << pair.target.path_str();
    // Exact equality of doubles is meant: both forms should reach a weight by the same arithmetic,
    // so no tolerance is allowed.
    EXPECT_EQ(*got, w) << what << ": " << pair.source.path_str() << " -> " << pair.target.path_str();
  }
}

// The name scans against the word-boundary spelling of their patterns: the
// same names, inserted in the same order (the builder's loops walk the sets,
// so their order is part of its output).
TEST(EdgesPythonEquivalence, NameScansMatchTheWordBoundaryPatterns) {
  // Keeps the set's own iteration order, so comparing two lists also compares the order in which
  // the sets are walked.
  auto listed = [](const std::unordered_set<std::string>& set) {
    return std::vector<std::string>(set.begin(), set.end());
  };
  auto scan = [&](const LazyRegex& re, SV text) {
    std::unordered_set<std::string> out;
    re->for_each(text, [&](const RegexMatch& m) { return out.emplace(m.group(text, 1)), true; });
    return listed(out);
  };
  // The literals are split after their escapes because a hex escape takes every hex digit that
  // follows: without the split, the f of foo would become part of the escape. In 9abc(x) there is
  // no word boundary before the a, so abc is no call.
  const std::string texts[] = {
      "f(x) g (y) h\t(z) Klass(1) _private() __init__(self)",
      "9abc(x) a9(b) x.y(z) obj.Method() A.B(C)",
      "\xc3\xa9" "foo(x) foo\xc3\xa9(x) \xc3\xa9" "Foo Foo\xc3\xa9 caf\xc3\xa9(1)",  // letters beyond ASCII
      "e\xcc\x81" "Foo(x) Foo\xcc\x81 x\xe2\x80\xbf" "Foo(y)",  // a mark, connector punctuation
      "\xc2\xb2" "Foo(x) X\xc2\xb2(y) \xe2\x80\x83" "Bar(z) Baz\xe2\x80\x83(w)",  // a number, a wide space
      "\xff" "Foo(x) Foo\xff(y) \xc3" "Bar(z)",  // invalid UTF-8
      "Foo", "(", "A(", "_", "x\n(\ny) Z\r\n(", "if(x) while (y) print(z) Print(z)",
      "class A(B):\n    def f(self): return C(self).g()\n",
  };
  // Keywords are no calls; the texts call no keyword but these.
  const std::unordered_set<std::string> keywords = {"if", "while", "print"};
  for (const std::string& text : texts) {
    std::unordered_set<std::string> kept;
    kOracleCall->for_each(text, [&](const RegexMatch& m) {
      // Keywords are dropped before insertion rather than erased afterwards, since a name that was
      // once inserted could have made the set rehash and changed its order.
      if (std::string name(m.group(text, 1)); !keywords.count(name)) kept.emplace(std::move(name));
      return true;
    });
    EXPECT_EQ(listed(python_call_names(text)), listed(kept)) << text;
    EXPECT_EQ(listed(python_capitalised_names(text)), scan(kOracleCapitalised, text)) << text;
  }
}

// ASCII texts are read run by run rather than by the patterns: on random
// texts of word characters, digits, every white space byte of the patterns
// and some that are not ("\x1c", "\x7f"), parentheses and dots, both scans
// give the word-boundary patterns' names. (No keyword can be spelled.)
TEST(EdgesPythonEquivalence, AsciiScansMatchThePatternsOnRandomTexts) {
  // The literal spells 18 characters, and the explicit length of 19 takes in its terminating null
  // byte as well. The doubled a and parenthesis make names and calls more frequent.
  const std::string alphabet("aabQZ_9 ((\t\n\v\f\r.\x1c\x7f", 19);
  std::mt19937 rng(99);
  // The order of the names is left out of this comparison; only the sets have to agree.
  auto sorted = [](const std::unordered_set<std::string>& set) {
    std::vector<std::string> out(set.begin(), set.end());
    std::sort(out.begin(), out.end());
    return out;
  };
  auto oracle = [&](const LazyRegex& re, SV text) {
    std::unordered_set<std::string> out;
    re->for_each(text, [&](const RegexMatch& m) { return out.emplace(m.group(text, 1)), true; });
    return sorted(out);
  };
  for (int i = 0; i < 3000; ++i) {
    // Lengths run from 0 to 39, so the empty text occurs too.
    std::string text(rng() % 40, ' ');
    for (char& c : text) c = alphabet[rng() % alphabet.size()];
    EXPECT_EQ(sorted(python_call_names(text)), oracle(kOracleCall, text)) << text;
    EXPECT_EQ(sorted(python_capitalised_names(text)), oracle(kOracleCapitalised, text)) << text;
  }
}

// Definition lines of ASCII texts are read step by step rather than by the
// pattern: on random texts of keywords, names, digits, punctuation and every
// kind of white space, line breaks included, the names are the pattern's.
TEST(EdgesPythonEquivalence, AsciiDefinitionScanMatchesThePatternOnRandomTexts) {
  // Pieces are joined without separators, so near misses arise by themselves: "def x" followed by
  // "9" defines x9, "asyncdef" is no keyword, and "\n\tdef\n" followed by "x" defines x across a
  // line break.
  const std::vector<std::string> pieces = {"def", "class", "async", "de", "asyncdef", " ", "  ", "\t", "\n", "\n",
                                           "\r", "\v", "\f", "\x1c", "x", "_", "Ab", "9", "(", ":", "#", ".",
                                           "def x", "\n  class A", "async \tdef _", "\n\tdef\n"};
  std::mt19937 rng(11);
  auto sorted = [](const std::unordered_set<std::string>& set) {
    std::vector<std::string> out(set.begin(), set.end());
    std::sort(out.begin(), out.end());
    return out;
  };
  size_t found = 0;
  for (int i = 0; i < 4000; ++i) {
    std::string text;
    for (int k = 0, n = static_cast<int>(rng() % 16); k < n; ++k) text += pieces[rng() % pieces.size()];
    const std::vector<std::string> want = sorted(oracle_definitions(text));
    found += want.size();
    EXPECT_EQ(sorted(python_definition_names(text)), want) << text;
  }
  // Guards against an empty agreement, in which neither side finds a definition.
  EXPECT_GT(found, 200u);
}

TEST(EdgesPythonEquivalence, RandomRepositoriesGiveTheOraclesEntries) {
  struct Case {
    int files, vocabulary, definition_odds;
    RepoRoot root;
  };
  // The cases reach different limits. With 90 files and one line in 4 a definition, names pass the
  // 8 defining files; with 200 files of about 2 fragments and 3.5 lines each, one line in 150
  // leaves some 9 definitions, so definers are few and users many.
  const Case cases[] = {{3, 2, 2, std::nullopt},    {12, 4, 3, std::nullopt},  {40, 6, 4, "/repo"},
                        {90, 5, 4, std::nullopt},   {150, 12, 8, std::nullopt}, {200, 3, 150, std::nullopt},
                        {300, 4, 200, "/repo"}};
  std::mt19937 rng(20240611);
  size_t total = 0;
  for (const Case& c : cases)
    for (int round = 0; round < 4; ++round) {
      // The generator is shared by all rounds and never reseeded, so each round continues its
      // sequence and gets a different repository.
      const std::vector<Fragment> frags = semantic_test::fragments(random_rows(rng, c.files, c.vocabulary, c.definition_odds));
      const EdgeMap oracle = oracle_build(frags, c.root);
      expect_same(PythonEdgeBuilder().build(frags, c.root), oracle,
                  std::to_string(c.files) + " files, " + std::to_string(c.vocabulary) + " names, round " +
                      std::to_string(round));
      total += oracle.size();
    }
  EXPECT_GT(total, 10000u);  // the cases do link
}

TEST(EdgesPythonEquivalence, StoppingAtAPollKeepsTheSameEntries) {
  std::mt19937 rng(7);
  const std::vector<Fragment> frags = semantic_test::fragments(random_rows(rng, 400, 10, 10));
  // The third poll comes before Python fragment 512, so the input has to be well above that; the
  // .txt fragments counted here are dropped before polling.
  ASSERT_GT(frags.size(), 600u);
  for (int stop_at : {1, 2, 3}) {
    const EdgeMap ours = semantic_test::build_stopping_at_poll(PythonEdgeBuilder(), frags, stop_at);
    const EdgeMap oracle = [&] {
      // The variable gives the number of polls that pass before the deadline: to stop at poll 2,
      // one poll passes and fragments 0 to 255 are done. The lambda's scope ends both the setting
      // and the guard before the maps are compared.
      testing_env::ScopedEnv env("QUORVEL_TEST_DEADLINE_AFTER_POLLS", std::to_string(stop_at - 1));
      ResourceLimits limits = ResourceLimits::unlimited();
      limits.max_wall_secs = 3600;
      RunPtr run = RunState::create(limits, RunState::kNoBudget);
      CurrentRunGuard guard(run);
      return oracle_build(frags, std::nullopt);
    }();
    expect_same(ours, oracle, "stopped at poll " + std::to_string(stop_at));
  }
}

// The edge loop runs in parallel parts; an edge budget must still cut it
// at the poll where the serial loop stops, with the same counts.
TEST(EdgesPythonEquivalence, AnEdgeBudgetCutsAtTheSamePoll) {
  std::mt19937 rng(11);
  const std::vector<Fragment> frags = semantic_test::fragments(random_rows(rng, 500, 10, 10));
  ASSERT_GT(frags.size(), 1000u);
  // Counts the entries of an unlimited build, while the budget below limits contributions, so the
  // two numbers need not measure the same amount of work.
  const size_t full = oracle_build(frags, std::nullopt).size();
  for (size_t budget : {size_t{1}, full / 4, full / 2, full - 1, full}) {
    struct Outcome {
      EdgeMap edges;
      uint64_t contributions;
      std::vector<LimitReason> reasons;
    };
    // Each build gets a fresh run, so its contributions and limit reasons start from nothing and
    // can be compared one to one.
    auto run_with_budget = [&](auto&& build) {
      ResourceLimits limits = ResourceLimits::unlimited();
      limits.max_edge_contributions = budget;
      RunPtr run = RunState::create(limits, RunState::kNoBudget);
      CurrentRunGuard guard(run);
      EdgeMap edges = build();
      return Outcome{std::move(edges), run->edge_contributions(), run->limit_reasons()};
    };
    const Outcome ours = run_with_budget([&] { return PythonEdgeBuilder().build(frags, std::nullopt); });
    const Outcome oracle = run_with_budget([&] { return oracle_build(frags, std::nullopt); });
    const std::string what = "budget " + std::to_string(budget) + " of " + std::to_string(full);
    expect_same(ours.edges, oracle.edges, what);
    EXPECT_EQ(ours.contributions, oracle.contributions) << what;
    EXPECT_EQ(ours.reasons, oracle.reasons) << what;
    // Only for budgets under half, here 1 and a quarter, is a shorter map demanded: the loop stops
    // at polls, not at the exact contribution, so a larger budget may be overrun far enough to
    // finish.
    if (budget < full / 2) {
      EXPECT_LT(oracle.edges.size(), full) << what;
    }
  }
}

}  // namespace
}  // namespace quorvel
