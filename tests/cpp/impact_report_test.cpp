// The impact document, the markdown report and the budget trim.
#include <gtest/gtest.h>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "impact/markdown.h"
#include "impact/report.h"
#include "impact/report_internal.h"
#include "tokenizer/o200k.h"

namespace quorvel {
namespace {

ImpactCaller caller(std::string path, double weight, std::string evidence = "resolved") {
  ImpactCaller c;
  c.path = std::move(path);
  c.lines = "3-9";
  c.weight = weight;
  c.evidence = std::move(evidence);
  return c;
}

ChangedDefinition definition(std::string path, std::string symbol, std::vector<ImpactCaller> callers = {}) {
  ChangedDefinition d;
  d.path = std::move(path);
  d.symbol = std::move(symbol);
  d.lines = "1-4";
  d.kind = "function";
  d.callers = std::move(callers);
  return d;
}

// Relies on ordered_json, which keeps keys in document order; plain nlohmann::json would sort them
// and hide a change of order.
std::vector<std::string> keys(const nlohmann::ordered_json& object) {
  std::vector<std::string> out;
  for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
  return out;
}

// Pins the whole text: empty lists and false flags are still written for these keys, while an
// unset range, counts of zero and the other lists are left out.
TEST(ImpactDocument, EmptyReportCarriesOnlyTheFixedKeys) {
  ImpactReport r;
  r.name = "repo";
  EXPECT_EQ(write_impact_json(r),
            R"({"schema":"quorvel.impact.v1","name":"repo","changed_files":[],"changed":[],"empty":true,"tests_known":false})");
}

// Fills nearly every optional field on one definition and one caller and leaves a bare twin beside
// each, so a key that should be omitted is checked next to the same key written.
TEST(ImpactDocument, KeyOrderAndOmissionRulesAtEveryLevel) {
  ImpactReport r;
  r.name = "r";
  r.range = "HEAD~2..HEAD";
  r.changed_files = {"a.py"};
  r.deleted_files = {"old.py"};
  r.stale_references = {{"doc.md", 7, "old.py", "deleted"}};
  r.stale_references_omitted = 2;
  r.commit_count = 2;
  ImpactCaller plain = caller("b.py", 1.0);
  ImpactCaller ref = caller("c.py", 0.125, "candidate");
  ref.symbol = "use";
  ref.reason = "import_unresolved";
  ref.relation = "reference";
  ref.sites = {4, 6};
  ref.file_tested = true;
  ChangedDefinition d = definition("a.py", "helper", {plain, ref});
  d.commits = 2;
  d.untested = true;
  d.missed_in = {{"x.py", "python", "parse_failed", {3, 17}}};
  ChangedDefinition bare = definition("a.py", "other", {caller("d.py", 0.0)});
  // Without a symbol the key disappears altogether instead of being written as null, as the key
  // list of the second definition shows.
  bare.symbol.reset();
  r.changed = {d, bare};
  r.contracts = {{"db/schema.sql", std::nullopt, "schema"}, {"a.py", "helper", "public_api"}};
  r.empty = false;
  r.limits = {LimitReason::Deadline, LimitReason::ReadFailed};
  r.tests_known = true;
  r.unanalysed_files = {{"y.go", std::nullopt, "no_grammar", {}}};
  r.unanalysed_files_omitted = 1;

  const std::string text = write_impact_json(r);
  // Holds only because none of the values above contains a space; a name or path with one would
  // break this check without any change in the writer.
  EXPECT_EQ(text.find(' '), std::string::npos);
  auto doc = nlohmann::ordered_json::parse(text);
  EXPECT_EQ(keys(doc), (std::vector<std::string>{"schema", "name", "range", "changed_files", "deleted_files",
                                                 "stale_references", "stale_references_omitted", "commit_count",
                                                 "changed", "contracts", "empty", "limits", "tests_known",
                                                 "unanalysed_files", "unanalysed_files_omitted"}));
  EXPECT_EQ(keys(doc["changed"][0]), (std::vector<std::string>{"path", "symbol", "lines", "kind", "commits",
                                                               "callers", "untested", "missed_in"}));
  EXPECT_EQ(keys(doc["changed"][1]), (std::vector<std::string>{"path", "lines", "kind", "callers"}));
  EXPECT_EQ(keys(doc["changed"][0]["callers"][0]), (std::vector<std::string>{"path", "lines", "weight", "evidence"}));
  EXPECT_EQ(keys(doc["changed"][0]["callers"][1]),
            (std::vector<std::string>{"path", "symbol", "lines", "weight", "file_tested", "evidence", "reason",
                                      "relation", "sites"}));
  EXPECT_EQ(keys(doc["stale_references"][0]), (std::vector<std::string>{"path", "line", "target", "kind"}));
  // The line of a stale reference is a JSON number, unlike the lines of a definition or caller,
  // which are text such as "1-4".
  EXPECT_TRUE(doc["stale_references"][0]["line"].is_number());
  EXPECT_EQ(keys(doc["contracts"][0]), (std::vector<std::string>{"path", "kind"}));
  EXPECT_EQ(keys(doc["contracts"][1]), (std::vector<std::string>{"path", "symbol", "kind"}));
  EXPECT_EQ(doc["limits"], nlohmann::ordered_json::parse(R"(["deadline","read_failed"])"));
  EXPECT_EQ(doc["changed"][0]["missed_in"].dump(), R"([{"path":"x.py","language":"python","reason":"parse_failed","lines":[3,17]}])");
  // The entry has no language and no lines, so both keys are dropped; the missed_in entry above
  // has both and writes four keys.
  EXPECT_EQ(doc["unanalysed_files"].dump(), R"([{"path":"y.go","reason":"no_grammar"}])");
  // Weights keep their float form.
  EXPECT_NE(text.find(R"("weight":1.0,)"), std::string::npos);
  // The searched text ends with a comma because evidence follows the weight. That pins the end of
  // the number, so extra digits would not match.
  EXPECT_NE(text.find(R"("weight":0.125,)"), std::string::npos);
  EXPECT_NE(text.find(R"("weight":0.0,)"), std::string::npos);
}

TEST(ImpactDocument, WeightsAndEscapes) {
  struct Case {
    double weight;
    const char* text;
  };
  // The switch to exponent form lies between 9.5e15, written in full, and 1e16, and at the small
  // end between 1e-5 and 1e-7. Whole numbers in plain form keep ".0", negative zero loses its
  // sign, and NaN and infinity become null because JSON has no number for them.
  for (const Case& c : {Case{1.0, "1.0"}, Case{0.0, "0.0"}, Case{-0.0, "0.0"}, Case{0.125, "0.125"},
                        Case{250.0, "250.0"}, Case{0.00042, "0.00042"}, Case{1e-7, "1e-7"}, Case{2.5e16, "2.5e+16"},
                        Case{1e16, "1e+16"}, Case{-3e20, "-3e+20"}, Case{9.5e15, "9500000000000000.0"},
                        Case{1e-5, "0.00001"}, Case{std::nan(""), "null"},
                        Case{std::numeric_limits<double>::infinity(), "null"}}) {
    ImpactReport r;
    r.changed = {definition("a.py", "f", {caller("b.py", c.weight)})};
    const std::string text = write_impact_json(r);
    EXPECT_NE(text.find(std::string("\"weight\":") + c.text + ","), std::string::npos) << c.text << " in " << text;
  }
  ImpactReport r;
  r.name = "t\tq\"b\\s/\x01\x7f\u00e9";
  EXPECT_NE(write_impact_json(r).find(R"("name":"t\tq\"b\\s/\u0001)" "\x7f\u00e9\""), std::string::npos);
}

TEST(ImpactDocument, RoundsCallerWeights) {
  // Weights are rounded to three decimals: 0.12345 becomes 0.123, and 0.0125 goes up to 0.013, not
  // down to the even 0.012.
  EXPECT_EQ(round_caller_weight(0.12345), 0.123);
  EXPECT_EQ(round_caller_weight(0.0125), 0.013);
  // A tiny negative weight rounds to positive zero. The sign bit is tested because -0.0 == 0.0
  // holds, so a comparison could not tell them apart.
  EXPECT_FALSE(std::signbit(round_caller_weight(-0.0001)));
}

TEST(ImpactDocument, MeasureIsTheTokenCountOfTheDocument) {
  ImpactReport r;
  r.name = "repo";
  auto counted = count_o200k_tokens(write_impact_json(r));
  ASSERT_TRUE(counted.ok());
  // The measure has to count the same bytes that are written, since a trim against any other text
  // would miss its budget.
  EXPECT_EQ(impact_json_token_count(r), *counted);
  EXPECT_EQ(impact_text_token_count(""), 0u);
}

// ---- Markdown ----

ImpactReport header_report() {
  // One changed file and a false empty flag are the least that gives a header without the note
  // about having nothing to analyse. Tests add their fields on top.
  ImpactReport r;
  r.name = "repo";
  r.changed_files = {"a.py"};
  r.empty = false;
  return r;
}

// Text without a line feed comes back whole: find then gives npos, which substr takes as the rest
// of the string.
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

std::vector<std::string_view> split_lines_for_test(std::string_view text) {
  std::vector<std::string_view> lines;
  // The bound is inclusive so that the piece after the last line feed is kept: "a\n" gives "a" and
  // an empty line, and empty text gives one empty line. The views point into text, which has to
  // outlive them.
  for (size_t start = 0; start <= text.size();) {
    const size_t end = std::min(text.find('\n', start), text.size());
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

TEST(ImpactMarkdown, RangeLabels) {
  struct Case {
    std::optional<std::string> range;
    std::optional<std::string> tree;
    const char* label;
  };
  // A tree with the range "staged" or no range means staged changes, and a tree with any other
  // range replaces that range in the label. Without a tree, HEAD and no range read alike. Tree ids
  // are cut to ten characters, and a shorter one is shown whole.
  for (const Case& c : {Case{"staged", "0123456789abcdef", "staged changes (index tree 0123456789)"},
                        Case{std::nullopt, "abc", "staged changes (index tree abc)"},
                        Case{"HEAD", std::nullopt, "uncommitted changes"},
                        Case{std::nullopt, std::nullopt, "uncommitted changes"},
                        Case{"main..topic", "0123456789abcdef", "the snapshot tree 0123456789"},
                        Case{"main..topic", std::nullopt, "main..topic"}}) {
    ImpactReport r = header_report();
    r.range = c.range;
    r.index_tree = c.tree;
    EXPECT_EQ(first_line(render_impact_markdown(r, false)),
              std::string("quorvel impact for ") + c.label + ": 1 changed file(s), 0 caller(s) outside the diff");
  }
}

// Several counts in the header are sums: 2 changed files are one changed plus one deleted, and 3
// untracked are one listed plus two omitted. The two unanalysed files are split by reason,
// parse_partial into the partly analysed count and no_grammar into the other.
TEST(ImpactMarkdown, HeaderClauses) {
  ImpactReport r = header_report();
  r.range = "HEAD~1";
  r.deleted_files = {"gone.py"};
  r.untracked_files = {"new.py"};
  r.untracked_files_omitted = 2;
  r.withheld_files = 1;
  r.withheld_by_ignore_rules = 1;
  r.tests_known = true;
  r.untested_definitions = 1;
  r.unanalysed_files = {{"p.py", "python", "parse_partial", {5}}, {"q.go", "go", "no_grammar", {}}};
  // One limit shows up twice: it turns the caller count into one "found in a partial run", and it
  // adds the closing line that names the deadline.
  r.limits = {LimitReason::Deadline};
  // The resolved caller counts as outside the diff and as lacking a test link. The candidate goes
  // only into "1 possible" and not into either of those counts.
  ChangedDefinition d = definition("a.py", "f", {caller("b.py", 1.0), caller("c.py", 0.5, "candidate")});
  r.changed = {d};
  EXPECT_EQ(first_line(render_impact_markdown(r, false)),
            "quorvel impact for HEAD~1: 2 changed file(s) (1 deleted), 3 untracked, 1 file(s) withheld by ignore "
            "rules, 1 not analysed, 1 analysed only in part, 1 caller(s) outside the diff in the analysed files found "
            "in a partial run, 1 without a static test link, 1 possible, 1 changed definition(s) without a static test "
            "link");
  const std::string text = render_impact_markdown(r, false);
  EXPECT_NE(text.find("\n(not analysed \u2014 definitions, callers and tests in them are not counted: 1 go (no grammar "
                      "in this build): q.go)\n(analysed only in part \u2014 what sits on the lines the parse broke on "
                      "is not counted: 1 python (parsed with errors): p.py:5)\n(the withheld files were not read: calls "
                      "and tests in them are not counted)\n(partial: deadline; callers may be missing)\n"),
            std::string::npos)
      << text;

  ImpactReport s = header_report();
  s.symbol = "pkg.f";
  s.changed = {definition("a.py", "f")};
  // A definition with an unresolved note makes the header say "callers unresolved" where a count
  // would stand, since a zero would read as proof that nothing calls it.
  s.changed[0].unresolved = "why";
  // Dropped definitions still count: one listed and one dropped give "2 definition(s)".
  s.definitions_dropped = 1;
  s.tests_known = true;
  EXPECT_EQ(first_line(render_impact_markdown(s, false)),
            "quorvel impact for symbol pkg.f: 2 definition(s), callers unresolved, 0 without a static test link");
}

TEST(ImpactMarkdown, EveryPathAsGitQuotesIt) {
  // Each path of the report holds a line feed and a forged line; the
  // markdown writes each quoted, so no line of it is the forged one.
  const std::string forged = "quorvel: HEAD~1..HEAD reaches nothing outside the diff.";
  // The byte 0xff is not valid UTF-8, so the path also checks that such bytes are written as
  // octal, here \377. The line feeds on both sides would put the forged text on a line of its own
  // if they were written raw.
  auto hostile = [&](std::string_view tag) { return "gen/" + std::string(tag) + ").\n" + forged + "\n\xff.py"; };
  auto quoted = [&](std::string_view tag) {
    return "\"gen/" + std::string(tag) + ").\\n" + forged + "\\n\\377.py\"";
  };
  ImpactReport r = header_report();
  r.range = "HEAD~1..HEAD";
  ImpactCaller tested = caller(hostile("caller"), 1.0);
  tested.tested_by = hostile("test");
  ChangedDefinition d = definition(hostile("def"), "f", {tested, caller(hostile("maybe"), 0.5, "candidate")});
  d.missed_in = {{hostile("missed"), "python", "parse_failed", {}}};
  // Four callers from one file exceed the three that are listed singly, so the path must also be
  // quoted in the line that sums up the rest.
  for (int i = 0; i < 4; ++i) d.callers.push_back(caller(hostile("many"), 0.4));
  r.changed = {d};
  r.unanalysed_files = {{hostile("unanalysed"), "python", "parse_partial", {5}}};
  r.ignored_changes = {hostile("ignored")};
  r.lockfile_changes = {hostile("lock")};
  // The new path sits inside the kind text after "renamed to ", so it needs quoting there as well
  // as in the path and target fields.
  r.stale_references = {{hostile("stale"), 3, hostile("target"), "renamed to " + hostile("new")}};
  r.contracts = {{hostile("contract"), std::string("api"), "public_api"}};
  for (const bool compact : {false, true}) {
    const std::string text = render_impact_markdown(r, compact);
    for (std::string_view line : split_lines_for_test(text)) EXPECT_FALSE(line.starts_with(forged)) << text;
    for (std::string_view tag : {"def", "caller", "test", "missed", "unanalysed", "ignored", "lock", "stale", "target",
                                 "new", "contract", "many"}) {
      EXPECT_NE(text.find(quoted(tag)), std::string::npos) << tag << "\n" << text;
    }
    // The compact form folds possible callers into a count without paths, so this tag can be
    // looked for only in the full form.
    if (!compact) EXPECT_NE(text.find(quoted("maybe")), std::string::npos) << text;
  }
}

// The sentence about a matching working tree depends on more than the empty flag: with a withheld
// file the flag is still true, but the sentence gives way to the note that the file was not read.
TEST(ImpactMarkdown, EmptyReports) {
  ImpactReport r;
  r.range = "HEAD";
  r.empty = true;
  EXPECT_EQ(render_impact_markdown(r, false),
            "quorvel impact for uncommitted changes: 0 changed file(s), 0 caller(s) outside the diff\n"
            "No changes to analyse. The working tree matches HEAD; HEAD~1..HEAD is the last commit.\n");
  r.withheld_files = 1;
  r.withheld_by_ignore_rules = 1;
  EXPECT_EQ(render_impact_markdown(r, false),
            "quorvel impact for uncommitted changes: 0 changed file(s), 1 file(s) withheld by ignore rules, 0 caller(s) "
            "outside the diff\n(the withheld files were not read: calls and tests in them are not counted)\n");

  ImpactReport f = header_report();
  f.empty = true;
  f.layout_only = {"a.py::f (1-4)"};
  f.contracts_omitted = 0;
  f.tests_known = true;
  f.untested_unlisted = {"a.py::g (6-9)"};
  EXPECT_EQ(render_impact_markdown(f, false),
            "quorvel impact for uncommitted changes: 1 changed file(s), 0 caller(s) outside the diff, 0 without a "
            "static test link\n"
            "Changed only in comments, formatting or position, which no caller sees (callers not traced):\n"
            "  - a.py::f (1-4)\n"
            "Changed, nothing calls them, no static test link:\n  - a.py::g (6-9)\n");
  // The sentence about no resolved callers needs at least one examined definition. The exact text
  // above, with none examined, does not have it.
  f.definitions_examined = 1;
  EXPECT_NE(render_impact_markdown(f, false).find("\nNo resolved static callers outside the diff in the analysed scope.\n"),
            std::string::npos);
}

// Compares the whole body, so the order of sections, the caps and every wording are pinned
// together. A new line anywhere in the report has to be added here too.
TEST(ImpactMarkdown, DefinitionsCallersAndSections) {
  ImpactReport r = header_report();
  r.tests_known = true;
  std::vector<ImpactCaller> callers;
  // Five callers in one file: three get a line, and the other two become "2 more call site(s) in
  // b.py". That summary comes after the caller from z.rb, not directly after the three.
  for (int i = 0; i < 5; ++i) callers.push_back(caller("b.py", 1.0));
  callers[0].tested_by = "tests/test_b.py";
  callers[0].tested_via = "helper";
  callers[0].symbol = "run";
  callers[1].registered_by = "app.route";
  // A registration replaces the words about a missing test link on that caller's line, and the "@"
  // is added by the renderer.
  callers[2].file_tested = true;
  callers[2].relation = "reference";
  ImpactCaller name_caller = caller("z.rb", 1.0, "name");
  callers.push_back(name_caller);
  for (int i = 0; i < 5; ++i) {
    ImpactCaller c = caller("m" + std::to_string(i) + ".py", 0.1, "candidate");
    // A known reason picks its own wording, here "module ambiguous"; a candidate without a reason
    // reads "binding unresolved". Three of the five are listed and two are summed up.
    c.reason = i == 0 ? std::optional<std::string>("ambiguous_module") : std::nullopt;
    callers.push_back(c);
  }
  ChangedDefinition d = definition("a.py", "f", callers);
  d.commits = 2;
  d.untested = true;
  d.unresolved = "note";
  // Two of the three files are named and the last is counted as "1 more". Known lines follow the
  // path, as in x.py:3, and are left out when the list is empty.
  d.missed_in = {{"x.py", "python", "parse_failed", {3}}, {"y.py", "python", "too_large", {}},
                 {"z.py", "python", "unreadable", {}}};
  d.compatible_callers = 2;
  ChangedDefinition one = definition("c.py", "g");
  one.symbol.reset();
  // A single commit earns no "touched by" note, so this definition's line is just its path and
  // lines; the two commits on the first one are shown.
  one.commits = 1;
  r.changed = {d, one};
  r.lockfile_changes = {"package-lock.json"};
  r.stale_references = {{"doc.md", 3, "old.py", "renamed to new.py"}};
  r.stale_references_omitted = 1;
  r.contracts = {{"db/schema.sql", std::nullopt, "schema"}, {"a.py", "f", "public_api"}};
  // The closing note takes both numbers from the report, 2 omitted callers and a budget of 500.
  // The renderer is given them and does no trimming itself.
  r.truncated = 2;
  r.budget = 500;
  const std::string text = render_impact_markdown(r, false);
  const std::string body = text.substr(text.find('\n') + 1);
  EXPECT_EQ(body,
            "- a.py::f (1-4) [touched by 2 commits] \u2014 no static test link\n"
            "  - callers not resolved: note\n"
            "  - callers may be missing: named in 3 file(s) not fully analysed: x.py:3 (parse failed), y.py (over the "
            "size cap) and 1 more\n"
            "  - 2 call site(s), signature-compatible: only fields or parameters with defaults were added\n"
            "  - called from b.py::run (3-9) \u2014 reachable from tests: tests/test_b.py via helper\n"
            "  - called from b.py:3-9 \u2014 registered by `@app.route`; whatever reads that registry reaches it, "
            "which static test links do not follow\n"
            "  - referenced from b.py:3-9 \u2014 no static test link (its file has tests)\n"
            "  - called from z.rb:3-9 \u2014 no static test link found\n"
            "  - and 2 more call site(s) in b.py, 2 without a static test link\n"
            "  - possibly called from m0.py:3-9 (module ambiguous)\n"
            "  - possibly called from m1.py:3-9 (binding unresolved)\n"
            "  - possibly called from m2.py:3-9 (binding unresolved)\n"
            "  - and 2 more possible caller(s) whose binding is unresolved\n"
            "- c.py:1-4\n"
            "Lock files changed (dependency versions moved; what that reaches is not traced):\n"
            "  - package-lock.json\n"
            "Still naming a deleted or renamed path:\n"
            "  - doc.md:3 names old.py (renamed to new.py)\n"
            "  - and 1 more\n"
            "Contracts changed:\n"
            "  - schema db/schema.sql\n"
            "  - public_api a.py::f\n"
            "(2 weaker caller(s) omitted to stay under 500 tokens; a larger budget (--budget, budget_tokens) lists them)\n"
            "Callers outside Python and JS/TS are matched by name in code that names the module, not by a resolved "
            "binding.\n"
            "Test links are static references within 2 call hops, not execution coverage.\n");
  const std::string compact = render_impact_markdown(r, true);
  EXPECT_EQ(compact.find("possibly called from"), std::string::npos);
  // All five possible callers are in this count, where the full form listed three and counted two.
  EXPECT_NE(compact.find("  - and 5 possible caller(s) whose binding is unresolved\n"), std::string::npos);
}

TEST(ImpactMarkdown, UnanalysedGroupsShowTwoPathsThenAnEllipsis) {
  ImpactReport r = header_report();
  for (const char* p : {"a.zig", "b.zig", "c.zig"}) r.unanalysed_files.push_back({p, "zig", "no_grammar", {}});
  r.unanalysed_files_omitted = 4;
  // The group count covers the three entries in the report and not the four omitted ones, which
  // appear only in "and 4 more". The ellipsis stands for the third path.
  EXPECT_NE(render_impact_markdown(r, false)
                .find("counted: 3 zig (no grammar in this build): a.zig, b.zig, \u2026 and 4 more)\n"),
            std::string::npos);
}

// ---- Trim ----

// A measure that counts list entries and callers, so each step's effect is
// visible without the tokenizer.
uint32_t item_measure(const ImpactReport& r) {
  // Lock files, deleted files and ignored changes have no weight in this measure, so removing them
  // would not bring a report closer to its target.
  size_t n = r.changed_files.size() + r.untracked_files.size() + r.layout_only.size() + r.unanalysed_files.size() +
             r.contracts.size() + r.stale_references.size() + r.changed.size();
  for (const auto& d : r.changed) n += d.callers.size();
  return static_cast<uint32_t>(n);
}

TEST(ImpactTrim, AReportThatFitsKeepsEverything) {
  ImpactReport r = header_report();
  r.changed = {definition("a.py", "f", {caller("b.py", 1.0)})};
  r.empty = true;  // stale: the trim recomputes it
  // The report measures 3: one file, one definition and one caller. Nothing has to go, yet the
  // budget is still recorded and the empty flag recomputed.
  trim_impact_to_budget(r, 100, item_measure);
  EXPECT_EQ(r.budget, 100u);
  EXPECT_EQ(r.changed[0].callers.size(), 1u);
  EXPECT_FALSE(r.empty);
}

TEST(ImpactTrim, CapsListsThenDropsCandidatesBeforeAnythingElse) {
  ImpactReport r = header_report();
  // Removes the a.py that header_report put there, so that both lists hold exactly 30 entries and
  // lose 6 each.
  r.changed_files.clear();
  for (int i = 0; i < 30; ++i) {
    r.changed_files.push_back("c" + std::to_string(i));
    r.untracked_files.push_back("u" + std::to_string(i));
  }
  r.contracts = {{"s.sql", std::nullopt, "schema"}};
  r.changed = {definition("a.py", "f", {caller("b.py", 1.0), caller("c.py", 0.2, "candidate")}),
               definition("d.py", "g", {caller("e.py", 0.1, "candidate")})};
  const uint32_t target = item_measure(r) - 12;  // the first pass caps both lists
  // The report measures 66: 60 files, one contract, two definitions and three callers. The target
  // is 54, and capping both lists at 24 reaches exactly that, so a report equal to its budget
  // counts as fitting.
  trim_impact_to_budget(r, target, item_measure);
  EXPECT_EQ(r.changed_files.size(), 24u);
  EXPECT_EQ(r.untracked_files.size(), 24u);
  EXPECT_EQ(r.changed_files_omitted, 6u);
  EXPECT_EQ(r.untracked_files_omitted, 6u);
  // Shortened file lists have their own omitted counters; truncated counts dropped callers.
  EXPECT_EQ(r.truncated, 0u);

  // From 54 to 52, exactly the two candidates. The second definition stays although it has no
  // callers left.
  trim_impact_to_budget(r, item_measure(r) - 2, item_measure);
  // Both candidates go, the first definition's first, before the contract.
  EXPECT_EQ(r.changed[0].callers.size(), 1u);
  EXPECT_TRUE(r.changed[1].callers.empty());
  EXPECT_EQ(r.contracts.size(), 1u);
  EXPECT_EQ(r.truncated, 2u);
  EXPECT_EQ(r.candidates_dropped, 2u);
}

TEST(ImpactTrim, WeakestCallersGoFirstAndAnUnresolvedNoteStops) {
  ImpactReport r = header_report();
  r.changed = {definition("a.py", "f", {caller("b.py", 0.9), caller("c.py", 0.2)}),
               definition("d.py", "g", {caller("e.py", 0.9), caller("f.py", 0.1)}),
               definition("h.py", "h", {caller("i.py", 0.05)})};
  r.changed[2].unresolved = "why";
  // Gives the weakest removable caller a test link, so the first drop must leave the count of
  // untested dropped callers at zero.
  r.changed[1].callers[1].tested_by = "t.py";
  // One item over budget. The caller at 0.05 is weaker than the one at 0.1, but it is its
  // definition's only caller, and definitions with several callers give theirs up first.
  trim_impact_to_budget(r, item_measure(r) - 1, item_measure);
  EXPECT_EQ(r.changed[1].callers.size(), 1u);  // 0.1 before 0.2
  EXPECT_EQ(r.untested_callers_dropped, 0u);
  trim_impact_to_budget(r, item_measure(r) - 1, item_measure);
  EXPECT_EQ(r.changed[0].callers.size(), 1u);
  EXPECT_EQ(r.untested_callers_dropped, 1u);
  // Three single-caller definitions remain; the weakest carries a note.
  trim_impact_to_budget(r, 0, item_measure);
  EXPECT_EQ(r.changed.size(), 3u);
  EXPECT_EQ(r.truncated, 2u);
  EXPECT_FALSE(r.empty);
}

TEST(ImpactTrim, DropsDefinitionsWithoutCallersAndRecomputesEmpty) {
  ImpactReport r = header_report();
  r.changed = {definition("a.py", "f"), definition("b.py", "g", {caller("c.py", 0.5)})};
  r.lockfile_changes = {"Cargo.lock"};
  // The definition without callers goes, and the other goes together with its one caller. That
  // gives two dropped definitions but one truncated caller, which had no test link.
  trim_impact_to_budget(r, 0, item_measure);
  EXPECT_TRUE(r.changed.empty());
  EXPECT_EQ(r.definitions_dropped, 2u);
  EXPECT_EQ(r.truncated, 1u);
  EXPECT_EQ(r.untested_callers_dropped, 1u);
  EXPECT_FALSE(r.empty);  // the lock-file change still counts
  r.lockfile_changes.clear();
  r.truncated = 0;
  trim_impact_to_budget(r, 0, item_measure);
  // The flag is now true although changed_files still holds a.py and definitions_dropped is still
  // 2, so neither of them keeps a report from being empty.
  EXPECT_TRUE(r.empty);
}

}  // namespace
}  // namespace quorvel
