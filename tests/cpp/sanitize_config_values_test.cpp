/*
 * Checks that secret values in dotenv files, shell scripts, Kubernetes manifests (YAML and JSON)
 * and kustomizations are replaced by a marker while keys, comments and newline counts stay. Most
 * tests pass mask_config_values a path, a text, the one-based number of the text's first line and,
 * optionally, the whole file it was cut from, then compare the returned text and the report's
 * count and categories. The path selects the rules, and the file supplies context that a fragment
 * lacks, such as a kind further up. One test scans a file once through ConfigValueMasks and
 * applies the result to many fragments. The fixtures and the list of secret strings are shared, so
 * changing one affects several tests.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sanitize/config_values.h"
#include "sanitize/config_values_internal.h"
#include "util/json.h"

using namespace quorvel;

namespace {

// Counts newline characters, so an unterminated last line is not counted. The tests compare this
// number before and after masking: a value that spans lines must leave its newlines behind, or the
// lines after it would no longer match their numbers in the file.
size_t line_count(const std::string& s) { return static_cast<size_t>(std::count(s.begin(), s.end(), '\n')); }

// Looks for each value as a plain substring anywhere in the text, so a secret that survives in a
// comment or under another key fails too. EXPECT rather than ASSERT lets one run report every
// leaked value.
void expect_absent(const std::string& text, const std::vector<std::string>& values) {
  for (const std::string& v : values) EXPECT_EQ(text.find(v), std::string::npos) << v << " in\n" << text;
}

const std::string kEnv =
    "# database\n"
    "DB_PASSWORD=hunter2\n"
    "export API_KEY='abc-123'\n"
    "EMPTY=\n"
    "MULTI=\"first line\n"
    "second line\"\n"
    "  SPACED = value with spaces # note\n"
    "URL: http://user:pw@host\n"
    "not an assignment\n";

// Three documents in one stream: a ConfigMap whose data must survive, a Secret in block style and
// a Secret in flow style. The trailing numbers are the one-based lines that the fragment checks
// pass in (5, 14 and 17), so an inserted line shifts them.
const std::string kManifests =
    "apiVersion: v1\n"                        // 1
    "kind: ConfigMap\n"                       // 2
    "metadata:\n"                             // 3
    "  name: settings\n"                      // 4
    "data:\n"                                 // 5
    "  LEVEL: info\n"                         // 6
    "---\n"                                   // 7
    "apiVersion: v1\n"                        // 8
    "kind: \"Secret\"\n"                      // 9
    "metadata:\n"                             // 10
    "  name: db\n"                            // 11
    "type: Opaque\n"                          // 12
    "data:\n"                                 // 13
    "  password: aHVudGVyMg==\n"              // 14
    "  # rotated monthly\n"                   // 15
    "  tls.crt: |\n"                          // 16
    "    LS0lJX5IWAmPJi7pNH1j\n"              // 17
    "\n"                                      // 18
    "    TUnYY6njEQ2DM7vrgWksZwi4\n"          // 19
    "  \"quoted.key\": c2VjcmV0\n"            // 20
    "  nested:\n"                             // 21
    "    deeper: dmFsdWU=\n"                  // 22
    "stringData:\n"                           // 23
    "  token: plain-token-42\n"               // 24
    "immutable: true\n"                       // 25
    "---\n"                                   // 26
    "apiVersion: v1\n"                        // 27
    "kind: Secret\n"                          // 28
    "metadata: {name: flow}\n"                // 29
    "data: {user: YWRtaW4=,\n"                // 30
    "  pass: cGFzcw==}\n"                     // 31
    "stringData: inline-secret\n";            // 32

// The secret strings planted in the manifest, JSON, kustomization and shell inputs. A new case
// should reuse one of these, because expect_absent can only notice values that are listed here; a
// secret spelled differently would pass that check even if it leaked.
const std::vector<std::string> kSecretValues = {"aHVudGVyMg==", "LS0lJX5IWAmPJi7pNH1j", "TUnYY6njEQ2DM7vrgWksZwi4",
                                                "c2VjcmV0",     "dmFsdWU=",             "plain-token-42",
                                                "YWRtaW4=",     "cGFzcw==",             "inline-secret"};

}  // namespace

TEST(ConfigValueMask, EnvironmentFilePaths) {
  // The name may start with .env or end in .env, in either letter case, and leading directories do
  // not matter.
  for (const char* p : {".env", ".env.production", ".envrc", "deploy/prod.env", "X.ENV", "a/.env.local"})
    EXPECT_TRUE(is_environment_file_path(p)) << p;
  // Here the expected result depends on the entry: .envelope is the one name that must match,
  // because whatever begins with .env counts, while the others must not. A bare env has no dot,
  // .en is too short, and the last component of a/.. is just two dots.
  for (const char* p : {"env", ".en", "environment.yaml", "a/..", "config.yaml", ".envelope"})
    EXPECT_EQ(is_environment_file_path(p), std::string(p) == ".envelope") << p;
}

TEST(ConfigValueMask, EnvironmentFilesKeepKeysAndLines) {
  // The text and the file are the same string and the first line is 1, which is how a whole file
  // is masked.
  const auto [masked, report] = mask_config_values("app/.env", kEnv, 1, kEnv);
  // The marker takes the place of the quotes as well as of the value, and on the SPACED line it
  // also takes the trailing note. MULTI puts its marker on the line where the value starts, and
  // the line that held the rest becomes empty instead of disappearing.
  EXPECT_EQ(masked,
            "# database\n"
            "DB_PASSWORD=[REDACTED:env_value]\n"
            "export API_KEY=[REDACTED:env_value]\n"
            "EMPTY=\n"
            "MULTI=[REDACTED:env_value]\n"
            "\n"
            "  SPACED = [REDACTED:env_value]\n"
            "URL: [REDACTED:env_value]\n"
            "not an assignment\n");
  // DB_PASSWORD, API_KEY, MULTI, SPACED and URL make five. MULTI counts once despite its two
  // lines, and EMPTY adds nothing.
  EXPECT_EQ(report.count, 5u);
  // Five masked values still give a single entry, since a category is listed once however often it
  // occurs.
  EXPECT_EQ(report.categories, std::vector<std::string>{"env_value"});
  EXPECT_EQ(line_count(masked), line_count(kEnv));

  // A fragment of the file: only its own lines, a value's continuation
  // counted with it; CRLF line ends survive.
  const auto [part, part_report] = mask_config_values("prod.env", "second line\"\r\n  SPACED = x\r\n", 6, kEnv);
  EXPECT_EQ(part, "\r\n  SPACED = [REDACTED:env_value]\r\n");
  EXPECT_EQ(part_report.count, 2u);
  // A byte order mark before the first assignment stays; the value goes.
  EXPECT_EQ(mask_config_values(".env", "\xEF\xBB\xBF" "DB_PASSWORD=hunter2\n", 1, std::nullopt).first,
            "\xEF\xBB\xBF" "DB_PASSWORD=[REDACTED:env_value]\n");
  // Dotenv lines need no file context.
  EXPECT_EQ(mask_config_values(".envrc", "export TOKEN=abc\nPATH_add bin\n", 4, std::nullopt).first,
            "export TOKEN=[REDACTED:env_value]\nPATH_add bin\n");
}

TEST(ConfigValueMask, SecretDataInManifests) {
  const auto [masked, report] = mask_config_values("k8s/all.yaml", kManifests, 1, kManifests);
  expect_absent(masked, kSecretValues);
  // The seven are password, tls.crt, quoted.key, the value under nested, token, the flow mapping
  // after data and the inline stringData. The block scalar under tls.crt spans several lines but
  // is one value.
  EXPECT_EQ(report.count, 7u);  // the flow mapping is one value
  EXPECT_EQ(report.categories, std::vector<std::string>{"secret_data"});
  EXPECT_EQ(line_count(masked), line_count(kManifests));
  // Keys, comments and the ConfigMap's data stay.
  for (const char* kept : {"  password: [REDACTED:secret_data]", "  tls.crt: [REDACTED:secret_data]",
                           "  \"quoted.key\": [REDACTED:secret_data]", "  nested:\n", "  # rotated monthly",
                           "  token: [REDACTED:secret_data]", "  LEVEL: info", "immutable: true",
                           "data: [REDACTED:secret_data]\n\n", "stringData: [REDACTED:secret_data]"})
    EXPECT_NE(masked.find(kept), std::string::npos) << kept << " in\n" << masked;

  // A one-line fragment of the data block, masked from the file's context.
  const auto [line, line_report] = mask_config_values("k8s/all.yaml", "  password: aHVudGVyMg==", 14, kManifests);
  EXPECT_EQ(line, "  password: [REDACTED:secret_data]");
  EXPECT_EQ(line_report.count, 1u);
  // The block scalar's lines are emptied, counted once with their key.
  const auto [block, block_report] =
      mask_config_values("k8s/all.yaml", "    LS0lJX5IWAmPJi7pNH1j\n\n    TUnYY6njEQ2DM7vrgWksZwi4\n", 17, kManifests);
  EXPECT_EQ(block, "\n\n\n");
  EXPECT_EQ(block_report.count, 1u);
  // The ConfigMap's lines are not touched.
  const auto [config_map, none] = mask_config_values("k8s/all.yaml", "data:\n  LEVEL: info", 5, kManifests);
  EXPECT_EQ(config_map, "data:\n  LEVEL: info");
  // Comparing with a default-constructed report checks the count and the categories together, so
  // an untouched fragment must not leave a category behind.
  EXPECT_EQ(none, RedactionReport{});

  // Without the file a fragment holding a data block but no kind: line is
  // treated as a Secret; one naming another kind is not.
  EXPECT_EQ(mask_config_values("s.yml", "data:\n  password: aHVudGVyMg==\n", 13, std::nullopt).first,
            "data:\n  password: [REDACTED:secret_data]\n");
  EXPECT_EQ(mask_config_values("s.yml", "kind: ConfigMap\ndata:\n  a: b\n", 1, std::nullopt).first,
            "kind: ConfigMap\ndata:\n  a: b\n");
  // An anchor, a tag or a block header after the data key: the block below
  // is masked; so are the lines that continue a value of the key's line.
  const std::string headed =
      "\xEF\xBB\xBF" "kind: Secret\n"
      "data: &shared # reused\n"
      "  password: aHVudGVyMg==\n"
      "---\n"
      "kind: Secret\n"
      "stringData: !!map\n"
      "  token: plain-token-42\n"
      "---\n"
      "kind: Secret\n"
      "stringData: first-part\n"
      "  inline-secret\n"
      "---\n"
      "kind: Secret\n"
      "data: |\n"
      "  TUnYY6njEQ2DM7vrgWksZwi4\n"
      "  c2VjcmV0\n";
  const auto [headed_masked, headed_report] = mask_config_values("s.yaml", headed, 1, headed);
  expect_absent(headed_masked, kSecretValues);
  EXPECT_EQ(headed_masked.find("first-part"), std::string::npos);
  // After the literal header both body lines are emptied and no marker is written, whereas
  // first-part is replaced by a marker and its continuation line is emptied, which leaves the
  // blank line before the separator.
  for (const char* kept : {"data: &shared # reused\n", "stringData: !!map\n", "  token: [REDACTED:secret_data]\n",
                           "stringData: [REDACTED:secret_data]\n\n---", "data: |\n\n\n"})
    EXPECT_NE(headed_masked.find(kept), std::string::npos) << kept << " in\n" << headed_masked;
  // One value per document: password, token, first-part together with its continuation, and the
  // two-line literal block.
  EXPECT_EQ(headed_report.count, 4u);
  EXPECT_EQ(line_count(headed_masked), line_count(headed));

  // Other files pass unchanged.
  for (const char* path : {"settings.py", "values.yaml", "k8s/deploy.yaml"}) {
    // The same text is tried under a Python path and two YAML paths. The kind is Deployment, so
    // the data block is not a Secret's, and the PASSWORD line stays because assignments are masked
    // only in environment files and scripts.
    const std::string text = "apiVersion: v1\nkind: Deployment\ndata:\n  a: b\nPASSWORD=x\n";
    const auto [out, r] = mask_config_values(path, text, 1, text);
    EXPECT_EQ(out, text) << path;
    EXPECT_EQ(r.count, 0u) << path;
  }
}

TEST(ConfigValueMask, EnvironmentScriptPaths) {
  // The name is env.sh itself, or ends in env.sh after a dot, hyphen or underscore with something
  // in front of it. Letter case does not matter.
  for (const char* p : {"env.sh", "deploy/env.sh", "ENV.SH", "prod.env.sh", "conf/hadoop-env.sh", "spark_env.sh"})
    EXPECT_TRUE(is_environment_script_path(p)) << p;
  // These fix the limits of the rule: setenv.sh has no separator before env, -env.sh has nothing
  // before its separator, env.bash has another extension, and in env.sh/x the matching name is a
  // directory rather than the file.
  for (const char* p : {"build.sh", "setenv.sh", "environment.sh", "env.bash", "env", "-env.sh", "env.sh/x", "a/.."})
    EXPECT_FALSE(is_environment_script_path(p)) << p;
}

TEST(ConfigValueMask, EnvironmentScriptsMaskAssignmentsOnly) {
  // Mixes real assignments with lines that only look like them. A dotenv file would have its colon
  // and spaced forms masked, as kEnv shows, but a shell assigns nothing with either, so both must
  // stay here, as must the commented line and the argument of echo.
  const std::string script =
      "#!/bin/sh\n"
      "# DB_PASSWORD=commented-out\n"
      "export DB_PASSWORD=hunter2\n"
      "API_KEY=\"abc-123\n"
      "def-456\"\n"
      "echo \"TOKEN=printed-token\"\n"
      "if [ -z \"$X\" ]; then\n"
      "  export NESTED='inner-secret'\n"
      "fi\n"
      "URL: not-a-shell-assignment\n"
      "EMPTY=\n"
      "SPACED = not-an-assignment\n";
  const auto [masked, report] = mask_config_values("deploy/env.sh", script, 1, script);
  EXPECT_EQ(masked,
            "#!/bin/sh\n"
            "# DB_PASSWORD=commented-out\n"
            "export DB_PASSWORD=[REDACTED:env_value]\n"
            "API_KEY=[REDACTED:env_value]\n"
            "\n"
            "echo \"TOKEN=printed-token\"\n"
            "if [ -z \"$X\" ]; then\n"
            "  export NESTED=[REDACTED:env_value]\n"
            "fi\n"
            "URL: not-a-shell-assignment\n"
            "EMPTY=\n"
            "SPACED = not-an-assignment\n");
  // DB_PASSWORD, the two-line API_KEY and the indented NESTED make three; EMPTY has no value to
  // count.
  EXPECT_EQ(report.count, 3u);
  EXPECT_EQ(report.categories, std::vector<std::string>{"env_value"});
  EXPECT_EQ(line_count(masked), line_count(script));
  // Another script's assignments stay.
  for (const char* path : {"deploy.sh", "scripts/setenv.sh", "env.bash"}) {
    // The script is the one masked above, so only the path can account for the unchanged result. A
    // script whose name does not match keeps even its real assignments.
    const auto [out, r] = mask_config_values(path, script, 1, script);
    EXPECT_EQ(out, script) << path;
    EXPECT_EQ(r.count, 0u) << path;
  }
}

namespace {

// The kind comes last, so the object must be read to its end before its data is known to be
// secret. The label named data sits inside metadata and must survive, which shows that the key
// counts only at the level of the object that carries the kind. The numbered lines are used by the
// fragment check below.
const std::string kJsonSecret =
    "{\n"                                                                    // 1
    "  \"apiVersion\": \"v1\",\n"                                            // 2
    "  \"metadata\": {\"name\": \"db\", \"labels\": {\"data\": \"keep\"}},\n"  // 3
    "  \"data\": {\n"                                                        // 4
    "    \"password\": \"aHVudGVyMg==\",\n"                                  // 5
    "    \"tls.crt\":\n"                                                     // 6
    "      \"TUnYY6njEQ2DM7vrgWksZwi4\",\n"                                  // 7
    "    \"nested\": {\n"                                                    // 8
    "      \"deep\": \"dmFsdWU=\"\n"                                         // 9
    "    },\n"                                                               // 10
    "    \"number\": 12345678\n"                                             // 11
    "  },\n"                                                                 // 12
    "  \"stringData\": {\"token\": \"plain-token-42\", \"user\": \"c2VjcmV0\"},\n"  // 13
    "  \"kind\": \"Secret\"\n"                                               // 14
    "}\n";

}  // namespace

TEST(ConfigValueMask, JsonSecretDataKeepsKeysShapeAndLines) {
  const auto [masked, report] = mask_config_values("k8s/secret.json", kJsonSecret, 1, kJsonSecret);
  expect_absent(masked, kSecretValues);
  expect_absent(masked, {"12345678"});
  // Four entries under data (password, tls.crt, nested, number) and two under stringData (token,
  // user). The nested object is replaced as a whole and counts once, and the bare number is masked
  // like a string.
  EXPECT_EQ(report.count, 6u);
  EXPECT_EQ(report.categories, std::vector<std::string>{"secret_data"});
  EXPECT_EQ(line_count(masked), line_count(kJsonSecret));
  // Still JSON: every data value is the marker, every other value stays.
  const Json doc = Json::parse(masked);
  for (const char* section : {"data", "stringData"})
    for (const auto& [key, value] : doc[section].items()) EXPECT_EQ(value, "[REDACTED:secret_data]") << key;
  EXPECT_EQ(doc["data"].size(), 4u);
  EXPECT_EQ(doc["metadata"]["labels"]["data"], "keep");
  EXPECT_EQ(doc["kind"], "Secret");
  for (const char* kept : {"    \"tls.crt\":\n      \"[REDACTED:secret_data]\",\n",
                           "    \"nested\": \"[REDACTED:secret_data]\"\n\n,\n"})
    EXPECT_NE(masked.find(kept), std::string::npos) << kept << " in\n" << masked;

  // A fragment is masked from the file's context, each value counted once.
  const auto [part, part_report] =
      mask_config_values("k8s/secret.json", "      \"TUnYY6njEQ2DM7vrgWksZwi4\",\n    \"nested\": {\n", 7, kJsonSecret);
  EXPECT_EQ(part, "      \"[REDACTED:secret_data]\",\n    \"nested\": \"[REDACTED:secret_data]\"\n");
  EXPECT_EQ(part_report.count, 2u);
}

TEST(ConfigValueMask, JsonSecretsWhereverTheirKindSaysSo) {
  struct Case {
    const char* name;
    std::string text;
    uint64_t count;  // values masked; 0 for an unchanged text
  };
  // The kind belongs to the object that directly holds it: an item may name it after its data, a
  // Secret reference inside a ConfigMap does not make the ConfigMap secret, and text inside a
  // string is no key. In the broken-off row the last string is never closed, yet it counts as the
  // second value.
  const Case cases[] = {
      // kubectl's list output: every item that is a Secret.
      {"list", R"({"kind": "List", "items": [{"kind": "Secret", "data": {"a": "YWRtaW4="}},)"
               R"( {"kind": "ConfigMap", "data": {"b": "shown"}}, {"data": {"c": "cGFzcw=="}, "kind": "Secret"}]})",
       2},
      {"compact", R"({"kind":"Secret","data":{"a":"YWRtaW4=","b":"cGFzcw=="},"stringData":"inline-secret"})", 3},
      {"bom and crlf", "\xEF\xBB\xBF{\r\n\"kind\": \"Secret\",\r\n\"data\": {\"a\": \"YWRtaW4=\"}\r\n}\r\n", 1},
      {"broken off", "{\"kind\": \"Secret\", \"data\": {\"a\": \"YWRtaW4=\", \"b\": \"cGFzcw==", 2},
      {"config map", R"({"kind": "ConfigMap", "data": {"LEVEL": "info"}, "ref": {"kind": "Secret"}})", 0},
      {"kind in a string", R"({"kind": "ConfigMap", "note": "\"kind\": \"Secret\"", "data": {"a": "b"}})", 0},
      {"no kind", R"({"data": {"a": "b"}})", 0},
      {"not an object", R"(["Secret", {"data": {"a": "b"}}])", 0},
  };
  for (const Case& c : cases) {
    const auto [masked, report] = mask_config_values("k8s/x.json", c.text, 1, c.text);
    EXPECT_EQ(report.count, c.count) << c.name;
    // With nothing to mask, the text must come back byte for byte, not merely without secrets.
    if (c.count == 0) { EXPECT_EQ(masked, c.text) << c.name; }
    expect_absent(masked, kSecretValues);
    EXPECT_EQ(line_count(masked), line_count(c.text)) << c.name;
    // Compares two booleans: the harmless word must be in the output exactly when it was in the
    // input. In the list row this shows that the ConfigMap item between two Secrets is left alone.
    EXPECT_EQ(masked.find("shown") == std::string::npos, c.text.find("shown") == std::string::npos) << c.name;
  }
  // A Secret in a file of another kind is left to the sanitizer.
  const std::string secret = R"({"kind": "Secret", "data": {"a": "YWRtaW4="}})";
  EXPECT_EQ(mask_config_values("k8s/x.txt", secret, 1, secret).first, secret);

  // Read on its own, a piece holding data but no kind is treated as a
  // Secret; one naming another kind is not.
  EXPECT_EQ(mask_config_values("x.json", "  \"data\": {\"a\": \"YWRtaW4=\"}\n}", 4, std::nullopt).first,
            "  \"data\": {\"a\": \"[REDACTED:secret_data]\"}\n}");
  const std::string config_map = R"({"kind": "ConfigMap", "data": {"a": "b"}})";
  EXPECT_EQ(mask_config_values("x.json", config_map, 1, std::nullopt).first, config_map);

  // Nesting far past any call stack, opened and never closed, and a Secret
  // after it: read without recursion.
  for (const char* open : {"[", "{\"a\": "}) {
    std::string deep;
    for (int i = 0; i < 200000; ++i) deep += open;
    const std::string text = "{\"kind\": \"Secret\", \"deep\": " + deep;
    // The nesting hangs under a key named deep, not under data, so the object is a Secret but has
    // no value to mask.
    EXPECT_EQ(mask_config_values("x.json", text, 1, text).second.count, 0u) << open;
    const std::string inside = "{\"kind\": \"Secret\", \"data\": {\"a\": " + deep;
    // Here the whole unclosed nest is the value of a. One marker replaces it up to the end of the
    // text, and no closing brace is added, because the input had none.
    EXPECT_EQ(mask_config_values("x.json", inside, 1, inside).first,
              "{\"kind\": \"Secret\", \"data\": {\"a\": \"[REDACTED:secret_data]\"")
        << open;
  }
}

TEST(ConfigValueMask, KustomizeSecretGeneratorLiterals) {
  const std::string kustomization =
      "resources:\n"                                     // 1
      "- deployment.yaml\n"                              // 2
      "configMapGenerator:\n"                            // 3
      "- name: settings\n"                               // 4
      "  literals:\n"                                    // 5
      "  - LEVEL=info\n"                                 // 6
      "secretGenerator:\n"                               // 7
      "- name: db\n"                                     // 8
      "  literals:\n"                                    // 9
      "  - PASSWORD=aHVudGVyMg==\n"                      // 10
      "  # rotated monthly\n"                            // 11
      "  - \"TOKEN=plain-token-42\" # quoted\n"          // 12
      "  - EMPTY=\n"                                     // 13
      "  - USER=admin=c2VjcmV0\n"                        // 14
      "  - FOLDED=dmFsdWU=\n"                            // 15
      "    YWRtaW4=\n"                                   // 16
      "- name: api\n"                                    // 17
      "  literals: [API_KEY=cGFzcw==, \"OTHER=inline-secret, too\"]\n"  // 18
      "  type: Opaque\n"                                 // 19
      "- literals: [\n"                                  // 20
      "    A=TUnYY6njEQ2DM7vrgWksZwi4,\n"                // 21
      "    B=LS0lJX5IWAmPJi7pNH1j\n"                     // 22
      "  ]\n"                                            // 23
      "  envs:\n"                                        // 24
      "  - secret.env\n"                                 // 25
      "generatorOptions:\n"                              // 26
      "  disableNameSuffixHash: true\n"                  // 27
      "literals:\n"                                      // 28
      "- STRAY=outside-any-generator\n";                 // 29
  // Each literal is split at its first equals sign, so USER=admin=c2VjcmV0 keeps only USER= and
  // loses the rest. Quotes and the commas between flow entries stay, but the comma inside the
  // quoted OTHER entry is part of its value and goes with it. The continuation of FOLDED becomes
  // an empty line, and the file names under envs are not values.
  const std::string expected =
      "resources:\n"
      "- deployment.yaml\n"
      "configMapGenerator:\n"
      "- name: settings\n"
      "  literals:\n"
      "  - LEVEL=info\n"
      "secretGenerator:\n"
      "- name: db\n"
      "  literals:\n"
      "  - PASSWORD=[REDACTED:secret_data]\n"
      "  # rotated monthly\n"
      "  - \"TOKEN=[REDACTED:secret_data]\" # quoted\n"
      "  - EMPTY=\n"
      "  - USER=[REDACTED:secret_data]\n"
      "  - FOLDED=[REDACTED:secret_data]\n"
      "\n"
      "- name: api\n"
      "  literals: [API_KEY=[REDACTED:secret_data], \"OTHER=[REDACTED:secret_data]\"]\n"
      "  type: Opaque\n"
      "- literals: [\n"
      "    A=[REDACTED:secret_data],\n"
      "    B=[REDACTED:secret_data]\n"
      "  ]\n"
      "  envs:\n"
      "  - secret.env\n"
      "generatorOptions:\n"
      "  disableNameSuffixHash: true\n"
      "literals:\n"
      "- STRAY=outside-any-generator\n";
  for (const char* path : {"kustomization.yaml", "overlays/prod/kustomization.yml", "Kustomization"}) {
    const auto [masked, report] = mask_config_values(path, kustomization, 1, kustomization);
    EXPECT_EQ(masked, expected) << path;
    // PASSWORD, TOKEN, USER, FOLDED, API_KEY, OTHER, A and B make eight; EMPTY has nothing to
    // mask.
    EXPECT_EQ(report.count, 8u) << path;
    EXPECT_EQ(report.categories, std::vector<std::string>{"secret_data"}) << path;
    EXPECT_EQ(line_count(masked), line_count(kustomization)) << path;
  }
  // A fragment: its own values only.
  const auto [part, part_report] =
      mask_config_values("kustomization.yaml", "    YWRtaW4=\n- name: api\n", 16, kustomization);
  EXPECT_EQ(part, "\n- name: api\n");
  EXPECT_EQ(part_report.count, 1u);
  // Read on its own, literals under no generator key are masked.
  EXPECT_EQ(mask_config_values("kustomization.yaml", "  literals:\n  - A=YWRtaW4=\n", 9, std::nullopt).first,
            "  literals:\n  - A=[REDACTED:secret_data]\n");
  // Any other YAML file keeps its literals.
  const auto [other, none] = mask_config_values("generators.yaml", kustomization, 1, kustomization);
  EXPECT_EQ(other, kustomization);
  EXPECT_EQ(none.count, 0u);
}

TEST(ConfigValueMask, SecretsAsAYamlReaderReadsThem) {
  // The kept list has a default, so most rows can leave it out and rely on the general checks in
  // the loop.
  struct Case {
    const char* name;
    const char* path;
    std::string text;
    bool secret;  // false: nothing is masked
    std::vector<std::string> kept = {};  // lines, or their starts, that stay as they are
  };
  const Case cases[] = {
      {"json syntax", "k8s/secret.yaml",
       "{\n  \"apiVersion\": \"v1\",\n  \"kind\": \"Secret\",\n  \"metadata\": {\"name\": \"db\"},\n"
       "  \"data\": {\"password\": \"aHVudGVyMg==\"},\n  \"stringData\": {\n    \"token\": \"plain-token-42\"\n  }\n}\n",
       true},
      {"json on one line", "k8s/secret.yml",
       R"({"kind": "Secret", "data": {"password": "aHVudGVyMg==", "token": "plain-token-42"}})", true},
      {"quoted keys", "k8s/secret.yaml",
       "\"kind\": Secret\n\"data\":\n  password: aHVudGVyMg==\n'stringData':\n  token: plain-token-42\n", true},
      {"str tag", "k8s/secret.yaml", "kind: !!str Secret\ndata:\n  password: aHVudGVyMg==\n", true},
      {"anchor and escape", "k8s/secret.yaml", "kind: &k \"Secr\\u0065t\"\ndata:\n  password: aHVudGVyMg==\n", true},
      {"flow list", "k8s/list.yaml",
       "apiVersion: v1\nkind: List\nitems: [{apiVersion: v1, kind: Secret, data: {password: aHVudGVyMg==, "
       "token: plain-token-42}}, {kind: ConfigMap, data: {LEVEL: shown}}]\n",
       true},
      {"flow items over lines", "k8s/list.yaml",
       "kind: List\nitems:\n- {kind: Secret,\n   data: {password: aHVudGVyMg==,\n     token: plain-token-42}}\n"
       "- {kind: ConfigMap, data: {LEVEL: shown}}\n",
       true},
      {"jinja template", "deploy/secret.yaml.j2",
       "kind: Secret\ndata:\n  password: aHVudGVyMg==\n  token: {{ token | b64encode }}plain-token-42\n", true},
      {"go template", "chart/secret.yml.tpl",
       "{{- if .Values.enabled }}\nkind: Secret\nstringData:\n  password: aHVudGVyMg==\n{{- end }}\n", true},
      {"go template file", "chart/secret.yaml.gotmpl",
       "{{/* rotated */}}\nkind: Secret\ndata:\n{{/* rotated */}}\n  password: aHVudGVyMg==\n", true,
       {"{{/* rotated */}}\nkind: Secret\ndata:\n{{/* rotated */}}\n  password: [REDACTED:secret_data]\n"}},
      // Comment lines at any column, and blank lines, stand between the
      // entries of a block: they end none.
      {"comment at column 0", "k8s/secret.yaml",
       "kind: Secret\ndata:\n  user: YWRtaW4=\n# rotated\n  password: aHVudGVyMg==\n\n# again\n  tls.crt: c2VjcmV0\n"
       "type: Opaque\n",
       true, {"# rotated\n  password: [REDACTED:", "# again\n  tls.crt: [REDACTED:", "type: Opaque\n"}},
      {"comment before the entries", "k8s/secret.yaml", "kind: Secret\nstringData:\n# first\n  token: plain-token-42\n",
       true, {"# first\n  token: [REDACTED:"}},
      {"comment inside a block value", "k8s/secret.yaml",
       "kind: Secret\nstringData: first-part\n# note\n  inline-secret\nimmutable: true\n", true,
       {"stringData: [REDACTED:secret_data]\n# note\n\nimmutable: true"}},
      // Template lines at any column are the engine's: they end no block.
      {"jinja if", "deploy/secret.yaml.j2",
       "kind: Secret\ndata:\n{% if prod %}\n  password: aHVudGVyMg==\n{% else %}\n  password: c2VjcmV0\n{% endif %}\n",
       true, {"{% if prod %}\n  password: [REDACTED:", "{% else %}\n  password: [REDACTED:", "{% endif %}\n"}},
      {"jinja trimmed", "deploy/secret.yml.j2",
       "kind: Secret\ndata:\n  user: YWRtaW4=\n{%- if prod -%}\n  password: aHVudGVyMg==\n{%- endif %}\n", true,
       {"{%- if prod -%}\n  password: [REDACTED:"}},
      {"jinja comment", "deploy/secret.yaml.jinja",
       "kind: Secret\nstringData:\n{# rotated by ops #}\n  token: plain-token-42\n", true, {"{# rotated by ops #}\n"}},
      {"go template if", "chart/secret.yml.tpl",
       "kind: Secret\ndata:\n  user: YWRtaW4=\n{{- if .Values.prod }}\n  password: aHVudGVyMg==\n{{- end }}\n", true,
       {"{{- if .Values.prod }}\n  password: [REDACTED:"}},
      // The kind's value as a YAML reader reads it, wherever it stands.
      {"kind on the next line", "k8s/secret.yaml", "kind:\n  Secret\ndata:\n  password: aHVudGVyMg==\n", true},
      {"kind quoted below a comment", "k8s/secret.yaml",
       "kind: # the kind\n  # of object\n  \"Secret\"\ndata:\n  password: aHVudGVyMg==\n", true},
      {"kind folded", "k8s/secret.yaml", "kind: >-\n  Secret\ndata:\n  password: aHVudGVyMg==\n", true},
      {"kind literal", "k8s/secret.yaml", "kind: |\n  Secret\nstringData:\n  token: plain-token-42\n", true},
      {"kind as explicit key", "k8s/secret.yaml", "? kind\n: Secret\ndata:\n  password: aHVudGVyMg==\n", true},
      {"explicit data keys", "k8s/secret.yaml",
       "kind: Secret\n? data\n:\n  password: aHVudGVyMg==\n? stringData\n# inline\n: plain-token-42\n", true,
       {"? data\n:\n  password: [REDACTED:secret_data]\n? stringData\n# inline\n: [REDACTED:secret_data]\n"}},
      {"explicit key over lines", "k8s/secret.yaml", "?\n  kind\n:\n  Secret\ndata:\n  password: aHVudGVyMg==\n", true},
      {"flow explicit key", "k8s/secret.yaml", "{? kind : Secret,\n ? data : {password: aHVudGVyMg==}}\n", true},
      {"flow data across a comment", "k8s/secret.yaml",
       "kind: Secret\ndata: {user: YWRtaW4=,\n# rotated\n  password: aHVudGVyMg==}\n", true},
      {"config map in flow", "k8s/list.yaml", "kind: List\nitems: [{kind: ConfigMap, data: {LEVEL: shown}}]\n", false},
      {"config map with comments and templates", "k8s/cm.yaml.j2",
       "kind: ConfigMap\ndata:\n# level\n{% if prod %}\n  LEVEL: shown\n{% endif %}\n", false},
      {"config map kind below", "k8s/cm.yaml", "kind:\n  ConfigMap\ndata:\n  LEVEL: shown\n", false},
      {"config map kind folded", "k8s/cm.yaml", "kind: >-\n  Secret\n  Store\ndata:\n  LEVEL: shown\n", false},
      {"config map explicit", "k8s/cm.yaml", "? kind\n: ConfigMap\ndata:\n  LEVEL: shown\n", false},
      {"kind as a mapping", "k8s/cm.yaml", "kind:\n  name: Secret\ndata:\n  LEVEL: shown\n", false},
      {"quoted config map", "k8s/cm.yaml", "\"kind\": \"ConfigMap\"\n\"data\":\n  LEVEL: shown\n", false},
      {"secret in a string", "k8s/cm.yaml", "kind: ConfigMap\nnote: \"kind: Secret\"\ndata:\n  LEVEL: shown\n", false},
  };
  for (const Case& c : cases) {
    const auto [masked, report] = mask_config_values(c.path, c.text, 1, c.text);
    // Checks only whether something was masked, not how many values; expect_absent then verifies
    // that none of the listed secrets remains.
    EXPECT_EQ(report.count > 0, c.secret) << c.name << "\n" << masked;
    expect_absent(masked, kSecretValues);
    EXPECT_NE(masked.find(c.secret ? "[REDACTED:secret_data]" : "shown"), std::string::npos) << c.name << "\n" << masked;
    // Some rows hold a Secret and a ConfigMap together. For these the marker and the harmless word
    // must both be in the output, so masking one object must not spill into its neighbour.
    if (c.text.find("shown") != std::string::npos) {
      EXPECT_NE(masked.find("shown"), std::string::npos) << c.name;
    }
    EXPECT_EQ(line_count(masked), line_count(c.text)) << c.name;
    if (!c.secret) {
      EXPECT_EQ(masked, c.text) << c.name;
    }
    for (const std::string& kept : c.kept) EXPECT_NE(masked.find(kept), std::string::npos) << c.name << "\n" << masked;
  }
  // JSON in a YAML file keeps its shape where it is read in flow style.
  const std::string one_line = R"({"kind": "Secret", "data": {"password": "aHVudGVyMg=="}})";
  EXPECT_EQ(mask_config_values("s.yaml", one_line, 1, one_line).first,
            R"({"kind": "Secret", "data": {"password": "[REDACTED:secret_data]"}})");
}

TEST(ConfigValueMask, ShellBuiltinsThatSetAValue) {
  // Five builtin forms that set a variable, with and without options, followed by two lines that
  // set none: declare -f names a function, and the word readonly after echo is just an argument.
  const std::string script =
      "declare -x DB_PASSWORD=hunter2\n"
      "readonly API_KEY=abc-123\n"
      "declare -rx TOKEN=plain-token-42\n"
      "export -n SESSION=c2VjcmV0\n"
      "typeset -x USER_PASS=dmFsdWU=\n"
      "declare -f helper\n"
      "echo readonly NOT=printed\n";
  const std::string expected =
      "declare -x DB_PASSWORD=[REDACTED:env_value]\n"
      "readonly API_KEY=[REDACTED:env_value]\n"
      "declare -rx TOKEN=[REDACTED:env_value]\n"
      "export -n SESSION=[REDACTED:env_value]\n"
      "typeset -x USER_PASS=[REDACTED:env_value]\n"
      "declare -f helper\n"
      "echo readonly NOT=printed\n";
  // Both kinds of path must give the same result for these lines, so the builtins are understood
  // in a sourced environment file as well as in a script.
  for (const char* path : {"deploy/env.sh", ".envrc"}) {
    const auto [masked, report] = mask_config_values(path, script, 1, script);
    EXPECT_EQ(masked, expected) << path;
    EXPECT_EQ(report.count, 5u) << path;
  }
}

TEST(ConfigValueMask, OneScanOfAFileServesEveryFragmentAndStopsWhenAsked) {
  // Zero-based, the lines are: the kind at 0, data at 1, the 5000 entries from 2 to 5001, then the
  // separator and the three ConfigMap lines at 5002 to 5005.
  std::string file = "kind: Secret\ndata:\n";
  for (int i = 0; i < 5000; ++i) file += "  key" + std::to_string(i) + ": c2VjcmV0\n";
  file += "---\nkind: ConfigMap\ndata:\n  LEVEL: info\n";
  const auto masks = ConfigValueMasks::of_file("s.yaml", file);
  // ASSERT stops the test here, since the loop below dereferences the optional.
  ASSERT_TRUE(masks.has_value());
  // Each fragment gets its own lines of the one scan: data lines (2 to
  // 5001) keep their keys, every other line stays.
  std::vector<std::string> lines;
  // Splits at each newline and assigns nl inside the condition. Text after the last newline would
  // be dropped, which loses nothing here because the file ends with one.
  for (size_t at = 0, nl; (nl = file.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(file.substr(at, nl - at));
  // The starting points cover the head of the file, the middle and both sides of the border
  // between the documents. Starting at 4998, seven lines reach 5004: four entries to mask, then
  // the separator, the kind and the data key, which stay. The last start, 5002, has only four
  // lines left and masks nothing.
  for (size_t first : {size_t{0}, size_t{1}, size_t{2}, size_t{2500}, size_t{4998}, lines.size() - 4}) {
    std::string fragment, expected;
    uint64_t values = 0;
    for (size_t i = first; i < std::min(lines.size(), first + 7); ++i) {
      fragment += lines[i] + "\n";
      const bool data = i >= 2 && i < 5002;
      values += data;
      // Keeps everything up to and including the space after the colon, so "  key0: c2VjcmV0"
      // becomes "  key0: " followed by the marker.
      expected += (data ? lines[i].substr(0, lines[i].find(':') + 2) + "[REDACTED:secret_data]" : lines[i]) + "\n";
    }
    // The second argument of apply is the zero-based index of the fragment's first line, unlike
    // the one-based number that mask_config_values takes.
    const auto [masked, report] = masks->apply(fragment, first);
    EXPECT_EQ(masked, expected) << first;
    EXPECT_EQ(report.count, values) << first;
  }
  // A scan told to stop ends with nothing; it asks now and then, not per line.
  int asked = 0;
  // The callback asks to stop on its first call. The scan must then return an empty optional, and
  // a count of exactly one shows that it did not go on to ask again.
  EXPECT_FALSE(ConfigValueMasks::of_file("s.yaml", file, [&] { return ++asked > 0; }).has_value());
  EXPECT_EQ(asked, 1);
  asked = 0;
  // This callback counts its calls but never asks to stop, so the scan completes. The bounds that
  // follow demand at least one question but fewer than 100 for more than 5000 lines.
  EXPECT_TRUE(ConfigValueMasks::of_file("s.yaml", file, [&] { return ++asked < 0; }).has_value());
  EXPECT_GT(asked, 0);
  EXPECT_LT(asked, 100);
}

TEST(ConfigValueMask, ShellAssignmentsWhereverTheShellTakesThem) {
  // An empty masked string means the script must come back unchanged; the loop puts the script
  // itself in its place.
  struct Case {
    const char* name;
    std::string script;
    std::string masked;  // the same text: nothing assigns
  };
  const std::string R = "[REDACTED:env_value]";
  // The marker covers just what the shell would assign. In ${TOKEN:=...} the closing brace stays,
  // and a quote opened before the name, as in export "TOKEN=...", keeps its closing partner. An
  // array over four lines is one value: a marker, then three emptied lines, the closing
  // parenthesis included. RESULT=$(...) is masked whole, so the assignment inside it is not
  // counted separately. The apostrophe in the here-document opens no quote, so the export after it
  // is still found.
  const Case cases[] = {
      {"append", "TOKEN+=plain-token-42\n", "TOKEN+=" + R + "\n"},
      {"subscript", "TOKENS[0]=plain-token-42\nTOKENS[$i]+=c2VjcmV0\n", "TOKENS[0]=" + R + "\nTOKENS[$i]+=" + R + "\n"},
      {"default assigned", ": ${TOKEN:=plain-token-42}\n", ": ${TOKEN:=" + R + "}\n"},
      {"unset assigned", "echo \"${TOKEN=plain-token-42}\" ${USER:=\"c2Vj cmV0\"}\n",
       "echo \"${TOKEN=" + R + "}\" ${USER:=" + R + "}\n"},
      {"after and", "[ -n \"$CI\" ] && export TOKEN=plain-token-42\n", "[ -n \"$CI\" ] && export TOKEN=" + R + "\n"},
      {"after or", "test -f x || TOKEN=plain-token-42\n", "test -f x || TOKEN=" + R + "\n"},
      {"after semicolon", "cd /srv; TOKEN=plain-token-42;USER=c2VjcmV0\n", "cd /srv; TOKEN=" + R + ";USER=" + R + "\n"},
      {"after then and else", "if [ \"$A\" == \"b\" ]; then TOKEN=plain-token-42; else USER=c2VjcmV0; fi\n",
       "if [ \"$A\" == \"b\" ]; then TOKEN=" + R + "; else USER=" + R + "; fi\n"},
      {"after do", "for f in a b; do export TOKEN=plain-token-42; done\n",
       "for f in a b; do export TOKEN=" + R + "; done\n"},
      {"after a pipe, bang, time, group and subshell",
       "true | TOKEN=plain-token-42 cat\n! USER=c2VjcmV0 false\ntime -p PASS=aHVudGVyMg== run\n"
       "{ KEY=dmFsdWU=; }\n( CERT=YWRtaW4= )\n",
       "true | TOKEN=" + R + " cat\n! USER=" + R + " false\ntime -p PASS=" + R + " run\n{ KEY=" + R + "; }\n( CERT=" + R +
           " )\n"},
      {"case item", "case \"$1\" in\n  prod|live) TOKEN=plain-token-42 ;;\nesac\n",
       "case \"$1\" in\n  prod|live) TOKEN=" + R + " ;;\nesac\n"},
      {"function body", "f() { local TOKEN=plain-token-42; }\nfunction g { local USER=c2VjcmV0; }\n",
       "f() { local TOKEN=" + R + "; }\nfunction g { local USER=" + R + "; }\n"},
      {"before a command", "2>/dev/null TOKEN=plain-token-42 USER=c2VjcmV0 ./run --flag X=shown\n",
       "2>/dev/null TOKEN=" + R + " USER=" + R + " ./run --flag X=shown\n"},
      {"env", "env TOKEN=plain-token-42 ./run\nenv -i -u HOME USER=c2VjcmV0 -- ./run X=shown\n",
       "env TOKEN=" + R + " ./run\nenv -i -u HOME USER=" + R + " -- ./run X=shown\n"},
      {"option words", "declare -r -x TOKEN=plain-token-42\nexport -n -- USER=c2VjcmV0 PASS=aHVudGVyMg==\n",
       "declare -r -x TOKEN=" + R + "\nexport -n -- USER=" + R + " PASS=" + R + "\n"},
      {"plain names before an assignment", "export PATH DB_PASSWORD=hunter2-prod\nlocal dir TOKEN=plain-token-42\n",
       "export PATH DB_PASSWORD=" + R + "\nlocal dir TOKEN=" + R + "\n"},
      {"quoted for a builtin", "export \"TOKEN=plain-token-42\" 'USER=c2VjcmV0'\n",
       "export \"TOKEN=" + R + "\" 'USER=" + R + "'\n"},
      {"array over lines", "TOKENS=(\n  plain-token-42 # first\n  c2VjcmV0\n)\nLEVEL=info\n",
       "TOKENS=" + R + "\n\n\n\nLEVEL=" + R + "\n"},
      {"substitutions", "RESULT=$(TOKEN=plain-token-42 run)\necho $(USER=c2VjcmV0 run) `PASS=aHVudGVyMg== run`\n",
       "RESULT=" + R + "\necho $(USER=" + R + " run) `PASS=" + R + " run`\n"},
      {"comment kept", "TOKEN=plain-token-42 # rotated\n", "TOKEN=" + R + " # rotated\n"},
      {"byte order mark", "\xEF\xBB\xBF" "export TOKEN=plain-token-42\n", "\xEF\xBB\xBF" "export TOKEN=" + R + "\n"},
      {"quote left open in an argument", "echo \"it's\nTOKEN=plain-token-42\n", "echo \"it's\nTOKEN=" + R + "\n"},
      {"here-document", "cat <<EOF\nDon't echo it\nEOF\nexport TOKEN=plain-token-42\n",
       "cat <<EOF\nDon't echo it\nEOF\nexport TOKEN=" + R + "\n"},
      {"argument over lines", "echo \"Deploying\nto prod\"; export TOKEN=plain-token-42\n",
       "echo \"Deploying\nto prod\"; export TOKEN=" + R + "\n"},
      // What the shell takes as no assignment stays.
      {"arguments", "echo TOKEN=shown\ngit commit -m \"A=shown\"\nalias ll='ls -l'\necho $(date) X=shown\n", ""},
      {"comparisons", "[ \"$A\" == \"b\" ]\n[[ $A == b ]] && test A=b\nif [ \"$X\" = y ]; then echo; fi\n", ""},
      {"expansions that assign nothing", "echo ${TOKEN:-shown} ${USER-shown} ${#PASS} '${X:=shown}'\n", ""},
      {"quoted and commented", "echo 'TOKEN=shown; B=shown'\n# TOKEN=shown\nenv | grep X=shown\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string expected = c.masked.empty() ? c.script : c.masked;
    const auto [masked, report] = mask_config_values("deploy/env.sh", c.script, 1, c.script);
    EXPECT_EQ(masked, expected) << c.name;
    // The expected count is taken from the expected text: every marker there stands for one
    // reported value. Emptied lines add nothing, so the array row gives two, for TOKENS and LEVEL,
    // and rows without assignments give zero.
    size_t markers = 0;
    for (size_t at = 0; (at = expected.find(R, at)) != std::string::npos; at += R.size()) ++markers;
    EXPECT_EQ(report.count, markers) << c.name;
    // An environment file that a shell sources hides the same values.
    const std::string sourced = mask_config_values(".envrc", c.script, 1, c.script).first;
    expect_absent(sourced, kSecretValues);
    if (c.masked.empty()) {
      EXPECT_EQ(sourced, c.script) << c.name;
    }
  }
  // Nesting far past any script: the rest of its line is masked, the next
  // line read afresh.
  std::string deep = "echo ";
  // Each round opens a double quote and a command substitution inside the previous one, and none
  // is ever closed. This gives 10000 levels on a single line, with an assignment at the innermost
  // one.
  for (int i = 0; i < 10000; ++i) deep += "\"$(";
  const std::string script = deep + "TOKEN=plain-token-42\nUSER=c2VjcmV0\necho shown\n";
  const auto [masked, report] = mask_config_values("env.sh", script, 1, script);
  expect_absent(masked, kSecretValues);
  // Only the end of the output is fixed, not where masking begins on the deep line. The next line
  // must be read as an ordinary assignment and the echo after it must be untouched, so none of the
  // open quotes carries over.
  EXPECT_TRUE(masked.ends_with("\nUSER=" + R + "\necho shown\n")) << masked.substr(masked.size() - 100);
  // The masked rest of the deep line counts as one value, and USER is the other.
  EXPECT_EQ(report.count, 2u);
}
