// Python import reading, edges and related files.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "edges/semantic/python.h"
#include "edges/semantic/python_internal.h"
#include "semantic_test_support.h"

namespace quorvel {
namespace {

using semantic_test::Expect;
using semantic_test::fragments;
using semantic_test::Row;
using Set = std::unordered_set<std::string>;
using FromImports = std::vector<std::pair<std::string, std::vector<std::string>>>;

// Pins the Python support from reading imports to edges and related files. The import reader is
// checked on single statements and against Python's own ast module. The build tests then give
// small repositories to the check helper and state the weight of chosen edges, including the
// limits at which a common name stops linking. The last tests follow imports two steps from a
// changed file in both directions and show what remains when the run has stopped before or during
// the call.
TEST(EdgesPythonImports, Statements) {
  struct Case {
    const char* text;
    const char* path;
    Set modules;
    FromImports from;
  };
  // Importing a.b also lists its parent a. From-imports keep the original names, not the aliases,
  // and a star import gives an empty list. A relative import that climbs above the top level gives
  // nothing, and a leading src/ is dropped when a relative import is resolved but kept where an
  // absolute import spells it out.
  const Case cases[] = {
      {"import os.path", "a.py", {"os", "os.path"}, {}},
      {"import a, b.c as d\n", "a.py", {"a", "b", "b.c"}, {}},
      {"def f():\n    import x\n", "a.py", {"x"}, {}},
      {"from .models import User, Group as G", "app/views.py", {"app", "app.models"},
       {{"app.models", {"User", "Group"}}}},
      {"from . import views", "app/__init__.py", {"app"}, {{"app", {"views"}}}},
      {"from x import *", "a.py", {"x"}, {{"x", {}}}},
      {"from x import (a,\n    b,  # the b (second)\n    c)\n", "a.py", {"x"}, {{"x", {"a", "b", "c"}}}},
      {"from x import a, \\\n    b\n", "a.py", {"x"}, {{"x", {"a", "b"}}}},
      {"from m import a, b  # see c, d\n", "a.py", {"m"}, {{"m", {"a", "b"}}}},
      {"from .. import x", "a.py", {}, {}},
      {"from ..util import y", "src/pkg/sub/a.py", {"pkg", "pkg.util"}, {{"pkg.util", {"y"}}}},
      {"from src.pkg import y", "a.py", {"src", "src.pkg"}, {{"src.pkg", {"y"}}}},
      {"import\tos\nfrom\tm import\ta\n", "a.py", {"os", "m"}, {{"m", {"a"}}}},
      {"import os; import sys\nfrom a import b; import c  # d\n", "a.py", {"os", "sys", "a", "c"}, {{"a", {"b"}}}},
  };
  for (const Case& c : cases) {
    const PythonImports got = read_python_imports(c.text, c.path, std::nullopt);
    EXPECT_EQ(got.modules, c.modules) << c.text;
    EXPECT_EQ(got.from_imports, c.from) << c.text;
  }
  const std::tuple<const char*, const char*, std::optional<std::string>> relative[] = {
      {".models", "app/views.py", "app.models"}, {".", "app/views.py", "app"},   {"..x", "app/views.py", "x"},
      {"...", "app/views.py", std::nullopt},     {".m", "a.py", "m"},            {".", "a.py", std::nullopt},
      {"..util", "src/pkg/sub/a.py", "pkg.util"}, {"plain", "a/b.py", "plain"}};
  // One dot is the file's own package and each further dot goes up one level: ..x in app/views.py
  // climbs out of app and leaves x. Where nothing remains, as for "." in a top-level file, there
  // is no module.
  for (const auto& [spec, path, want] : relative) EXPECT_EQ(resolve_relative_module(spec, path, std::nullopt), want);
}

// Python's own parser over part of the standard library: every module an
// import names and every (module, name) of a from-import must be read.
TEST(EdgesPythonOracle, AstAgreesOnTheStandardLibrary) {
  const char* script = R"py(
import ast, json, os, sys, sysconfig
root = sysconfig.get_paths()["stdlib"]
out = {}
for package in ("email", "json", "http", "importlib", "asyncio", "unittest", "xml"):
    for dirpath, _, names in os.walk(os.path.join(root, package)):
        for name in sorted(names):
            if not name.endswith(".py"):
                continue
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, root)
            try:
                tree = ast.parse(open(path, encoding="utf-8").read())
            except Exception:
                continue
            parts = rel.split("/")[:-1]
            modules, names_ = set(), set()
            for node in ast.walk(tree):
                if isinstance(node, ast.Import):
                    for a in node.names:
                        modules.add(a.name)
                elif isinstance(node, ast.ImportFrom):
                    mod = node.module
                    if node.level:
                        if node.level - 1 > len(parts):
                            continue
                        base = parts[:len(parts) - (node.level - 1)]
                        mod = ".".join(base + ([node.module] if node.module else []))
                        if not mod:
                            continue
                    modules.add(mod)
                    names_.update(mod + " " + a.name for a in node.names if a.name != "*")
            out[rel] = {"modules": sorted(modules), "names": sorted(names_)}
print(json.dumps({"root": root, "files": out}))
)py";
  const auto out = semantic_test::run_tool({"python3", "-c", script}, "/");
  ASSERT_TRUE(out);
  const nlohmann::json got = nlohmann::json::parse(*out);
  const std::string root = got.at("root");
  size_t files = 0;
  // The paths are relative to the library's root, so the reader resolves relative imports from the
  // same directories as the script does.
  for (const auto& [rel, expected] : got.at("files").items()) {
    std::ifstream in(root + "/" + rel);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const PythonImports ours = read_python_imports(text, rel, std::nullopt);
    std::set<std::string> our_names;
    for (const auto& [m, names] : ours.from_imports)
      for (const std::string& n : names) our_names.insert(m + " " + n);
    // Checked in one direction only: the reader also lists parent packages, which the script does
    // not, so additional modules are no failure.
    for (const std::string m : expected.at("modules")) EXPECT_TRUE(ours.modules.count(m)) << rel << ": " << m;
    for (const std::string n : expected.at("names")) EXPECT_TRUE(our_names.count(n)) << rel << ": " << n;
    ++files;
  }
  // Without this, a library that is absent or mostly unparsable would let the test pass with
  // hardly a file compared.
  EXPECT_GT(files, 100u);
}

// Only the listed pairs are compared. A pair expected as nullopt must have no edge; edges between
// other pairs may exist unmentioned.
void check(const std::vector<Row>& rows, const std::vector<Expect>& expects, const char* what) {
  semantic_test::expect_weights(PythonEdgeBuilder().build(fragments(rows), std::nullopt), expects, what);
}

// The expected numbers are a base weight times 1.5 for a name from an imported module or 0.2 for a
// name alone. A reference of 0.7 gives 1.05 or 0.14, a call of 0.65 gives 0.975, and a capitalised
// name of 0.5 gives 0.1 when far. Where several kinds join one pair, the strongest stands, not the
// sum: app/uses.py has both an import of 0.75 and a reference of 1.05, and the edge is 1.05.
TEST(EdgesPythonBuild, WeightsOfEachKind) {
  // Fragments carry their identifiers, so a name written in the text is also
  // a referenced identifier (0.7) unless it is capitalised.
  check({{"pkg/models.py", "class Loader:\n    def load(self):\n        pass\n", 1, 10},
         {"pkg/models.py", "def load(self):\n    pass\n", 2, 5},
         {"pkg/__init__.py", "# package\n"},
         {"app/main.py", "from pkg.models import Loader as L\n\ndef run():\n    L()\n"},
         {"app/uses.py", "from pkg.models import load\n"},
         {"app/far.py", "def go():\n    return Loader\n"}},
        {{"app/main.py", "pkg/models.py:1", 0.975},
         {"pkg/models.py:1", "app/main.py", 0.4875},
         {"app/main.py", "pkg/__init__.py", 0.75},
         {"pkg/__init__.py", "app/main.py", 0.375},
         {"app/main.py", "pkg/models.py:2", std::nullopt},
         {"app/uses.py", "pkg/models.py:2", 1.05},
         {"app/far.py", "pkg/models.py:1", 0.1},
         {"pkg/models.py:1", "app/far.py", 0.05}},
        "alias call, module imports, near reference, far capitalised name");

  // The directory lib/ is not part of the module name, so "import util" names lib/util.py and
  // makes its helper near. app/b.py defines helper itself, so its call stays within the file.
  check({{"lib/util.py", "def helper():\n    pass\n"},
         {"app/a.py", "import util\n\ndef f():\n    helper()\n"},
         {"app/b.py", "def helper():\n    helper()\n"},
         {"app/c.py", "print(x)\nlen(y)\n"}},
        {{"app/a.py", "lib/util.py", 1.05},
         {"app/b.py", "lib/util.py", std::nullopt},
         {"app/c.py", "lib/util.py", std::nullopt}},
        "near reference through an imported module; a definer's own call; built-ins");

  // A comment, a tab or a second statement beside an aliased import hides no
  // alias; the user is another fragment of the importing file.
  check({{"m.py", "def load():\n    pass\n\ndef save():\n    pass\n"},
         {"u.py", "from m import (\n    x,  # first\n    load as ld,\n)\nimport q; from m import save as sv  # io\n", 1},
         {"u.py", "def run():\n    ld()\n    sv()\n", 20},
         {"v.py", "from\tm import load\tas\tlo\n", 1},
         {"v.py", "def go():\n    return lo\n", 20}},
        {{"u.py:20", "m.py", 1.05}, {"v.py:20", "m.py", 1.05}},
        "aliases beside comments, tabs and semicolons");

  // Only __init__ stands for its package: mod and index are module names
  // like any other, as files and as directories.
  check({{"pkg/__init__.py", "# package\n"},
         {"pkg/mod.py", "def run():\n    pass\n"},
         {"pkg/index.py", "def find():\n    pass\n"},
         {"app/main.py", "import pkg.mod\nimport pkg.index\n"},
         {"app/mod/a.py", "from .b import helper\n"},
         {"app/mod/b.py", "def helper():\n    pass\n"},
         {"app/b.py", "def helper():\n    pass\n"}},
        {{"app/main.py", "pkg/mod.py", 0.75},
         {"app/main.py", "pkg/index.py", 0.75},
         {"app/main.py", "pkg/__init__.py", 0.75},
         {"app/mod/a.py", "app/mod/b.py", 1.05},
         {"app/mod/a.py", "app/b.py", 0.14}},  // the name alone, not the import
        "mod and index are not package indexes");

  // A file at the top level has no package for "." to name, and the __init__.py beside it has no
  // module name, so the import joins nothing. A plain import of a top-level module works as usual.
  check({{"x.py", "from . import y\n"}, {"__init__.py", "def y():\n    pass\n"}, {"top.py", "import x\n"}},
        {{"x.py", "__init__.py", std::nullopt}, {"top.py", "x.py", 0.75}},
        "top-level relative import and top-level package");

  // Both sides of the limit on defining files: at 8 the name still links, at 9 it is ignored.
  for (int files : {8, 9}) {
    std::vector<Row> rows = {{"user.py", "import d0\nfrom d1 import dup\nrun(dup())\n"}};
    for (int i = 0; i < files; ++i) rows.push_back({"d" + std::to_string(i) + ".py", "def dup():\n    pass\n"});
    // With 9 definers the call to dup adds nothing, so d0 and d1 fall from 1.05 to the 0.75 of
    // their import statements, and d2, which is not imported, loses its 0.14.
    check(rows,
          {{"user.py", "d0.py", files == 8 ? 1.05 : 0.75},
           {"user.py", "d1.py", files == 8 ? 1.05 : 0.75},
           {"user.py", "d2.py", files == 8 ? std::optional<double>(0.14) : std::nullopt}},
          "a name defined in 8 files links, in 9 only through imports");
  }

  // Both sides of the limit on using files. The two defining files do not count as users, so the
  // loop alone sets the number.
  for (int users : {64, 65}) {
    std::vector<Row> rows = {{"a/defs.py", "def shared():\n    pass\n"}, {"b/defs.py", "def shared():\n    pass\n"}};
    for (int i = 0; i < users; ++i)
      rows.push_back({"u" + std::to_string(i) + ".py", i == 0 ? "import a.defs\nshared()\n" : "shared()\n"});
    // At 65 users u0.py keeps its edge to a/defs.py because it imports that module, while its edge
    // to b/defs.py and the edge from u1.py rested on the name alone and vanish.
    check(rows,
          {{"u0.py", "a/defs.py", 1.05},
           {"u0.py", "b/defs.py", users == 64 ? std::optional<double>(0.14) : std::nullopt},
           {"u1.py", "a/defs.py", users == 64 ? std::optional<double>(0.14) : std::nullopt}},
          "a name used by 65 files links only where its module is imported");
  }
}

TEST(EdgesPythonBuild, PollsBeforeEvery256thFragment) {
  std::vector<Row> rows;
  for (int i = 0; i < 600; ++i) rows.push_back({"m" + std::to_string(i) + ".py", "import lib\n"});
  // The imported file comes last, beyond the point where the loop stops. The early fragments still
  // link to it because modules are collected from all the fragments before any edge is made.
  rows.push_back({"lib.py", "X = 1\n"});
  // The first poll comes before fragment 0 and the second before fragment 256, so stopping at the
  // second leaves exactly fragments 0 to 255 processed.
  const EdgeMap edges = semantic_test::build_stopping_at_poll(PythonEdgeBuilder(), fragments(rows), 2);
  size_t linked = 0;
  for (int i = 0; i < 600; ++i)
    if (semantic_test::weight(edges, "m" + std::to_string(i) + ".py", "lib.py")) {
      EXPECT_LT(i, 256);
      ++linked;
    }
  // Together with the bound on i this means that each of the first 256 files is linked, not merely
  // some of them.
  EXPECT_EQ(linked, 256u);
}

TEST(EdgesPythonRelated, ImportsTwoStepsEitherWay) {
  semantic_test::Repo repo({
      {"app/a.py", "from pkg import sub\n"},  // names the package only
      {"app/b.py", "import app.a\n"},
      {"app/c.py", "from app.b import (\n    f,\n)\n"},
      {"app/d.py", "import app.c\n"},
      {"pkg/__init__.py", ""},
      {"pkg/sub.py", "import deep\n"},
      {"pkg/sub.pyi", ""},
      {"deep.py", ""},
      {"notes.md", "import app.a\n"},
  });
  // Holds app/b.py twice, a file that is not Python, and the changed file itself, to show that
  // none of these adds a result.
  const std::vector<std::string> candidates = {"app/b.py", "app/c.py", "app/d.py", "pkg/__init__.py", "pkg/sub.py",
                                               "pkg/sub.pyi", "deep.py", "notes.md", "app/b.py", "app/a.py"};
  const PythonEdgeBuilder python;
  // app/b.py imports the changed file and app/c.py imports app/b.py, while app/d.py would be a
  // third step. "from pkg import sub" reaches only the package, so pkg/sub.py is not related, nor
  // is deep.py behind it.
  EXPECT_EQ(semantic_test::related(python, repo, {"app/a.py"}, candidates),
            (std::vector<std::string>{"app/b.py", "app/c.py", "pkg/__init__.py"}));
  // The note contains an import line, but a changed file that is not Python starts no search.
  EXPECT_TRUE(semantic_test::related(python, repo, {"notes.md"}, candidates).empty());
  // Known contents stand in for the files; both files of the module pkg.sub
  // are related.
  FileTextIndex texts;
  texts.insert("app/a.py", make_shared_str("import deep\nimport pkg.sub\n"));
  // Importing pkg.sub also brings in its parent, hence pkg/__init__.py. The results are in path
  // order, not in the order of the candidates: deep.py comes before pkg/__init__.py.
  EXPECT_EQ(python.related_files(std::vector<std::string>{"app/a.py"}, candidates, repo.root(), &texts),
            (std::vector<std::string>{"app/b.py", "app/c.py", "deep.py", "pkg/__init__.py", "pkg/sub.py",
                                      "pkg/sub.pyi"}));
}

// A stopped run discovers nothing: the related files of a change read no
// file's text once the thread's run has stopped, though known contents
// still stand in for theirs.
TEST(EdgesPythonRelated, AStoppedRunReadsNoFile) {
  semantic_test::Repo repo({
      {"app/a.py", "import pkg.sub\n"},
      {"app/b.py", "import app.a\n"},
      {"pkg/sub.py", ""},
  });
  const std::vector<std::string> candidates = {"app/b.py", "pkg/sub.py"};
  const PythonEdgeBuilder python;
  // Shows that both relations exist while no stopped run is in force; otherwise the empty result
  // below would prove nothing.
  ASSERT_EQ(semantic_test::related(python, repo, {"app/a.py"}, candidates),
            (std::vector<std::string>{"app/b.py", "pkg/sub.py"}));
  ResourceLimits limits = ResourceLimits::unlimited();
  limits.max_wall_secs = 0;  // the deadline has passed
  // Stays in force to the end of the test, so both calls that follow are made under the stopped
  // run.
  const CurrentRunGuard stopped(RunState::create(limits, RunState::kNoBudget));
  // The text of app/a.py is not read, so its imports are unknown and there is nothing to start
  // from.
  EXPECT_TRUE(semantic_test::related(python, repo, {"app/a.py"}, candidates).empty());
  FileTextIndex texts;
  texts.insert("app/a.py", make_shared_str("import pkg.sub\n"));
  // The given text names pkg.sub, and a candidate is matched to that by its path alone. That
  // app/b.py imports app.a could be learned only from its text, which is not read.
  EXPECT_EQ(python.related_files(std::vector<std::string>{"app/a.py"}, candidates, repo.root(), &texts),
            (std::vector<std::string>{"pkg/sub.py"}));
}

// A run that stops during the call relates nothing: its walks over the
// candidates and their imports end with it. The run expires at its fourth
// poll, so it is going when the call begins.
TEST(EdgesPythonRelated, ARunStoppedDuringTheCallRelatesNothing) {
  std::map<std::string, std::string> files = {{"app/a.py", "x = 1\n"}};
  std::vector<std::string> candidates;
  // A thousand importers make the walk long enough to meet several polls before it ends.
  for (int i = 0; i < 1000; ++i) {
    const std::string path = "app/m" + std::to_string(i) + ".py";
    files[path] = "import app.a\n";
    candidates.push_back(path);
  }
  semantic_test::Repo repo(files);
  const PythonEdgeBuilder python;
  // Without a limit every candidate is related, so the empty result further down comes from the
  // stop and not from the files.
  ASSERT_EQ(python.related_files(std::vector<std::string>{"app/a.py"}, candidates, repo.root(), nullptr).size(),
            candidates.size());
  testing_env::ScopedEnv countdown("QUORVEL_TEST_DEADLINE_AFTER_POLLS", "3");
  ResourceLimits limits = ResourceLimits::unlimited();
  limits.max_wall_secs = 600;  // a deadline, which the countdown brings forward
  const RunPtr run = RunState::create(limits, RunState::kNoBudget);
  const CurrentRunGuard going(run);
  ASSERT_FALSE(run_stop_requested(*run));
  // A build keeps the edges it made before a stop, but here a partial list is not returned: the
  // result is empty even if some importers had been found.
  EXPECT_TRUE(python.related_files(std::vector<std::string>{"app/a.py"}, candidates, repo.root(), nullptr).empty());
  // Confirms that the deadline ended the run during the call, so the empty result has the intended
  // cause.
  EXPECT_TRUE(run->has_reason(LimitReason::Deadline));
}

}  // namespace
}  // namespace quorvel
