#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "edges/config_edges/generic.h"
#include "edges/config_edges/generic_internal.h"
#include "edges_test_support.h"
#include "git_test_repo.h"
#include "resource/run_state.h"
#include "util/regex.h"

using namespace quorvel;
using namespace quorvel::edges_test;

namespace {

std::map<std::string, bool> keys_of(std::string_view extension, std::string_view text) {
  const ConfigKeyMap keys = extract_config_keys(extension, text);
  return {keys.begin(), keys.end()};
}

EdgeMap build_config(const std::vector<Fragment>& fragments) { return ConfigToCodeEdgeBuilder().build(fragments, {}); }

// The code fragments linked from the configuration fragment `config`.
std::vector<std::string> linked_from(const EdgeMap& edges, const FragmentId& config) {
  std::vector<std::string> out;
  for (const auto& [pair, w] : edges)
    if (pair.source == config) out.push_back(label(pair.target));
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(ConfigKeys, FilesByExtension) {
  for (const char* p : {"production.env", "app.ENV", "config.YAML", "a/b.json", "x.properties", "s.cfg", "p.xml"})
    EXPECT_TRUE(is_config_file(p)) << p;
  for (const char* p : {".env", "Makefile", "README", "notes.txt", "x.py"}) EXPECT_FALSE(is_config_file(p)) << p;
  EXPECT_TRUE(is_code_file("src/a.py"));
  EXPECT_FALSE(is_code_file("Makefile"));
  EXPECT_EQ(config_key_stop_words().size(), 55u);
  EXPECT_EQ(config_key_file_extensions().size(), 10u);
}

TEST(ConfigKeys, PatternsPerFormatWithVariants) {
  using Keys = std::map<std::string, bool>;
  struct Case {
    const char* extension;
    const char* text;
    Keys keys;
  };
  const Case cases[] = {
      {".yaml", "Database_URL: x\n",
       {{"database_url", true}, {"database", false}, {"url", false}, {"databaseurl", false}}},
      // A part that is a whole key elsewhere in the text ends whole.
      {".yml", "max_db: 1\nmax: 2\n  - item: 3\n", {{"max_db", true}, {"max", true}, {"maxdb", false}}},
      {".yaml", "_private_key: 1\nx: 2\ndb: 3\n",
       {{"_private_key", true}, {"private", false}, {"key", false}, {"privatekey", false}, {"db", true}}},
      {".json", R"({"a-b": 1, "nested": {"Inner_Key": 2}, "list": ["not_a_key"]})",
       {{"a-b", true},
        {"nested", true},
        {"inner_key", true},
        {"inner", false},
        {"key", false},
        {"innerkey", false},
        {"list", true}}},
      {".toml", "[section]\ndotted.key = 1\n  indented_name = 2\n",
       {{"indented_name", true}, {"indented", false}, {"name", false}, {"indentedname", false}}},
      {".env", "export NAME=1\n  X_Y=2\nDB_HOST=x\n", {{"db_host", true}, {"host", false}, {"dbhost", false}}},
      {".xml", "<?xml version=\"1.0\"?><server-config><Port>80</Port><!-- c --></server-config>",
       {{"server-config", true}, {"server", false}, {"config", false}, {"serverconfig", false}, {"port", true}}},
      {".properties", "app.name = demo\nserver/port: 80\n", {{"app.name", true}, {"server/port", true}}},
      {".txt", "a_key: 1\n", {}},
      {".yaml", "", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(keys_of(c.extension, c.text), c.keys) << c.extension << " " << c.text;
}

TEST(ConfigToCodeEdges, LinksKeysToTheCodeThatMentionsThem) {
  const auto config = frag("settings.yaml", 1, 1, "database_url: x\n");
  const auto code = frag("db.py", 1, 1, "url = getenv(DATABASE_URL)\n");
  const auto unrelated = frag("other.py", 1, 1, "print(url)\n");
  const EdgeMap edges = build_config({config, code, unrelated});
  expect_edges(edges,
               {{{"settings.yaml:1-1", "db.py:1-1"}, 0.35}, {{"db.py:1-1", "settings.yaml:1-1"}, 0.35 * 0.5}},
               "example");
  // Without a configuration or a code fragment nothing is built.
  EXPECT_TRUE(build_config({config}).empty());
  EXPECT_TRUE(build_config({code}).empty());
}

TEST(ConfigToCodeEdges, WordBoundariesCaseAndVariants) {
  struct Case {
    const char* key_line;
    const char* code;
    bool linked;
  };
  const Case cases[] = {
      {"max_connections: 5", "MAX_CONNECTIONS = 1", true},
      {"max_connections: 5", "maxconnections()", true},  // separator-free form
      {"max_connections: 5", "self.connections", true},  // part
      {"max_connections: 5", "max = 1", false},          // 3 bytes: never searched
      {"timeout: 5", "request_timeout = 1", false},       // "_" is a word byte
      {"timeout: 5", "request.timeout", true},
      {"timeout: 5", "timeout=5", true},
      {"timeout: 5", "timeout\xC3\xA9 = 1", false},      // non-ASCII neighbour
      {"timeout: 5", "\xE2\x80\x94timeout", false},       // the matcher rejects any non-ASCII neighbour
      {"version: 5", "version = 1", false},               // stop word
      // A key ending in "-" goes through its expression, whose "\b" after the
      // "-" needs a word character to follow.
      {"abc-: 5", "abc-x", true},
      {"abc-: 5", "abc- x", false},
  };
  for (const Case& c : cases) {
    const auto config = frag("app.yaml", 1, 1, std::string(c.key_line) + "\n");
    const auto code = frag("main.py", 3, 4, c.code);
    EXPECT_EQ(build_config({config, code}).contains(config.id, code.id), c.linked) << c.key_line << " / " << c.code;
  }
  // A long dotted key against code made of its repeated prefix: found where
  // it is whole, and the scan stays linear in the text (a walk from every
  // word start along the key would be quadratic here).
  std::string long_key;
  for (int i = 0; i < 3000; ++i) long_key += "a.";
  long_key += "z";
  std::string prefixes;
  for (int i = 0; i < 12000; ++i) prefixes += "a.";
  const auto properties = frag("app.properties", 1, 1, long_key + "=1\n");
  const auto holder = frag("holder.py", 1, 1, prefixes + long_key.substr(2) + ";");
  const auto near_miss = frag("miss.py", 1, 1, prefixes + "b");
  const EdgeMap long_edges = build_config({properties, holder, near_miss});
  EXPECT_TRUE(long_edges.contains(properties.id, holder.id));
  EXPECT_FALSE(long_edges.contains(properties.id, near_miss.id));
  // A non-ASCII key goes through its expression, with Unicode case folding.
  const auto xml = frag("conf.xml", 1, 1, "<na\xC3\xAFve_key>1</na\xC3\xAFve_key>");
  const auto code = frag("x.py", 1, 1, "NA\xC3\x8FVE_KEY = 1");
  EXPECT_TRUE(build_config({xml, code}).contains(xml.id, code.id));
}

TEST(ConfigToCodeEdges, KeysTooCommonInCodeOrConfigLinkNothing) {
  // A key matched in 9 code files links nothing; in 8, every matching fragment.
  for (int files : {8, 9}) {
    std::vector<Fragment> fs{frag("app.yaml", 1, 1, "feature_gate: on\n")};
    for (int i = 0; i < files; ++i) {
      fs.push_back(frag("src/m" + std::to_string(i) + ".py", 1, 2, "FEATURE_GATE\n"));
      fs.push_back(frag("src/m" + std::to_string(i) + ".py", 5, 6, "feature_gate()\n"));
    }
    EXPECT_EQ(linked_from(build_config(fs), fs[0].id).size(), files == 8 ? 16u : 0u) << files << " code files";
  }
  // A whole key in 9 configuration files is never searched; in 8 it is.
  for (int files : {8, 9}) {
    std::vector<Fragment> fs;
    for (int i = 0; i < files; ++i) fs.push_back(frag("c" + std::to_string(i) + ".yaml", 1, 1, "feature_gate: 1\n"));
    fs.push_back(frag("main.py", 1, 1, "feature_gate"));
    EXPECT_EQ(build_config(fs).size(), files == 8 ? 16u : 0u) << files << " configuration files";
  }
  // With 10 configuration files a part-only key stays within a quarter of
  // them (2 files) and is removed above (3 files); a whole key in 3 stays.
  for (int holders : {2, 3}) {
    std::vector<Fragment> fs;
    for (int i = 0; i < 10; ++i) {
      std::string text = i < holders ? "retry_budget: 1\n" : "other_key: 1\n";
      if (i < 3) text += "whole_name: 1\n";
      fs.push_back(frag("c" + std::to_string(i) + ".yaml", 1, 2, text));
    }
    const auto part_user = frag("a.py", 1, 1, "budget");
    const auto whole_user = frag("b.py", 1, 1, "whole_name");
    fs.push_back(part_user);
    fs.push_back(whole_user);
    const EdgeMap edges = build_config(fs);
    EXPECT_EQ(edges.contains(fs[0].id, part_user.id), holders == 2) << holders;
    EXPECT_TRUE(edges.contains(fs[0].id, whole_user.id)) << holders;
  }
  // Two fragments of one configuration file count as one file and are both
  // linked; with 3 configuration files every part-only key stays.
  const auto a = frag("cfg.yaml", 1, 1, "pool_size: 1\n");
  const auto b = frag("cfg.yaml", 3, 3, "pool_size: 2\n");
  const auto other = frag("x.yaml", 1, 1, "ab: 1\n");
  const auto user = frag("pool.py", 1, 1, "size = pool");
  const EdgeMap edges = build_config({a, b, other, user});
  EXPECT_TRUE(edges.contains(a.id, user.id));
  EXPECT_TRUE(edges.contains(b.id, user.id));
}

TEST(ConfigToCodeEdges, StopsWhenTheRunStops) {
  std::vector<Fragment> fs{frag("app.yaml", 1, 1, "feature_gate: on\n")};
  for (int i = 0; i < 200; ++i) fs.push_back(frag("m" + std::to_string(i % 5) + ".py", i + 1, i + 1, "feature_gate"));
  // A cancelled run stops the counting pass: no edges at all.
  auto cancelled = RunState::create(ResourceLimits::unlimited(), RunState::kNoBudget);
  cancelled->cancel_flag()->cancel();
  {
    CurrentRunGuard guard(cancelled);
    EXPECT_TRUE(build_config(fs).empty());
  }
  EXPECT_TRUE(cancelled->has_reason(LimitReason::Cancelled));
  // An edge budget passed during emission: the edges emitted before the poll
  // that saw it, reported on the thread.
  ResourceLimits limits = ResourceLimits::unlimited();
  limits.max_edge_contributions = 10;
  auto budget = RunState::create(limits, RunState::kNoBudget);
  reset_thread_reported_contributions();
  {
    CurrentRunGuard guard(budget);
    const EdgeMap edges = build_config(fs);
    EXPECT_EQ(edges.size(), 128u);  // 64 code fragments, two edges each
    EXPECT_EQ(thread_reported_contributions(), 128u);
  }
  EXPECT_TRUE(budget->has_reason(LimitReason::EdgeContributionLimit));
  reset_thread_reported_contributions();
}

TEST(ConfigToCodeEdges, RelatedFilesFindCodeThatReadsChangedKeys) {
  git_testing::TempDir dir("config-related");
  auto path = [&](const std::string& rel) { return dir.path() + "/" + rel; };
  auto write = [&](const std::string& rel, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path(rel)).parent_path());
    std::ofstream(path(rel)) << text;
  };
  write("config/app.yaml", "feature_flag: true\nid: 1\n");
  write("config/small.yaml", "id: 1\nurl: x\nversion: 2\n");
  write(".env", "FEATURE_FLAG=1\n");
  write("src/flags.py", "if FEATURE_FLAG: pass\n");
  write("src/other.py", "pass\n");
  write("docs/flags.md", "FEATURE_FLAG\n");
  write("src/changed.py", "FEATURE_FLAG\n");
  const std::vector<std::string> candidates = {path("docs/flags.md"), path("src/other.py"), path("src/changed.py"),
                                               path("src/flags.py")};
  const ConfigToCodeEdgeBuilder b;
  EXPECT_EQ(b.related_files({{path("config/app.yaml"), path("src/changed.py")}}, candidates, dir.path(), nullptr),
            std::vector<std::string>{path("src/flags.py")});
  // Only short or stop-word keys; a file named ".env" is no configuration file.
  EXPECT_TRUE(b.related_files({{path("config/small.yaml")}}, candidates, dir.path(), nullptr).empty());
  EXPECT_TRUE(b.related_files({{path(".env")}}, candidates, dir.path(), nullptr).empty());
  // Texts the caller already read take the place of the files.
  FileTextIndex texts;
  texts.insert(path("config/app.yaml"), make_shared_str("other_flag: 1\n"));
  texts.insert(path("src/other.py"), make_shared_str("OTHER_FLAG\n"));
  EXPECT_EQ(b.related_files({{path("config/app.yaml")}}, candidates, dir.path(), &texts),
            std::vector<std::string>{path("src/other.py")});
}

TEST(ConfigToCodeEdges, RelatedFilesAgreeWithOneExpressionPerKey) {
  // Random keys and code texts over a small alphabet with case variants,
  // separators and the characters that case-fold onto ASCII letters (long s,
  // Kelvin sign) or are letters of their own: a candidate is related exactly
  // when some searched key's case-insensitive, word-bounded expression finds
  // it.
  std::mt19937 rng(7);
  const std::vector<std::string> key_alphabet = {"k", "s", "a", "_", "-", "."};
  const std::vector<std::string> text_alphabet = {"k", "K", "s", "S", "a", "A", "_", "-", ".", " ",
                                                  "\xC5\xBF", "\xE2\x84\xAA", "\xC3\xA9"};
  auto pick = [&](const std::vector<std::string>& alphabet, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += alphabet[rng() % alphabet.size()];
    return out;
  };
  for (int round = 0; round < 60; ++round) {
    std::string config;
    for (int k = 0; k < 6; ++k) config += "a" + pick(key_alphabet, 2 + rng() % 5) + (rng() % 2 ? "a" : "") + ": 1\n";
    std::vector<Regex> oracle;
    for (const auto& [key, whole] : extract_config_keys(".properties", config))
      if (key.size() >= 4 && !config_key_stop_words().contains(key))
        oracle.push_back(Regex("(?i)\\b" + regex_escape(key) + "\\b"));
    FileTextIndex texts;
    texts.insert("/r/app.properties", make_shared_str(config));
    std::vector<std::string> candidates, want;
    for (int c = 0; c < 40; ++c) {
      const std::string path = "/r/c" + std::to_string(c) + ".py";
      const std::string text = pick(text_alphabet, 30);
      texts.insert(path, make_shared_str(text));
      candidates.push_back(path);
      if (std::any_of(oracle.begin(), oracle.end(), [&](const Regex& re) { return re.is_match(text); }))
        want.push_back(path);
    }
    EXPECT_EQ(ConfigToCodeEdgeBuilder().related_files({{"/r/app.properties"}}, candidates, "/r", &texts), want)
        << "round " << round << "\n" << config;
  }
}
