#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "config_edges_test_support.h"
#include "edges/config_edges/docker.h"
#include "edges/config_edges/docker_internal.h"

using namespace quorvel;
using namespace quorvel::edges_test;
using quorvel::config_test::ConfigRepo;

namespace {

using Set = std::set<std::string>;

Set to_set(const std::unordered_set<std::string>& s) { return {s.begin(), s.end()}; }

}  // namespace

TEST(DockerFiles, Recognition) {
  for (const char* p : {"Dockerfile", "build/Dockerfile.dev", "api.Dockerfile"}) EXPECT_TRUE(is_dockerfile(p)) << p;
  for (const char* p : {"Dockerfile-dev", "Containerfile", "dockerfile/x"}) EXPECT_FALSE(is_dockerfile(p)) << p;
  for (const char* p : {"docker-compose.yml", "compose.yaml", "svc/Docker-Compose.YML"})
    EXPECT_TRUE(is_compose_file(p)) << p;
  EXPECT_FALSE(is_compose_file("docker-compose.override.yml"));
}

TEST(DockerReferences, CopySourcesAndComposeEntries) {
  struct Case {
    const char* text;
    Set refs;
  };
  const Case dockerfile_cases[] = {
      {"COPY --from=builder /app/dist ./public\n", {"/app/dist"}},
      {"COPY package.json yarn.lock ./\n", {"package.json", "yarn.lock"}},
      {"ADD $SRC /opt\nCOPY ./ /app\nCOPY app\n", {}},
      {"COPY . /app\n", {"."}},
      {"copy ./src /src\n", {"src"}},
      {"COPY --chown=app:app 'conf/a.ini' /etc/\n", {"conf/a.ini"}},
      {"COPY [\"a.txt\", \"/x/\"]\n", {"[\"a.txt\","}},  // the array form is not parsed
      // An instruction's arguments stand on its line: a bare COPY (or one of
      // flags only) takes nothing from the next one.
      {"COPY\nsrc /app\nCOPY --from=builder\nlib /opt\n", {}},
  };
  for (const Case& c : dockerfile_cases) EXPECT_EQ(to_set(dockerfile_references(c.text)), c.refs) << c.text;
  const Case compose_cases[] = {
      {"services:\n  api:\n    build: ./api\n", {"api"}},
      // A nested build mapping names its context, not the text of its next line.
      {"services:\n  api:\n    build:\n      context: ./api\n      dockerfile: Dockerfile.dev\n", {"api"}},
      {"    build:\n      context: $CTX\n", {}},
      {"    build:\n      context:\n        ./api\n", {}},
      {"    volumes:\n      - ./data:/var/lib/data\n      - 8080:80\n"
       "      - /var/run/docker.sock:/var/run/docker.sock\n",
       {"data", "/var/run/docker.sock"}},
  };
  for (const Case& c : compose_cases) EXPECT_EQ(to_set(compose_references(c.text)), c.refs) << c.text;
}

// A stopped run reads no changed configuration file for its related files.
TEST(DockerEdges, AStoppedRunReadsNoRelatedFile) {
  const ConfigRepo repo({{"Dockerfile", "FROM python:3.12\nCOPY requirements.txt /app/\n"},
                         {"requirements.txt", "flask\n"}});
  const std::vector<std::string> changed = {repo.path("Dockerfile")}, candidates = {repo.path("requirements.txt")};
  ASSERT_EQ(DockerEdgeBuilder().related_files(changed, candidates, repo.root(), nullptr), candidates);
  ResourceLimits limits = ResourceLimits::unlimited();
  limits.max_wall_secs = 0;  // the deadline has passed
  const CurrentRunGuard stopped(RunState::create(limits, RunState::kNoBudget));
  EXPECT_TRUE(DockerEdgeBuilder().related_files(changed, candidates, repo.root(), nullptr).empty());
}

TEST(DockerEdges, DockerfilesAndComposeProject) {
  const ConfigRepo repo({
      {"Dockerfile", "FROM python:3.12\nENV PORT=8080\nCOPY requirements.txt /app/\n"},
      {"requirements.txt", "flask\n"},
      {".env", "DB_PASSWORD=hunter2\n"},
      {".envrc", "export TOKEN=abc\n"},
      {"deploy/prod.env", "API_KEY=xyz\n"},
      {"svc/docker-compose.yml",
       "services:\n  api:\n    build:\n      context: ./api\n    volumes:\n      - ./data:/var/lib/data\n"},
      {"svc/Dockerfile", "FROM nginx\nCOPY . /srv\n"},
      {"svc/api/Dockerfile", "FROM python\nARG VERSION\n"},
      {"svc/api/main.py", "print(1)\n"},
      {"svc/other/internal/Dockerfile", "FROM alpine\n"},
      {"svc/data/seed.sql", "select 1;\n"},
  });
  const std::vector<std::string> rels = {"Dockerfile",          "requirements.txt",  ".env",
                                         ".envrc",              "deploy/prod.env",   "svc/docker-compose.yml",
                                         "svc/Dockerfile",      "svc/api/Dockerfile", "svc/api/main.py",
                                         "svc/other/internal/Dockerfile", "svc/data/seed.sql"};
  const EdgeMap edges = DockerEdgeBuilder().build(repo.fragments(rels), repo.root());
  config_test::FilePairs want;
  auto both = [&](const std::string& from, const std::string& to, double w) {
    config_test::expect_both(want, from, to, w, 0.4);
  };
  both("Dockerfile", "requirements.txt", 0.65);
  for (const char* env : {".env", ".envrc", "deploy/prod.env"}) {
    both("Dockerfile", env, 0.55);
    both("svc/api/Dockerfile", env, 0.55);  // an ARG without an ENV links them too
  }
  // Beside and one level below the compose file; the context "api" reaches
  // the files under svc/api (0.5 as a build reference, 0.35 as a context);
  // the volume reaches svc/data.
  both("svc/docker-compose.yml", "svc/Dockerfile", 0.5);
  both("svc/docker-compose.yml", "svc/api/Dockerfile", 0.5);
  both("svc/docker-compose.yml", "svc/api/main.py", 0.5);
  both("svc/docker-compose.yml", "svc/data/seed.sql", 0.5);
  EXPECT_EQ(repo.file_pairs(edges), want);
  EXPECT_EQ((want[{".env", "Dockerfile"}]), 0.22000000000000003);

  // A compose file at the top reaches the Dockerfiles at the top and one
  // level below; the context "." is its own directory.
  const std::vector<Fragment> top = {frag("compose.yaml", 1, 2, "x:\n    build:\n      context: .\n"),
                                     frag("Dockerfile", 1, 1), frag("a/Dockerfile", 1, 1),
                                     frag("a/b/Dockerfile", 1, 1)};
  const EdgeMap top_edges = DockerEdgeBuilder().build(top, {});
  EXPECT_EQ(top_edges.weight(top[0].id, top[1].id), 0.5);
  EXPECT_EQ(top_edges.weight(top[0].id, top[2].id), 0.5);
  EXPECT_FALSE(top_edges.contains(top[0].id, top[3].id));
  EXPECT_TRUE(DockerEdgeBuilder().build(repo.fragments({"requirements.txt", ".env"}), repo.root()).empty());

  // Related files: COPY sources of changed Dockerfiles, build and volume
  // references of changed compose files.
  const auto candidates =
      repo.paths({"requirements.txt", ".env", "svc/api/main.py", "svc/data/seed.sql", "svc/Dockerfile"});
  EXPECT_EQ(DockerEdgeBuilder().related_files(repo.paths({"Dockerfile"}), candidates, repo.root(), nullptr),
            repo.paths({"requirements.txt"}));
  EXPECT_EQ(DockerEdgeBuilder().related_files(repo.paths({"svc/docker-compose.yml"}), candidates, repo.root(), nullptr),
            repo.paths({"svc/api/main.py", "svc/data/seed.sql"}));
  EXPECT_TRUE(DockerEdgeBuilder().related_files(repo.paths({".env"}), candidates, repo.root(), nullptr).empty());
}
