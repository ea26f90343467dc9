#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sanitize/config_values.h"

using namespace quorvel;

namespace {

size_t line_count(const std::string& s) { return static_cast<size_t>(std::count(s.begin(), s.end(), '\n')); }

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
    "    LS0tLS1CRUdJTi0tLS0t\n"              // 17
    "\n"                                      // 18
    "    TUlJQ0lqQU5CZ2txaGtpRzl3\n"          // 19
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

const std::vector<std::string> kSecretValues = {"aHVudGVyMg==", "LS0tLS1CRUdJTi0tLS0t", "TUlJQ0lqQU5CZ2txaGtpRzl3",
                                                "c2VjcmV0",     "dmFsdWU=",             "plain-token-42",
                                                "YWRtaW4=",     "cGFzcw==",             "inline-secret"};

}  // namespace

TEST(ConfigValueMask, EnvironmentFilePaths) {
  for (const char* p : {".env", ".env.production", ".envrc", "deploy/prod.env", "X.ENV", "a/.env.local"})
    EXPECT_TRUE(is_environment_file_path(p)) << p;
  for (const char* p : {"env", ".en", "environment.yaml", "a/..", "config.yaml", ".envelope"})
    EXPECT_EQ(is_environment_file_path(p), std::string(p) == ".envelope") << p;
}

TEST(ConfigValueMask, EnvironmentFilesKeepKeysAndLines) {
  const auto [masked, report] = mask_config_values("app/.env", kEnv, 1, kEnv);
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
  EXPECT_EQ(report.count, 5u);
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
      mask_config_values("k8s/all.yaml", "    LS0tLS1CRUdJTi0tLS0t\n\n    TUlJQ0lqQU5CZ2txaGtpRzl3\n", 17, kManifests);
  EXPECT_EQ(block, "\n\n\n");
  EXPECT_EQ(block_report.count, 1u);
  // The ConfigMap's lines are not touched.
  const auto [config_map, none] = mask_config_values("k8s/all.yaml", "data:\n  LEVEL: info", 5, kManifests);
  EXPECT_EQ(config_map, "data:\n  LEVEL: info");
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
      "  TUlJQ0lqQU5CZ2txaGtpRzl3\n"
      "  c2VjcmV0\n";
  const auto [headed_masked, headed_report] = mask_config_values("s.yaml", headed, 1, headed);
  expect_absent(headed_masked, kSecretValues);
  EXPECT_EQ(headed_masked.find("first-part"), std::string::npos);
  for (const char* kept : {"data: &shared # reused\n", "stringData: !!map\n", "  token: [REDACTED:secret_data]\n",
                           "stringData: [REDACTED:secret_data]\n\n---", "data: |\n\n\n"})
    EXPECT_NE(headed_masked.find(kept), std::string::npos) << kept << " in\n" << headed_masked;
  EXPECT_EQ(headed_report.count, 4u);
  EXPECT_EQ(line_count(headed_masked), line_count(headed));

  // Other files pass unchanged.
  for (const char* path : {"settings.py", "values.yaml", "k8s/deploy.yaml"}) {
    const std::string text = "apiVersion: v1\nkind: Deployment\ndata:\n  a: b\nPASSWORD=x\n";
    const auto [out, r] = mask_config_values(path, text, 1, text);
    EXPECT_EQ(out, text) << path;
    EXPECT_EQ(r.count, 0u) << path;
  }
}
