// The needs of a change and the textual rules behind them.
#include <algorithm>

#include "rank_test_support.h"
#include "types/identifiers.h"
#include "utility/needs/needs.h"
#include "utility/needs/patterns.h"

namespace quorvel {
namespace {

using namespace rank_test;
using K = FragmentKind;

// "role name weight [path]" per need, sorted.
std::vector<std::string> render(const std::vector<Need>& needs) {
  // The weight text is cut, not rounded: std::to_string gives six decimals, so 0.85 becomes
  // "0.850000" and four characters leave "0.85". This shows two decimals only while weights stay
  // below 10.
  std::vector<std::string> out;
  for (const Need& n : needs) {
    std::string s = n.role + " " + n.name + " " + std::to_string(n.weight).substr(0, 4);
    // The path suffix appears only for a need that has a path, so a test can tell a need tied to
    // one file from one that is not.
    if (n.path) s += " @" + std::string(*n.path);
    out.push_back(s);
  }
  // Sorting hides the order in which needs were derived, which lets two renderings be compared
  // whole with EXPECT_EQ.
  std::sort(out.begin(), out.end());
  return out;
}

bool has(const std::vector<std::string>& rendered, const std::string& prefix) {
  // Matches from position 0 only, so an expectation may stop early: "definition data." covers
  // every definition whose name starts that way, whatever its weight. In a must_not list a short
  // prefix therefore forbids more than one need.
  return std::any_of(rendered.begin(), rendered.end(), [&](const std::string& s) { return s.rfind(prefix, 0) == 0; });
}

// The words found, as strings (an empty set when the reading stopped).
std::unordered_set<std::string> words_of(const std::optional<ArenaTextSet>& words) {
  // Copies the views into owned strings, so the result does not depend on the set's storage. A
  // stopped reading and one that found nothing look the same here; a test that must tell them
  // apart checks has_value() itself.
  std::unordered_set<std::string> out;
  if (words)
    for (std::string_view w : *words) out.emplace(w);
  return out;
}

std::string diff_of(std::initializer_list<const char*> lines) {
  // The hunk header stays "-1 +1" however many lines follow, and each line must bring its own "+"
  // or "-". With an empty list only the headers come back, ready for a test to append to.
  std::string d = "--- a/x.py\n+++ b/x.py\n@@ -1 +1 @@\n";
  for (const char* l : lines) d += std::string(l) + "\n";
  return d;
}

TEST(NeedPatterns, ChangedLinesAndComments) {
  // The markers are stripped and the unchanged " same()" is left out. "---- note" is dropped too,
  // because it starts like a "---" file header. "+\r\n" still counts as a changed, empty line, and
  // the last line needs no newline.
  EXPECT_EQ(changed_diff_lines("--- a/x.py\n+++ b/x.py\n@@ -1 +1 @@\n-old()\n+new()\n same()\n---- note\n+\r\n+last"),
            (std::vector<std::string_view>{"old()", "new()", "", "last"}));
  EXPECT_TRUE(changed_diff_lines("").empty());
  // Told to stop, the reading ends with the lines found so far.
  std::string many;
  for (int i = 0; i < 10000; ++i) many += "+line_" + std::to_string(i) + "\n";
  size_t asked = 0;
  // The stop is answered at the first question, so asked staying at 1 shows that nothing is asked
  // after it. The lines are views into many, which has to outlive them.
  const std::vector<std::string_view> some = changed_diff_lines(many, [&asked] { return ++asked >= 1; });
  EXPECT_EQ(asked, 1u);
  EXPECT_FALSE(some.empty());
  EXPECT_LT(some.size(), 10000u);
  EXPECT_EQ(changed_diff_lines(many, [] { return false; }).size(), 10000u);
  for (const char* c : {"    # call(x)", "// f(x)", " * f(x)", "<!-- f(x) -->", "\"\"\" doc", "-- sql", "/* c */"})
    EXPECT_TRUE(is_comment_line(c)) << c;
  // A marker after code does not make a comment line, and neither does a star directly followed by
  // text, unlike the " * f(x)" accepted above.
  for (const char* c : {"*f(x)", "x = 1 -- note", "", "   "}) EXPECT_FALSE(is_comment_line(c)) << c;
}

TEST(NeedPatterns, ImportListsAndWords) {
  // Names come back in lower case, the part from "as" on is dropped, and the blank piece after the
  // last comma yields nothing.
  EXPECT_EQ(parse_imported_names("Foo, bar as baz ,  "), (std::unordered_set<std::string>{"foo", "bar"}));
  EXPECT_EQ(parse_imported_names("x as y as z"), (std::unordered_set<std::string>{"x"}));
  // Brackets and a trailing comment are not removed here, so a caller that wants bare names has to
  // strip them first.
  EXPECT_EQ(parse_imported_names("(a, b)  # note"), (std::unordered_set<std::string>{"(a", "b)  # note"}));
  // Length alone does not decide which words count: "user" and "print" are left out, while the
  // four-letter "tail" is expected further down.
  EXPECT_EQ(words_of(changed_line_words({"user = load_user(ID)", "print(len(x))"})),
            (std::unordered_set<std::string>{"load_user"}));
  // Lines past one block of reading (a word on either side of each cut),
  // and a reading told to stop before its first block.
  std::vector<std::string> texts;
  std::unordered_set<std::string> want = {"compute"};
  for (int i = 0; i < 60000; ++i) {
    // The zero to four extra spaces vary the line lengths, so cuts between blocks do not keep
    // falling at the same place in a line.
    texts.push_back("Value_" + std::to_string(i) + " = compute(x) + " + std::string(i % 5, ' ') + "tail");
    want.insert("value_" + std::to_string(i));
  }
  want.insert("tail");
  // The views are taken only once texts is complete, since a growing vector would move its strings
  // and leave earlier views dangling.
  const std::vector<std::string_view> lines(texts.begin(), texts.end());
  EXPECT_EQ(words_of(changed_line_words(lines, [] { return false; })), want);
  // A stopped reading gives no value at all, which differs from an empty set of words.
  EXPECT_FALSE(changed_line_words(lines, [] { return true; }).has_value());
  NeedTable t;
  // The second argument lists names to leave out, given in lower case, and the name is lowered
  // before the comparison. With nothing excluded, the same call stores the key "config".
  add_signature_need("Config", {"config"}, t);
  EXPECT_TRUE(t.empty());
  add_signature_need("Config", {}, t);
  EXPECT_TRUE(t.contains("signature", "config"));
}

TEST(Needs, Table) {
  struct Case {
    const char* what;
    std::vector<Fragment> fragments;
    std::vector<std::string> core;  // labels "path:start-end" of core fragments
    std::string diff;
    std::vector<std::string> must;
    std::vector<std::string> must_not;
  };
  // The entries of must and must_not are prefixes of rendered needs. Several cases pair the two to
  // pin which rule won: with the call before the local import, fetch_orders must appear at 1.00
  // and not also at 0.90.
  const std::vector<Case> cases = {
      {"empty input", {}, {}, "", {}, {"definition", "background", "impact"}},
      {"only words: fallback definitions",
       {},
       {},
       diff_of({"+total = compute_total"}),
       {"definition compute_total 0.50", "definition total 0.50"},
       {"background"}},
      {"label of a changed fragment, once",
       {frag("a.py", 1, 5, K::Function, "x", "Parse_Config"), frag("b.py", 1, 5, K::Function, "x", "Parse_Config")},
       {"a.py:1-5", "b.py:1-5"},
       diff_of({"+pass"}),
       {"impact parse_config 0.80 @a.py"},
       {"impact parse_config 0.80 @b.py"}},
      {"label-less Kotlin file yields its stem once; Python yields none",
       {frag("src/UserRepository.kt", 1, 2, K::Chunk), frag("src/UserRepository.kt", 3, 4, K::Chunk),
        frag("x.py", 1, 2, K::Chunk)},
       {"src/UserRepository.kt:1-2", "src/UserRepository.kt:3-4", "x.py:1-2"},
       diff_of({"+pass"}),
       {"impact userrepository 0.80 @src/UserRepository.kt"},
       {"impact x"}},
      {"a call comes before the local import",
       {},
       {},
       diff_of({"+    result = fetch_orders(x)", "+from .api import fetch_orders"}),
       {"definition fetch_orders 1.00"},
       {"definition fetch_orders 0.90"}},
      {"an external import is never a call need",
       {},
       {},
       diff_of({"+    result = fetch_orders(x)", "+from api import fetch_orders"}),
       {},
       {"definition fetch_orders 1.00", "definition fetch_orders 0.90"}},
      {"removed lines count", {}, {}, diff_of({"-    legacy_sync(db)"}), {"definition legacy_sync 1.00"}, {}},
      {"comment lines make no calls but may assert",
       {},
       {},
       diff_of({"+// fetch_orders(x)", "+// assert(ready)"}),
       {"invariant ready 0.85"},
       {"definition fetch_orders"}},
      {"a braced local JS import",
       {},
       {},
       diff_of({"+import { Avatar as A } from \"@/ui\"", "+draw_panel(Avatar(x))"}),
       {"definition avatar 0.90", "definition draw_panel 1.00"},
       {"definition avatar 1.00"}},
      {"type annotations and arguments become signatures",
       {},
       {},
       diff_of({"+def f(x: Widget) -> List[Item]:"}),
       {"signature widget 0.70", "signature list 0.70", "signature item 0.70"},
       {}},
      {"tests of a changed or needed name",
       {frag("src/config.py", 1, 9, K::Function, "x", "parse_config"),
        frag("tests/test_config.py", 1, 3, K::Function, "x", "test_parse_config"),
        frag("lib/checks.py", 1, 3, K::Function, "x", "test_load_all"), frag("lib/other.py", 1, 3, K::Function, "x", "unrelated")},
       {"src/config.py:1-9"},
       diff_of({"+    load_all(x)"}),
       {"test parse_config 0.60", "test load_all 0.60"},
       {"test unrelated"}},
      {"terraform references with a Terraform core fragment",
       {frag("main.tf", 1, 9, K::Chunk)},
       {"main.tf:1-9"},
       diff_of({"+  ami = var.ami_id", "+  subnet_id = aws_subnet.main.id", "+  x = data.aws_ami.ubuntu.id"}),
       {"definition ami_id 1.00", "definition aws_subnet.main 0.90"},
       {"definition data.", "definition aws_ami.ubuntu"}},
      {"no terraform rules without a Terraform core fragment",
       {frag("main.py", 1, 9, K::Chunk)},
       {"main.py:1-9"},
       diff_of({"+  ami = var.ami_id", "+  subnet_id = aws_subnet.main.id"}),
       {},
       {"definition ami_id 1.00", "definition aws_subnet.main"}},
      {"words that already name a need are no background",
       {},
       {},
       diff_of({"+  compute_total(order_items)"}),
       {"definition compute_total 1.00", "background order_items 0.30"},
       {"background compute_total"}},
  };
  for (const Case& c : cases) {
    CoreSet core;
    // Core labels are matched against the case's own fragments. A label that matches none is
    // skipped silently, so a typing mistake would just leave a smaller core.
    for (const Fragment& f : c.fragments)
      if (std::find(c.core.begin(), c.core.end(), label(f.id)) != c.core.end()) core.insert(f.id);
    const auto got = render(compute_needs(c.fragments, core, c.diff));
    for (const std::string& m : c.must) EXPECT_TRUE(has(got, m)) << c.what << ": missing " << m;
    for (const std::string& m : c.must_not) EXPECT_FALSE(has(got, m)) << c.what << ": unexpected " << m;
    // The key leaves out path and weight: one name found in two files, or by two rules, must still
    // give a single need for that role.
    std::set<std::pair<std::string, std::string>> keys;
    for (const Need& n : compute_needs(c.fragments, core, c.diff))
      EXPECT_TRUE(keys.insert({n.role, n.name}).second) << c.what << ": repeated " << n.role << " " << n.name;
  }
}

TEST(Needs, ConfigurationBackgroundOnlyWhenEveryCoreFragmentIsConfiguration) {
  auto with_ids = [](Fragment f, std::initializer_list<const char*> ids) {
    IdentifierSet set;
    for (const char* i : ids) set.insert(i);
    f.identifiers = std::make_shared<const IdentifierList>(set);
    return f;
  };
  const Fragment yaml = with_ids(frag("deploy.yaml", 1, 5, K::Chunk), {"replicas", "port", "image_name"});
  const Fragment json = with_ids(frag("settings.json", 1, 5, K::Chunk), {"timeout_ms"});
  const Fragment py = with_ids(frag("app.py", 1, 5, K::Chunk), {"handler"});
  // Neither image_name nor timeout_ms occurs in this diff, so the needs expected for them can only
  // come from the identifiers of the core fragments.
  const std::string diff = diff_of({"+replicas: 3"});
  const auto got = render(compute_needs(std::vector<Fragment>{yaml, json}, {yaml.id, json.id}, diff));
  EXPECT_TRUE(has(got, "background image_name 0.20"));
  EXPECT_TRUE(has(got, "background timeout_ms 0.20"));
  EXPECT_FALSE(has(got, "background port"));  // shorter than five bytes
  // One Python fragment in the core is enough to turn this off, even for the YAML identifiers that
  // gave needs above.
  const auto mixed = render(compute_needs(std::vector<Fragment>{yaml, json, py}, {yaml.id, json.id, py.id}, diff));
  EXPECT_FALSE(has(mixed, "background image_name"));
}

TEST(Needs, AStoppedDerivationGivesUp) {
  // Many changed lines: the derivation asks every so many of them, and once
  // told to stop it has no needs.
  std::string diff = diff_of({});
  for (int i = 0; i < 20000; ++i) diff += "+  compute_total_" + std::to_string(i) + "(order_items)\n";
  const std::vector<Fragment> none;
  // The control run: the same diff does give needs when nothing stops it, so the empty result
  // below is due to the stop.
  EXPECT_FALSE(compute_needs(none, {}, diff, [] { return false; }).empty());
  size_t asked = 0;
  // The first question is answered with false, so work has already been done when the stop comes,
  // and still no partial list is returned.
  EXPECT_TRUE(compute_needs(none, {}, diff, [&asked] { return ++asked >= 2; }).empty());
  EXPECT_EQ(asked, 2u);
}

TEST(Needs, ATableAsksBeforeEachGrowthAndStopsTakingKeys) {
  // Growing a table of millions of keys is one long step: it asks first.
  size_t asked = 0;
  bool stop = false;
  // The lambda captures by reference, so setting stop later changes the answer that the existing
  // table gets.
  NeedTable t([&] {
    ++asked;
    return stop;
  });
  size_t n = 0;
  for (; n < 1000; ++n) ASSERT_TRUE(t.insert("definition", "name_" + std::to_string(n), nullptr, 1.0));
  EXPECT_GT(asked, 0u);
  EXPECT_LT(asked, 20u);  // once per growth, not per key
  // A repeated key also returns false, so false alone does not mean a stop. The loop below uses
  // new names only, which makes its first false a refusal to grow.
  EXPECT_FALSE(t.insert("definition", "name_0", nullptr, 1.0));  // already there
  // Inserts still succeed while there is room and fail at the next growth. n is not advanced on
  // the failed insert, so the table then holds name_0 to name_(n-1), exactly n keys.
  stop = true;
  while (t.insert("definition", "name_" + std::to_string(n), nullptr, 1.0)) ++n;
  const size_t held = t.size();
  EXPECT_EQ(held, n);
  EXPECT_FALSE(t.insert("definition", "name_" + std::to_string(n + 1), nullptr, 1.0));
  EXPECT_EQ(t.size(), held);
  // The refused key must not be left behind in the table.
  EXPECT_FALSE(t.contains("definition", "name_" + std::to_string(n)));
}

// Derived under the cap it will meet, a change of many plain words makes no
// more word needs than the cap can keep, and the cap then leaves the same
// needs, and says it cut, as after the whole derivation.
TEST(Needs, WordNeedsStopWhereNoCapCouldKeepThem) {
  // Calls with plain words beside them (background needs), and plain words
  // alone (the fallback definitions).
  std::string calls = diff_of({}), words = diff_of({});
  // 7 and 300 share no factor, so i * 7 % 300 gives each number from 0 to 299 once but out of
  // order (i = 43 gives 1). The words thus do not arrive already sorted by name.
  for (int i = 0; i < 300; ++i) {
    calls += "+  compute_total_" + std::to_string(i) + "(order_items) + spare_" + std::to_string(i * 7 % 300) + "\n";
    words += "+  plain word_" + std::to_string(i * 7 % 300) + " rest\n";
  }
  const std::vector<Fragment> none;
  for (const bool fallback : {false, true}) {
    const std::string& diff = fallback ? words : calls;
    const std::vector<Need> whole = compute_needs(none, {}, diff);
    // The needs that are not one per plain word.
    const size_t named = fallback ? 0
                                  : static_cast<size_t>(std::count_if(whole.begin(), whole.end(), [](const Need& n) {
                                      return n.role != "background";
                                    }));
    // The 300 numbered words plus at least one shared by the lines, so the small caps below really
    // do cut.
    ASSERT_GT(whole.size(), named + 300);
    for (const uint64_t cap : {uint64_t{0}, uint64_t{1}, uint64_t{17}, uint64_t{whole.size() - 1},
                               uint64_t{whole.size()}, uint64_t{whole.size() + 5}}) {
      SCOPED_TRACE(std::to_string(fallback) + " " + std::to_string(cap));
      std::vector<Need> want = whole;
      std::vector<Need> got = compute_needs(none, {}, diff, {}, cap);
      // One word need beyond the cap is kept so that cap_needs can still see there was something
      // to cut. In the fallback diff with cap 17, 18 needs arrive, 17 remain and the cut is
      // reported. The size has to be checked before cap_needs shortens got.
      EXPECT_EQ(got.size(), std::min<uint64_t>(whole.size(), named + cap + 1));
      const bool want_cut = cap_needs(want, cap);
      EXPECT_EQ(cap_needs(got, cap), want_cut);
      EXPECT_EQ(render(got), render(want));
    }
  }
}

TEST(Needs, CapKeepsTheHeaviestThenRoleThenName) {
  std::vector<Need> needs = {{"definition", "b", nullptr, 0.5}, {"background", "z", nullptr, 0.3},
                             {"definition", "a", nullptr, 0.5}, {"background", "a", nullptr, 0.5},
                             {"impact", "x", nullptr, 0.8}};
  std::vector<Need> exact = needs;
  EXPECT_FALSE(cap_needs(exact, 5));
  EXPECT_EQ(exact[0].name, "b");  // not sorted at the cap
  // The order is weight downwards, then role, then name: impact x at 0.8, then background a and
  // definition a at 0.5. Definition b ties on weight but loses on name, and background z at 0.3 is
  // the lightest.
  EXPECT_TRUE(cap_needs(needs, 3));
  ASSERT_EQ(needs.size(), 3u);
  EXPECT_EQ(needs[0].role + needs[0].name, "impactx");
  EXPECT_EQ(needs[1].role + needs[1].name, "backgrounda");
  EXPECT_EQ(needs[2].role + needs[2].name, "definitiona");

  // Many needs of few weights, cut at several places: the first ones of a
  // full sort, in its order.
  std::vector<Need> many;
  // 3001 is prime and does not divide 7919, so all 3000 names differ. No two needs then compare
  // equal, and the sorted order is the only right answer.
  for (int i = 0; i < 3000; ++i)
    many.push_back({i % 3 ? "definition" : "background", "n" + std::to_string((i * 7919) % 3001), nullptr,
                    0.1 * (i % 4)});
  std::vector<Need> sorted = many;
  std::sort(sorted.begin(), sorted.end(), [](const Need& a, const Need& b) {
    // The weights are swapped between the two sides to sort them downwards, while role and name
    // sort upwards.
    return std::tie(b.weight, a.role, a.name) < std::tie(a.weight, b.role, b.name);
  });
  // Each cap is below 3000, so a cut must be reported every time; 0 empties the list and 2999
  // drops a single need.
  for (const uint64_t cap : {0u, 1u, 17u, 2999u}) {
    std::vector<Need> cut = many;
    EXPECT_TRUE(cap_needs(cut, cap));
    ASSERT_EQ(cut.size(), cap);
    for (size_t i = 0; i < cap; ++i) EXPECT_EQ(cut[i].role + cut[i].name, sorted[i].role + sorted[i].name) << cap;
  }
}

}  // namespace
}  // namespace quorvel
