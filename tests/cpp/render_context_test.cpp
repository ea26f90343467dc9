// The context result (merging, order, symbols, sanitizing), its document
// model (key order, omissions, rounding) and the provenance block.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "core_test_env.h"
#include "effective_config/provenance.h"
#include "parsers/fragment_make.h"
#include "parsers/line_list.h"
#include "provenance/provenance_json.h"
#include "resource/cancel.h"
#include "render/context_json.h"
#include "render/context_result.h"
#include "render/context_result_internal.h"
#include "select_test_support.h"
#include "util/json_sink.h"

using namespace quorvel;
using quorvel::select_test::make_fragment;
using quorvel::testing_env::ScopedEnv;

namespace {

const std::string kRoot = "/repo";

Fragment frag(std::string_view rel, uint32_t start, uint32_t end, std::string content,
              FragmentKind kind = FragmentKind::Function, std::optional<std::string> label = std::nullopt) {
  Fragment f = make_fragment(kRoot + "/" + std::string(rel), start, end, 50, kind, std::move(label));
  f.content = make_shared_text(std::move(content));
  return f;
}

ContextResult render(const std::vector<Fragment>& selected, const CoreSet& core = {}, bool no_content = false,
                     const ScoreMap& scores = {}, ContextInventory inventory = {}) {
  return build_context_result(kRoot, selected, no_content, core, {}, scores, std::move(inventory));
}

std::vector<std::string> keys(const Json& o) {
  std::vector<std::string> k;
  for (auto it = o.begin(); it != o.end(); ++it) k.push_back(it.key());
  return k;
}

}  // namespace

TEST(RenderContext, MergesRunsOfAFile) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint32_t, uint32_t>> spans;
    std::vector<FragmentKind> kinds;
    std::vector<std::string> lines;
    std::vector<std::string> item_kinds;
  };
  const FragmentKind fn = FragmentKind::Function, cls = FragmentKind::Class;
  const std::vector<Case> cases = {
      {"adjacent, one kind", {{1, 10}, {11, 20}}, {fn, fn}, {"1-20"}, {"function"}},
      {"adjacent, two kinds", {{1, 10}, {11, 20}}, {fn, cls}, {"1-20"}, {"chunk"}},
      {"gap", {{1, 10}, {12, 20}}, {fn, fn}, {"1-10", "12-20"}, {"function", "function"}},
      {"overlap", {{1, 10}, {5, 20}}, {fn, fn}, {"1-10", "5-20"}, {"function", "function"}},
      {"inside", {{3, 5}, {1, 10}}, {cls, fn}, {"1-10"}, {"function"}},
  };
  for (const Case& c : cases) {
    std::vector<Fragment> sel;
    for (size_t i = 0; i < c.spans.size(); ++i)
      sel.push_back(frag("a.py", c.spans[i].first, c.spans[i].second, "L" + std::to_string(i) + "\n\n", c.kinds[i]));
    ContextResult r = render(sel);
    std::vector<std::string> lines, kinds;
    for (const ContextItem& it : r.fragments) {
      lines.push_back(it.lines);
      kinds.push_back(it.kind);
    }
    EXPECT_EQ(lines, c.lines) << c.name;
    EXPECT_EQ(kinds, c.item_kinds) << c.name;
    EXPECT_EQ(r.fragment_count, r.fragments.size());
  }
  // Merged contents lose the line feeds that end them and join with one; an
  // absorbed fragment adds nothing, a lone one keeps its content as it is.
  ContextResult joined = render({frag("a.py", 1, 2, "a\nb\n\n"), frag("a.py", 3, 3, "c\n")});
  EXPECT_EQ(*joined.fragments[0].content, "a\nb\nc");
  ContextResult absorbed = render({frag("a.py", 1, 3, "big\nsmall\nend\n"), frag("a.py", 2, 2, "small\n")});
  EXPECT_EQ(*absorbed.fragments[0].content, "big\nsmall\nend");
  ContextResult alone = render({frag("a.py", 1, 2, "x\n\n")});
  EXPECT_EQ(*alone.fragments[0].content, "x\n\n");
}

// A merged item shows exactly the lines of its range, also when a piece ends
// in blank lines (a section before the next heading, a generic window): the
// pieces are cut from one file as the parsers cut them.
TEST(RenderContext, MergedContentHoldsEveryLineOfItsRange) {
  const std::string file = "# One\nalpha\n\n# Two\nbeta\n\n\n# Three\ngamma\n\n\nlast\n";
  const LineList lines = line_list(file);
  const std::vector<std::vector<std::pair<uint32_t, uint32_t>>> cases = {
      {{1, 3}, {4, 7}, {8, 13}},  // every piece ends in blank lines, the last in the file's empty line
      {{1, 2}, {3, 5}},           // a piece that starts with a blank line
      {{1, 7}, {8, 12}},          // the last piece ends in blank lines
      {{4, 6}, {7, 9}},           // a piece that is one blank line and a heading
  };
  for (const auto& spans : cases) {
    std::vector<Fragment> sel;
    for (auto [s, e] : spans) {
      std::optional<std::string> text = line_range_text(lines, s, e);
      ASSERT_TRUE(text) << s << "-" << e;
      sel.push_back(frag("doc.md", s, e, *text, FragmentKind::Section));
    }
    ContextResult r = render(sel);
    ASSERT_EQ(r.fragments.size(), 1u);
    const uint32_t start = spans.front().first, end = spans.back().second;
    EXPECT_EQ(r.fragments[0].lines, std::to_string(start) + "-" + std::to_string(end));
    std::string want;
    for (uint32_t i = start; i <= end; ++i) want += (i > start ? "\n" : "") + std::string(lines[i - 1]);
    EXPECT_EQ(*r.fragments[0].content, want) << spans.front().first << "-" << spans.back().second;
  }
}

TEST(RenderContext, ChangedRunsFirstThenByGroupScore) {
  const Fragment changed = frag("z.py", 11, 20, "changed");
  const Fragment neighbour = frag("z.py", 1, 10, "neighbour");
  const Fragment low = frag("a.py", 1, 5, "low");
  const Fragment high = frag("m.py", 1, 5, "high");
  const Fragment b2 = frag("b.py", 30, 40, "b2");
  const Fragment b1 = frag("b.py", 1, 5, "b1");
  ScoreMap scores = {{low.id, 0.1}, {high.id, 0.9}, {neighbour.id, 0.5}, {b1.id, std::nan("")}, {b2.id, 0.2}};
  ContextResult r = render({low, neighbour, changed, high, b2, b1}, {changed.id}, false, scores);
  std::vector<std::string> order;
  for (const ContextItem& it : r.fragments) order.push_back(it.path + ":" + it.lines + (it.role ? "*" : ""));
  EXPECT_EQ(order, (std::vector<std::string>{"z.py:11-20*", "m.py:1-5", "z.py:1-10", "b.py:1-5", "b.py:30-40",
                                             "a.py:1-5"}));
}

TEST(RenderContext, Symbols) {
  using K = FragmentKind;
  const std::string heading60(60, 'h');
  const std::vector<std::tuple<K, std::string, std::optional<std::string>>> cases = {
      {K::Function, "async def handler(request):\n    pass\n", "handler"},
      {K::Function, "export const load = async (event) => {\n}\n", "load"},
      {K::Function, "func (s *Server) Start(ctx context.Context) error {\n}\n", "Start"},
      {K::Section, "## Installing the tool\ntext\n", "Installing the tool"},
      {K::Section, "# " + heading60 + "\n", std::string(50, 'h')},
      {K::Class, "class Color(str, Enum):\n    RED = 1\n", "Color"},
      {K::Enum, "class Color(str, Enum):\n    RED = 1\n", "Color"},
      {K::MethodSignature, "def run(self):\n", std::nullopt},
      {K::Chunk, "def run(self):\n", std::nullopt},
  };
  for (const auto& [kind, content, want] : cases) EXPECT_EQ(symbol_from_content(kind, content), want) << content;
  ContextResult labelled = render({frag("a.py", 1, 2, "def other():\n", FragmentKind::Function, "Label")});
  EXPECT_EQ(labelled.fragments[0].symbol, "Label");
}

TEST(RenderContext, SanitizesWhatItDiscloses) {
  const std::string key = "AKIAIOSFODNN7EXAMPLE";
  ContextInventory inventory;
  inventory.commit_message = "add " + key;
  inventory.commit_messages = {"add " + key, "plain"};
  inventory.commit_count = 30;
  ContextResult r = render({frag("a.py", 1, 2, "k = '" + key + "'\n"), frag("b.py", 1, 1, "x", FragmentKind::Chunk,
                                                                            "token " + key)},
                           {}, false, {}, inventory);
  ASSERT_TRUE(r.redactions);
  EXPECT_EQ(r.redactions->count, 4u);
  EXPECT_EQ(r.redactions->categories, std::vector<std::string>{"aws_access_key"});
  for (const ContextItem& it : r.fragments) {
    EXPECT_EQ(it.content->view().find(key), std::string::npos);
    if (it.symbol) { EXPECT_EQ(it.symbol->find(key), std::string::npos); }
  }
  EXPECT_EQ(r.commit_message->find(key), std::string::npos);
  EXPECT_EQ(r.commit_count, 30u);

  // Without content nothing of the code is disclosed but the symbol.
  ContextResult bare = render({frag("a.py", 1, 2, "k = '" + key + "'\n")}, {}, true);
  EXPECT_FALSE(bare.fragments[0].content);
  EXPECT_FALSE(bare.redactions);

  inventory.commit_count = 2;
  EXPECT_EQ(render({}, {}, false, {}, inventory).commit_count, 0u);
}

// A section's name is shown cut to 50 characters: the sanitizer sees it whole
// first, so a token that the cut would leave short of its length is replaced
// all the same, and no part of it is shown.
TEST(RenderContext, ASectionNameIsSanitizedBeforeItIsCut) {
  const std::string token = "ghp_a1B2c3D4e5F6g7H8i9J0k1L2m3N4o5P6q7R8";
  for (const std::string& prefix : {std::string("Deploy with token "), std::string(40, 'x') + " "}) {
    ContextResult r = render({frag("README.md", 1, 2, "## " + prefix + token + "\ntext\n", FragmentKind::Section)},
                             {}, true);
    ASSERT_TRUE(r.fragments[0].symbol);
    const std::string& symbol = *r.fragments[0].symbol;
    EXPECT_LE(symbol.size(), 50u) << symbol;
    EXPECT_EQ(symbol.find("ghp_"), std::string::npos) << symbol;
    EXPECT_EQ(symbol.find("a1B2"), std::string::npos) << symbol;
    ASSERT_TRUE(r.redactions) << symbol;
    EXPECT_EQ(r.redactions->count, 1u);
  }
}

TEST(RenderContext, MasksConfigurationValuesByTheirFilesLines) {
  // A Secret cut into per-key fragments: only the whole file says which lines
  // are secret, so each fragment is masked by its own lines before the run is
  // joined (with the first fragment's trailing blank line kept).
  const std::string secret =
      "kind: Secret\n"
      "data:\n"
      "  password: aHVudGVy\n"
      "\n"
      "stringData:\n"
      "  token: plain-token\n";
  const std::string env = "A=1\nexport TOKEN='open\nstill-secret'\n";
  std::vector<std::string> asked;
  FileTextReader files = [&](std::string_view path) -> std::optional<std::string> {
    asked.emplace_back(path);
    if (path == kRoot + "/k8s/secret.yaml") return secret;
    if (path == kRoot + "/.env") return env;
    return std::nullopt;
  };
  const std::vector<Fragment> selected = {
      frag("k8s/secret.yaml", 2, 4, "data:\n  password: aHVudGVy\n\n", FragmentKind::Definition),
      frag("k8s/secret.yaml", 5, 6, "stringData:\n  token: plain-token\n", FragmentKind::Definition),
      frag(".env", 2, 3, "export TOKEN='open\nstill-secret'\n", FragmentKind::Chunk),
      frag("app.py", 1, 1, "password = 'kept'\n"),
  };
  ContextResult r =
      build_context_result(kRoot, selected, false, {}, {}, {}, ContextInventory{}, files);
  ASSERT_EQ(r.fragments.size(), 3u);
  std::map<std::string, std::string> shown;
  for (const ContextItem& it : r.fragments) shown[it.path] = *it.content;
  EXPECT_EQ(shown["k8s/secret.yaml"],
            "data:\n  password: [REDACTED:secret_data]\n\nstringData:\n  token: [REDACTED:secret_data]");
  EXPECT_EQ(shown[".env"], "export TOKEN=[REDACTED:env_value]\n\n");
  EXPECT_EQ(shown["app.py"], "password = 'kept'\n");
  ASSERT_TRUE(r.redactions);
  EXPECT_EQ(r.redactions->count, 3u);
  EXPECT_EQ(r.redactions->categories, (std::vector<std::string>{"secret_data", "env_value"}));
  // Each file is read once, and only files that can hold such values.
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::string>{kRoot + "/.env", kRoot + "/k8s/secret.yaml"}));

  // Without its file a per-key fragment cannot be told from a ConfigMap's,
  // but a data block fails closed; nothing is masked when no content is shown.
  ContextResult alone = render({selected[0]});
  EXPECT_EQ(*alone.fragments[0].content, "data:\n  password: [REDACTED:secret_data]\n\n");
  EXPECT_FALSE(build_context_result(kRoot, selected, true, {}, {}, {}, ContextInventory{}, files).redactions);
}

TEST(RenderContext, MasksKeyLinesOfFragmentsThatCutABlockOfTheirFile) {
  const std::vector<std::string> lines = {
      "import os",
      "K = \"\"\"-----BEGIN RSA PRIVATE KEY-----",
      "MIIEowIBAAKCAQEAu1SU1LfVLPHCozMxH2Mo4lgOEePzNm0tRgeLezV6ffAt0gun",
      "VTLw7onLRnrq0/IzW7yWR7QkrmBL7jTKEn5u+qKhbwKfBstIs+bMY2Zkp18gnTxK",
      "LxoS2tFczGkPLPgizskuemMghRniWaoLcyehkd3qqGElvW/VDL5AaWTg0nLVkjRo",
      "9z+40RQzuVaE8AkAFmxZzow3x+VJYKdjykkJ0iT9wCS0DRTXu269V264Vf/3jvre",
      "-----END RSA PRIVATE KEY-----\"\"\"",
      "",
      "def load():",
      "    return K",
  };
  const auto text_of = [&](size_t first, size_t last) {
    std::string out;
    for (size_t i = first; i <= last; ++i) out += lines[i - 1] + "\n";
    return out;
  };
  std::vector<std::string> asked;
  FileTextReader files = [&](std::string_view path) -> std::optional<std::string> {
    asked.emplace_back(path);
    return path == kRoot + "/src/fixture_key.py" ? std::optional<std::string>(text_of(1, lines.size())) : std::nullopt;
  };
  // Two fragments of the body, the second running on past the END line,
  // joined into one item; code that shows no key line.
  const std::vector<Fragment> selected = {frag("src/fixture_key.py", 4, 5, text_of(4, 5), FragmentKind::Chunk),
                                          frag("src/fixture_key.py", 6, 10, text_of(6, 10), FragmentKind::Chunk),
                                          frag("app.py", 1, 1, "password = 'kept'\n")};
  const std::string key = "[REDACTED:private_key]";
  ContextResult r = build_context_result(kRoot, selected, false, {}, {}, {}, ContextInventory{}, files);
  std::map<std::string, std::string> shown;
  for (const ContextItem& it : r.fragments) shown[it.path] = *it.content;
  EXPECT_EQ(shown["src/fixture_key.py"], key + "\n" + key + "\n" + key + "\n" + key + "\n\ndef load():\n    return K");
  EXPECT_EQ(shown["app.py"], "password = 'kept'\n");
  ASSERT_TRUE(r.redactions);
  EXPECT_EQ(r.redactions->count, 4u);
  EXPECT_EQ(r.redactions->categories, std::vector<std::string>{"private_key"});
  // Only a file whose fragment may show key lines is read, once.
  EXPECT_EQ(asked, std::vector<std::string>{kRoot + "/src/fixture_key.py"});

  // A fragment that holds the whole block is left to the sanitizer: one
  // marker for the block.
  ContextResult whole = build_context_result(kRoot, {frag("src/fixture_key.py", 1, 10, text_of(1, 10))}, false, {},
                                             {}, {}, ContextInventory{}, files);
  EXPECT_EQ(*whole.fragments[0].content, "import os\nK = \"\"\"" + key + "\"\"\"\n\ndef load():\n    return K\n");
  EXPECT_EQ(whole.redactions->count, 1u);

  // Without its file, a fragment whose END line comes first hides the lines
  // up to it.
  ContextResult alone = render({selected[1]});
  EXPECT_EQ(*alone.fragments[0].content, key + "\n" + key + "\n\ndef load():\n    return K\n");
}

TEST(RenderContext, AStoppedScanShowsTheKeysOfItsFilesFragmentsOnly) {
  // A Secret long enough for its scan to look at the run: under a cancelled
  // run the scan stops, and a fragment of its data block (no kind or data
  // line of its own) shows its keys only; the run records why.
  ScopedEnv env("QUORVEL_TEST_DEADLINE_AFTER_POLLS", std::nullopt);
  std::string secret = "kind: Secret\ndata:\n";
  for (int i = 0; i < 3000; ++i) secret += "  key" + std::to_string(i) + ": c2VjcmV0LXZhbHVl\n";
  FileTextReader files = [&](std::string_view) -> std::optional<std::string> { return secret; };
  const std::vector<Fragment> selected = {
      frag("k8s/secret.yaml", 1001, 1002, "  key998: c2VjcmV0LXZhbHVl\n  key999: c2VjcmV0LXZhbHVl\n",
           FragmentKind::Chunk)};
  auto token = std::make_shared<CancelFlag>();
  RunPtr run;
  {
    CancelTokenScope scope(token);
    run = RunState::create(ResourceLimits::from_env(30), 30);
  }
  const std::string masked = "  key998: [REDACTED:secret_data]\n  key999: [REDACTED:secret_data]\n";
  EXPECT_EQ(*build_context_result(kRoot, selected, false, {}, {}, {}, ContextInventory{}, files, run)
                 .fragments[0]
                 .content,
            masked);
  EXPECT_FALSE(run->has_reason(LimitReason::Cancelled));
  token->cancel();
  EXPECT_EQ(*build_context_result(kRoot, selected, false, {}, {}, {}, ContextInventory{}, files, run)
                 .fragments[0]
                 .content,
            masked);
  EXPECT_TRUE(run->has_reason(LimitReason::Cancelled));
}

TEST(RenderContext, ChangeEntriesAndName) {
  ContextInventory inventory;
  inventory.changes = {{"a.py", ChangeClass::Content, kReasonMultiLineHunks},
                       {"lib/a.py", ChangeClass::Unknown, kReasonNoHunks}};
  inventory.no_fragment_files = {"lib/a.py"};
  ContextResult r = render({frag("a.py", 1, 1, "x")}, {}, false, {}, inventory);
  ASSERT_EQ(r.changes.size(), 2u);
  EXPECT_TRUE(r.changes[0].represented);
  EXPECT_FALSE(r.changes[0].no_fragments);
  EXPECT_FALSE(r.changes[1].represented);
  EXPECT_TRUE(r.changes[1].no_fragments);
  EXPECT_EQ(repository_name("/"), "/");
  EXPECT_EQ(repository_name("/no/such/dir/repo/"), "repo");
}

TEST(RenderContextJson, DocumentShape) {
  ContextResult r = ContextResult::for_root("/x/repo");
  auto bare = context_result_json(r, true, 12.345);
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(keys(*bare), (std::vector<std::string>{"schema", "name", "type", "fragment_count", "fragments", "latency"}));
  EXPECT_EQ(dump_json((*bare)["latency"]), R"({"total_ms":12.3})");
  EXPECT_EQ(dump_json((*context_result_json(r, false, 1.0))["latency"]), "{}");

  r.commit_message = "m";
  r.commit_messages = {"m"};
  r.commit_count = 3;
  r.changed_files = {"a.py"};
  r.changes = {{"a.py", true, false, ChangeClass::Layout}, {"b.py", false, true, ChangeClass::Unknown}};
  r.deleted_files = {"d.py"};
  r.renamed_files = {{"o.py", "n.py"}, {"lib/old.py", "src/new.py"}};
  r.lockfile_changes = {"yarn.lock"};
  r.ignored_changes = {"out.gen"};
  r.policy_excluded_count = 2;
  r.fragments = {{"a.py", "1-2", "function", std::nullopt, std::nullopt, nullptr},
                 {"a.py", "3-4", "class", "changed", "C", make_shared_text("body")}};
  r.fragment_count = 2;
  Coverage coverage;
  coverage.status = "complete";
  r.coverage = coverage;
  r.redactions = RedactionReport{{"jwt"}, 3};
  ContextTimings t;
  t.tokenization_ms = 2.25;
  t.graph_build_ms = -0.04;
  t.scoring_ms = std::numeric_limits<double>::infinity();
  t.selection_ms = 0.05;
  t.stopping_certificate = std::nan("");
  t.edge_emissions_by_category = {{"semantic", 10, 7}};
  r.timings = t;
  auto full = context_result_json(r, true, 99.0);
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(keys(*full),
            (std::vector<std::string>{"schema", "name", "type", "commit_message", "commit_messages", "commit_count",
                                      "changed_files", "changes", "deleted_files", "renamed_files", "lockfile_changes",
                                      "ignored_changes", "policy_excluded_count", "fragment_count", "fragments",
                                      "coverage", "redactions", "latency"}));
  EXPECT_EQ(dump_json((*full)["changes"]),
            R"([{"path":"a.py","class":"layout","represented":true},)"
            R"({"path":"b.py","class":"unknown","represented":false,"no_fragments":true}])");
  EXPECT_EQ(dump_json((*full)["renamed_files"]),
            R"([{"from":"o.py","to":"n.py"},{"from":"lib/old.py","to":"src/new.py"}])");
  EXPECT_EQ(dump_json((*full)["fragments"]),
            R"([{"path":"a.py","lines":"1-2","kind":"function"},)"
            R"({"path":"a.py","lines":"3-4","role":"changed","kind":"class","symbol":"C","content":"body"}])");
  EXPECT_EQ(dump_json((*full)["coverage"]),
            R"({"status":"complete","resources":{"source_bytes":0,"parsed_files":0,"candidate_files":0,)"
            R"("edge_contributions":0,"final_edges":0}})");
  EXPECT_EQ(dump_json((*full)["redactions"]), R"({"count":3,"categories":["jwt"]})");
  const Json& latency = (*full)["latency"];
  EXPECT_EQ(keys(latency).size(), 24u);
  EXPECT_EQ(dump_json(latency["tokenization_ms"]), "2.3");
  EXPECT_EQ(dump_json(latency["graph_build_ms"]), "-0.0");
  EXPECT_EQ(dump_json(latency["scoring_ms"]), "null");
  EXPECT_EQ(dump_json(latency["selection_ms"]), "0.1");
  EXPECT_EQ(dump_json(latency["stopping_certificate"]), "null");
  EXPECT_EQ(dump_json(latency["total_ms"]), "0.0");  // from the timings, not the caller
  EXPECT_EQ(dump_json(latency["edge_emissions_by_category"]), R"({"semantic":{"deduped":7,"raw":10}})");
  // Written from a result not read again: the same document, and the changed
  // files' texts are gone from the result.
  JsonModelSink releasing;
  ASSERT_TRUE(write_context_document_releasing(releasing, r, true, 99.0).ok());
  EXPECT_EQ(dump_json(releasing.result()), dump_json(*full));
  EXPECT_EQ(r.changed_files, std::vector<std::string>{""});
  for (const ChangeEntry& c : r.changes) EXPECT_TRUE(c.path.empty());
  Json absent = Json::object();
  redactions_json(absent, std::nullopt);
  EXPECT_EQ(dump_json(absent), R"({"redactions":null})");
}

TEST(RenderProvenance, ShortAndFullForms) {
  RangeCommits run;
  run.diff_range = "A..B";
  run.base = "aaa";
  run.head = "bbb";
  run.config.overrides = {{"QUORVEL_MAX_NEEDS", "9"}};
  ProvenanceSelection sel;
  sel.budget_tokens = 800;
  sel.tau = std::nan("");
  {
    ScopedEnv env("QUORVEL_PROVENANCE", "Full");
    Json block = provenance_value(engine_provenance(run, sel));
    EXPECT_EQ(keys(block),
              (std::vector<std::string>{"schema", "engine", "input", "effective_config_hash", "selection"}));
    EXPECT_EQ(dump_json(block["input"]), R"({"diff_range":"A..B","base":"aaa","head":"bbb","working_tree":false})");
    EXPECT_EQ(dump_json(block["selection"]), R"({"budget_tokens":800,"tau":null,"gate":"none"})");
    EXPECT_EQ(block["effective_config_hash"].get<std::string>().size(), 16u);
  }
  ScopedEnv env("QUORVEL_PROVENANCE", "full");
  sel.budget_requested = 800;
  Json block = provenance_value(engine_provenance(run, sel));
  EXPECT_EQ(keys(block), (std::vector<std::string>{"schema", "engine", "input", "effective_config_hash",
                                                   "effective_config", "selection", "resource_limits"}));
  EXPECT_EQ(keys(block["selection"]), (std::vector<std::string>{"budget_tokens", "budget_requested", "tau", "gate"}));
  std::string config_text;
  engine_provenance(run, sel).effective_config->write_json(config_text);
  EXPECT_EQ(dump_json(block["effective_config"]), config_text);
  EXPECT_EQ(keys(block["resource_limits"]).front(), "max_wall_secs");
  Json doc = Json::object();
  ASSERT_TRUE(provenance_json(doc, engine_provenance(run, std::nullopt)).ok());
  EXPECT_FALSE(doc["provenance"].contains("selection"));
}
