// The locate result (candidates, next-up, overflow, items and their reasons,
// coverage and confidence) and the locate document with its budget fitting,
// on hand-made scored states.
#include <gtest/gtest.h>

#include "graph/edge_stage_internal.h"
#include "graph/fragment_graph.h"
#include "locate/locate_document.h"
#include "locate/locate_document_internal.h"
#include "locate/locate_result.h"
#include "parsers/fragment_make.h"
#include "select_test_support.h"

using namespace quorvel;
using quorvel::select_test::make_fragment;

namespace {

Fragment frag(const std::string& rel, uint32_t start, uint32_t end, uint32_t tokens,
              FragmentKind kind = FragmentKind::Function, std::optional<std::string> label = std::nullopt) {
  Fragment f = make_fragment("/r/" + rel, start, end, tokens, kind, std::move(label));
  f.content = make_shared_text("x = 1\n");
  return f;
}

ScoredState state_with(std::vector<Fragment> candidates) {
  ScoredState s;
  s.root = "/r";
  s.run = RunState::create(ResourceLimits::from_env(60), 60);
  s.scored.candidates = candidates;
  s.fragments = std::move(candidates);
  return s;
}

SelectionStageResult selection_of(std::vector<Fragment> selected, uint32_t fragment_budget) {
  SelectionStageResult sel;
  sel.fragments = std::move(selected);
  sel.fragment_budget = fragment_budget;
  sel.budget_tokens = fragment_budget;
  return sel;
}

}  // namespace

TEST(LocateResult, NextUpCountsWhatAQuarterMoreWouldTake) {
  const Fragment used = frag("u.py", 1, 2, 90);
  struct Case {
    std::vector<uint32_t> candidates;
    uint64_t next_up;
  };
  for (const Case& c : std::vector<Case>{{{30, 10, 5}, 0}, {{30, 20}, 1}, {{}, 0}}) {
    std::vector<Fragment> all = {used};
    for (size_t i = 0; i < c.candidates.size(); ++i)
      all.push_back(frag("c" + std::to_string(i) + ".py", 1, 2, c.candidates[i]));
    ScoredState s = state_with(all);
    for (size_t i = 1; i < all.size(); ++i) s.scored.scores[all[i].id] = 1.0 - 0.1 * static_cast<double>(i);
    LocateResult r = build_locate_result(s, selection_of({used}, 100));
    EXPECT_EQ(r.coverage.next_up, c.next_up);
    EXPECT_EQ(r.overflow_count, c.candidates.size());
  }
}

TEST(LocateResult, OverflowIsCappedButCounted) {
  std::vector<Fragment> all;
  for (int i = 0; i < 120; ++i) all.push_back(frag("f" + std::to_string(1000 + i) + ".py", 1, 2, 10));
  ScoredState s = state_with(all);
  s.scored.scores[all[7].id] = 0.3;
  LocateResult r = build_locate_result(s, selection_of({}, 0));
  EXPECT_EQ(r.overflow.size(), 50u);
  EXPECT_EQ(r.overflow_count, 120u);
  EXPECT_EQ(r.overflow[0].path, "f1007.py");  // by score, then path
  EXPECT_EQ(r.overflow[1].path, "f1000.py");
  EXPECT_EQ(r.overflow[0].why, "post-pass candidate");
  EXPECT_EQ(r.overflow[0].score, 0.3);
}

TEST(LocateResult, ItemsRolesGroupsAndReasons) {
  const Fragment core = frag("src/app.py", 1, 9, 10, FragmentKind::Function, "main");
  const Fragment excerpt = frag("src/app.py", 20, 25, 10, FragmentKind::Excerpt);
  const Fragment cls = frag("src/model.py", 1, 9, 10, FragmentKind::Class);
  const Fragment config = frag("config/app.YML", 1, 3, 10, FragmentKind::Chunk);
  const Fragment test_struct = frag("tests/types_test.go", 1, 4, 10, FragmentKind::Struct);
  const Fragment iface = frag("src/api.ts", 1, 4, 10, FragmentKind::InterfaceSignature);
  const Fragment lone = frag("src/lone.py", 1, 4, 10, FragmentKind::Record);
  ScoredState s = state_with({core, excerpt, cls, config, test_struct, iface, lone});
  s.core_set = {core.id};
  s.scored.scores = {{core.id, 1.0}, {cls.id, 0.123456}, {config.id, 0.5}};
  // core -> cls (semantic), cls -> test_struct: masses 1.0 and 0.123456.
  EdgeStageResult stage;
  number_nodes(s.scored.candidates, stage.nodes, stage.node_index);
  auto node = [&](const Fragment& f) { return stage.node_index.at(f.id); };
  stage.edges = {{1.0, node(core), node(cls), EdgeCategory::Semantic, false},
                 {1.0, node(cls), node(test_struct), EdgeCategory::Structural, false}};
  s.scored.graph = build_fragment_graph(std::move(stage));
  s.change_set.changed_files = {"/r/src/app.py", "/r/src/gone.py"};

  LocateResult r = build_locate_result(s, selection_of({core, excerpt, cls, config, test_struct, iface, lone}, 1000));
  ASSERT_EQ(r.items.size(), 7u);
  auto reason_types = [](const LocateItem& it) {
    std::vector<LocateReason::Type> t;
    for (const LocateReason& reason : it.reasons) t.push_back(reason.type);
    return t;
  };
  using T = LocateReason::Type;
  EXPECT_EQ(r.items[0].role, "changed");
  EXPECT_EQ(r.items[0].symbol, "main");
  EXPECT_EQ(reason_types(r.items[0]), std::vector<T>{T::Changed});
  EXPECT_EQ(r.items[1].role, "changed");  // an excerpt outside the core set
  EXPECT_EQ(r.items[1].kind, "excerpt");
  EXPECT_FALSE(r.items[2].group);  // a class is no "type"
  EXPECT_EQ(reason_types(r.items[2]), (std::vector<T>{T::Edge, T::Proximity}));
  EXPECT_EQ(r.items[2].reasons[0].from, "src/app.py");
  EXPECT_EQ(r.items[2].reasons[0].mass, 1.0);
  EXPECT_EQ(r.items[2].score, 0.1235);
  EXPECT_EQ(r.items[3].group, "config");
  EXPECT_EQ(r.items[4].group, "test");
  EXPECT_EQ(r.items[4].reasons[0].mass, 0.123);
  EXPECT_EQ(r.items[4].reasons[1].seed_hops, 2u);
  EXPECT_EQ(r.items[5].kind, "interfacesignature");
  EXPECT_FALSE(r.items[5].group);
  EXPECT_EQ(r.items[6].group, "type");
  EXPECT_EQ(reason_types(r.items[6]), std::vector<T>{T::PostPass});
  EXPECT_EQ(r.summary.files, 6u);
  EXPECT_EQ(r.summary.changed, 2u);
  EXPECT_EQ(r.summary.context, 5u);
  EXPECT_EQ(r.summary.tests, 1u);
  // The changed file has an edge; the other has no fragment at all.
  EXPECT_TRUE(r.coverage.zero_edge_files.empty());
  EXPECT_EQ(r.coverage.no_fragment_changed_files, std::vector<std::string_view>{"src/gone.py"});
  EXPECT_TRUE(r.coverage.unrepresented_changed_files.empty());
  EXPECT_EQ(r.name, "r");
}

TEST(LocateResult, ConfidenceAndRedactions) {
  const Fragment changed = frag("a.py", 1, 5, 10);
  const Fragment other = frag("b.py", 1, 5, 10);
  ScoredState s = state_with({changed, other});
  s.change_set.changed_files = {"/r/a.py"};
  s.scored.ppr_truncated = true;
  s.change_set.commit_message = "key AKIAIOSFODNN7EXAMPLE";
  SelectionStageResult sel = selection_of({}, 8);  // nothing selected; a quarter more takes one
  sel.commit_messages = {"key AKIAIOSFODNN7EXAMPLE"};
  LocateResult r = build_locate_result(s, sel);
  // No graph: the changed file with fragments has no edge; c = 0 and next_up > 0.
  EXPECT_EQ(r.coverage.zero_edge_files, std::vector<std::string_view>{"a.py"});
  EXPECT_EQ(r.coverage.unrepresented_changed_files, std::vector<std::string_view>{"a.py"});
  EXPECT_EQ(r.coverage.next_up, 1u);
  EXPECT_EQ(r.coverage.confidence, 0.0);
  ASSERT_TRUE(r.redactions);
  EXPECT_EQ(r.redactions->count, 2u);
  EXPECT_EQ(r.commit_message->find("AKIA"), std::string::npos);
  EXPECT_EQ(r.coverage.limit_reasons, std::vector<LimitReason>{LimitReason::SanitizationRedaction});

  // Nothing to show at all: confidence 1, no coverage key.
  ScoredState empty = state_with({});
  LocateResult bare = build_locate_result(empty, selection_of({}, 0));
  EXPECT_EQ(bare.coverage.confidence, 1.0);
  EXPECT_TRUE(locate_coverage_is_empty(bare.coverage));
  const std::string doc = write_locate_document(bare);
  EXPECT_EQ(doc.find("\"coverage\""), std::string::npos);
  EXPECT_NE(doc.find(R"("summary":{"files":0,"changed":0,"context":0,"tests":0},"item_count":0,"items":[])"),
            std::string::npos);
}

TEST(LocateDocument, KeysOmissionsAndNumbers) {
  LocateResult r;
  r.name = "repo";
  r.budget_tokens = 10;
  LocateItem item;
  item.path = "a.py";
  item.lines = "12-12";
  item.kind = "function";
  item.score = 1.0;
  item.tokens = 3;
  LocateReason edge = LocateReason::of(LocateReason::Type::Edge);
  edge.category = "semantic";
  edge.from = "b.py";
  edge.mass = 2.0;
  item.reasons = {edge, {LocateReason::Type::Proximity, "", "", 0.0, 1}};
  r.items = {item};
  r.item_count = 1;
  r.coverage.capped = {LimitReason::NeedLimit};  // capped alone gives no coverage key
  r.overflow = {{"c.py", "1-2", "post-pass candidate", 0.0, 4}};
  r.overflow_count = 1;
  EXPECT_EQ(write_locate_document(r),
            R"({"schema":"quorvel.locate.v1","name":"repo","budget_tokens":10,)"
            R"("summary":{"files":0,"changed":0,"context":0,"tests":0},"item_count":1,)"
            R"("items":[{"path":"a.py","lines":"12-12","kind":"function","score":1.0,"tokens":3,)"
            R"("reasons":[{"type":"edge","category":"semantic","from":"b.py","mass":2.0},)"
            R"({"type":"proximity","seed_hops":1}]}],)"
            R"("overflow":[{"path":"c.py","lines":"1-2","score":0.0,"tokens":4,"why":"post-pass candidate"}],)"
            R"("overflow_count":1})");
}

TEST(LocateDocument, FittingDropsTheLeastImportantItems) {
  auto item = [](std::string path, bool changed) {
    LocateItem it;
    it.path = std::move(path);
    it.lines = "1-40";
    it.kind = "function";
    if (changed) it.role = "changed";
    it.reasons = {LocateReason::of(changed ? LocateReason::Type::Changed : LocateReason::Type::PostPass)};
    return it;
  };
  auto base = [&] {
    LocateResult r;
    r.name = "repo";
    r.items = {item("a.py", true), item("b.py", true), item("a.py", true), item("c.py", false), item("d.py", false)};
    r.summary = summarize_locate_items(r.items);
    r.item_count = r.items.size();
    return r;
  };

  LocateResult unlimited = base();
  fit_locate_to_budget(unlimited);  // budget 0: nothing happens
  EXPECT_EQ(unlimited.items.size(), 5u);

  LocateResult roomy = base();
  roomy.budget_tokens = locate_document_tokens(base());
  fit_locate_to_budget(roomy);
  EXPECT_EQ(roomy.items.size(), 5u);
  EXPECT_TRUE(roomy.coverage.limit_reasons.empty());

  LocateResult tight = base();
  tight.budget_tokens = 1;
  fit_locate_to_budget(tight);
  // Role-less items go first, then a changed item that repeats a file; two
  // changed items of different files stay, and the document says it is over.
  std::vector<std::string> kept;
  for (const LocateItem& it : tight.items) kept.push_back(it.path);
  EXPECT_EQ(kept, (std::vector<std::string>{"a.py", "b.py"}));
  EXPECT_EQ(tight.overflow_count, 3u);
  EXPECT_EQ(tight.item_count, 2u);
  EXPECT_EQ(tight.summary.changed, 2u);
  EXPECT_EQ(tight.coverage.limit_reasons, std::vector<LimitReason>{LimitReason::SelectionBudgetExceeded});

  LocateResult stuck = base();
  stuck.items = {item("a.py", true), item("b.py", true)};
  stuck.budget_tokens = 1;
  fit_locate_to_budget(stuck);
  EXPECT_EQ(stuck.items.size(), 2u);
  EXPECT_EQ(stuck.overflow_count, 0u);
  EXPECT_EQ(stuck.coverage.limit_reasons, std::vector<LimitReason>{LimitReason::SelectionBudgetExceeded});
}

TEST(LocateDocument, AStoppedRunsListOfEveryChangedFileLeavesOnlyWhatCannotGo) {
  // A stopped run lists every changed file, placed or not: the document is
  // over any budget by far more than its items weigh, so every item that
  // can go goes, as when the whole document is measured.
  LocateResult r;
  r.name = "repo";
  for (int j = 0; j < 200000; ++j) r.changed_files.push_back("app/p" + std::to_string(j) + "/m.py");
  r.coverage.no_fragment_changed_files.assign(r.changed_files.begin() + 3, r.changed_files.end());
  for (int j = 0; j < 6; ++j) {
    LocateItem it;
    it.path = r.changed_files[static_cast<size_t>(j % 3)];
    it.lines = std::to_string(j) + "-" + std::to_string(j + 9);
    it.kind = "function";
    if (j < 4) it.role = "changed";
    it.reasons = {LocateReason::of(it.role ? LocateReason::Type::Changed : LocateReason::Type::PostPass)};
    r.items.push_back(std::move(it));
  }
  r.item_count = r.items.size();
  r.budget_tokens = 2000;
  fit_locate_to_budget(r);
  std::vector<std::string> kept;
  for (const LocateItem& it : r.items) kept.push_back(it.path + ":" + it.lines);
  EXPECT_EQ(kept, (std::vector<std::string>{"app/p0/m.py:0-9", "app/p1/m.py:1-10", "app/p2/m.py:2-11"}));
  EXPECT_EQ(r.overflow_count, 3u);
  EXPECT_EQ(r.item_count, 3u);
  EXPECT_EQ(r.coverage.limit_reasons, std::vector<LimitReason>{LimitReason::SelectionBudgetExceeded});
  EXPECT_GT(locate_document_tokens(r), 100000u);
}

TEST(LocateDocument, ADocumentJustOverItsBudgetLosesOnlyWhatTheExcessAsks) {
  // Near the budget the measure is exact: one token over drops the last
  // role-less item only.
  LocateResult r;
  r.name = "repo";
  r.changed_files = {"a.py", "b.py"};
  for (const char* path : {"a.py", "b.py", "c.py", "d.py"}) {
    LocateItem it;
    it.path = path;
    it.lines = "1-40";
    it.kind = "function";
    it.reasons = {LocateReason::of(LocateReason::Type::PostPass)};
    r.items.push_back(std::move(it));
  }
  r.item_count = r.items.size();
  r.budget_tokens = locate_document_tokens(r) - 1;
  fit_locate_to_budget(r);
  EXPECT_EQ(r.items.size(), 3u);
  EXPECT_EQ(r.items.back().path, "c.py");
  EXPECT_EQ(r.overflow_count, 1u);
}

// The changed-file checks gather each changed file's fragments wherever they
// lie in the fragment list: a file whose only edge is on a fragment after
// another file's has an edge, a file named twice is checked as one, and the
// fragments of files that did not change count for none.
TEST(LocateResult, ChangedFileChecksGatherFragmentsFromAnywhereInTheList) {
  const Fragment a1 = frag("a.py", 1, 5, 10);
  const Fragment b = frag("b.py", 1, 5, 10);
  const Fragment a2 = frag("a.py", 10, 15, 10);
  const Fragment c = frag("c.py", 1, 5, 10);
  const Fragment d_unchanged = frag("d.py", 1, 5, 10);
  ScoredState s = state_with({a1, b, a2, c, d_unchanged});
  EdgeStageResult stage;
  number_nodes(s.scored.candidates, stage.nodes, stage.node_index);
  stage.edges = {{1.0, stage.node_index.at(a2.id), stage.node_index.at(b.id), EdgeCategory::Semantic, false}};
  s.scored.graph = build_fragment_graph(std::move(stage));
  s.change_set.changed_files = {"/r/a.py", "/r/c.py", "/r/gone.py", "/r/a.py"};
  LocateResult r = build_locate_result(s, selection_of({}, 0));
  EXPECT_EQ(r.coverage.zero_edge_files, std::vector<std::string_view>{"c.py"});
  EXPECT_EQ(r.coverage.no_fragment_changed_files, std::vector<std::string_view>{"gone.py"});
  EXPECT_EQ(r.coverage.unrepresented_changed_files, (std::vector<std::string_view>{"a.py", "c.py", "a.py"}));
  // The changed files in falling order, the unchanged file's first: each is
  // found all the same.
  s.change_set.changed_files = {"/r/gone.py", "/r/c.py", "/r/a.py"};
  r = build_locate_result(s, selection_of({}, 0));
  EXPECT_EQ(r.coverage.zero_edge_files, std::vector<std::string_view>{"c.py"});
  EXPECT_EQ(r.coverage.no_fragment_changed_files, std::vector<std::string_view>{"gone.py"});
  EXPECT_EQ(r.coverage.unrepresented_changed_files, (std::vector<std::string_view>{"c.py", "a.py"}));
  // The fragments in their files' order, each file's together: the same
  // answers.
  ScoredState in_order = state_with({a1, a2, b, c, d_unchanged});
  in_order.scored.graph = std::move(s.scored.graph);
  in_order.change_set.changed_files = {"/r/a.py", "/r/c.py", "/r/gone.py", "/r/a.py"};
  r = build_locate_result(in_order, selection_of({}, 0));
  EXPECT_EQ(r.coverage.zero_edge_files, std::vector<std::string_view>{"c.py"});
  EXPECT_EQ(r.coverage.no_fragment_changed_files, std::vector<std::string_view>{"gone.py"});
  EXPECT_EQ(r.coverage.unrepresented_changed_files, (std::vector<std::string_view>{"a.py", "c.py", "a.py"}));
}

// The changed files as shown are the change classes' paths when the state
// gives them away (the very texts, not copies), and made from the changed
// files otherwise: the same list either way.
TEST(LocateResult, ChangedFilesTakeTheGivenDescriptionsPaths) {
  const std::vector<std::string> files = {"/r/src/a_module_with_a_long_name.py", "/r/src/another_long_module_name.py"};
  ScoredState s = state_with({frag("src/a_module_with_a_long_name.py", 1, 2, 5)});
  s.change_set.changed_files = files;
  const std::vector<std::string> shown = {"src/a_module_with_a_long_name.py", "src/another_long_module_name.py"};
  // Per row: the descriptions given (none, index-aligned, or of another
  // count: not the changed files'), and whether their texts are taken.
  const struct {
    std::optional<size_t> described;
    bool taken;
  } rows[] = {{std::nullopt, false}, {2, true}, {1, false}};
  for (const auto& row : rows) {
    std::vector<ChangeDescription> descriptions;
    for (size_t i = 0; i < row.described.value_or(0); ++i)
      descriptions.push_back({shown[i], ChangeClass::Content, kReasonMultiLineHunks});
    const char* first = descriptions.empty() ? nullptr : descriptions[0].path.data();
    LocateResult r = build_locate_result(s, selection_of({}, 100), row.described ? &descriptions : nullptr);
    EXPECT_EQ(r.changed_files, shown);
    EXPECT_EQ(r.coverage.no_fragment_changed_files, std::vector<std::string_view>{shown[1]});
    EXPECT_EQ(r.changed_files[0].data() == first, row.taken);
    EXPECT_EQ(descriptions.empty(), row.taken || !row.described);
  }
}
