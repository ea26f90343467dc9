#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "config_edges_test_support.h"
#include "edges/config_edges/helm.h"
#include "source/source_store.h"

using namespace quorvel;
using namespace quorvel::edges_test;
using quorvel::config_test::ConfigRepo;

namespace {

constexpr double kSegment = 0.5599999999999999;

EdgeMap build_helm(const std::vector<Fragment>& fs) { return HelmEdgeBuilder().build(fs, {}); }

}  // namespace

TEST(HelmFiles, Roles) {
  for (const char* p : {"web/templates/a.yaml", "docs/my-templates/x.yml", "t/templates/_helpers.tpl"})
    EXPECT_TRUE(is_template_file(p)) << p;
  for (const char* p : {"Templates.yaml", "templates/a.json", "web/values.yaml"}) EXPECT_FALSE(is_template_file(p)) << p;
  for (const char* p : {"values.yaml", "c/Values.yml", "values-prod.json", "values_x"}) EXPECT_TRUE(is_values_file(p)) << p;
  for (const char* p : {"myvalues.yaml", "values.json", "a/.."}) EXPECT_FALSE(is_values_file(p)) << p;
  for (const char* p : {"Chart.yaml", "c/chart.YML"}) EXPECT_TRUE(is_chart_file(p)) << p;
  EXPECT_FALSE(is_chart_file("Chart.lock"));
}

TEST(HelmEdges, ValuesIncludesAndChartInAProject) {
  const ConfigRepo repo({
      {"web/Chart.yaml", "apiVersion: v2\nname: web\nversion: 1.0.0\n"},
      {"web/values.yaml", "image:\n  repository: nginx\n  tag: \"1.25\"\n\nreplicaCount: 2\n"},
      {"web/templates/deployment.yaml",
       "spec:\n  replicas: {{ .Values.replicaCount }}\n  image: \"{{ .Values.image.tag }}\"\n"
       "  labels: {{- include \"web.labels\" . | nindent 4 }}\n"},
      {"web/templates/_helpers.tpl", "{{- define \"web.labels\" -}}\napp: web\n{{- end }}\n"},
      {"web/charts/sub/Chart.yaml", "apiVersion: v2\nname: sub\n"},
      {"web/charts/sub/templates/cm.yaml", "data: {{ .Values.image.tag }}\n"},
  });
  const std::vector<Fragment> fs =
      repo.fragments({"web/Chart.yaml", "web/values.yaml", "web/templates/deployment.yaml", "web/templates/_helpers.tpl",
                      "web/charts/sub/Chart.yaml", "web/charts/sub/templates/cm.yaml"});
  EdgeMap edges;
  {
    // Chart files are read through the run's source: the working tree here.
    auto run = RunState::create(ResourceLimits::unlimited(), RunState::kNoBudget);
    CurrentRunGuard guard(run);
    edges = build_helm(fs);
  }
  config_test::FilePairs want;
  auto both = [&](const std::string& from, const std::string& to, double w) {
    config_test::expect_both(want, from, to, w, 0.45);
  };
  const std::string deployment = "web/templates/deployment.yaml", helpers = "web/templates/_helpers.tpl";
  // image.tag is defined by the image fragment (0.7 for the longest prefix,
  // which also defines the first segment); replicaCount after the blank line
  // is a top-level key of its own fragment.
  both(deployment, "web/values.yaml", 0.7);
  both(deployment, helpers, 0.63);  // "{{- include" is found like "{{ include"
  both(deployment, "web/Chart.yaml", 0.35);
  both(helpers, "web/Chart.yaml", 0.35);
  // The subchart's template reads the subchart's values (none) and belongs to
  // the subchart.
  both("web/charts/sub/templates/cm.yaml", "web/charts/sub/Chart.yaml", 0.35);
  EXPECT_EQ(repo.file_pairs(edges), want);
  for (const auto& [pair, w] : repo.dump(edges))
    if (pair.first.starts_with(deployment) && pair.second.starts_with("web/values.yaml")) {
      EXPECT_TRUE(pair.second == "web/values.yaml:1-3" || pair.second == "web/values.yaml:5-5") << pair.second;
    }

  // Related files: the templates, values and chart files of the chart.
  const auto candidates = repo.paths({"web/Chart.yaml", "web/values.yaml", "web/templates/_helpers.tpl",
                                      "web/charts/sub/Chart.yaml", "README.md"});
  EXPECT_EQ(HelmEdgeBuilder().related_files(repo.paths({deployment}), candidates, repo.root(), nullptr),
            repo.paths({"web/Chart.yaml", "web/values.yaml", "web/templates/_helpers.tpl", "web/charts/sub/Chart.yaml"}));
  EXPECT_TRUE(HelmEdgeBuilder().related_files(repo.paths({"web/Chart.yaml"}), candidates, repo.root(), nullptr).empty());

  // At a revision the chart root follows the revision, not the working tree.
  std::filesystem::remove(repo.path("web/Chart.yaml"));
  EXPECT_EQ(find_chart_root(repo.path(deployment)), std::nullopt);
  auto run = RunState::create(ResourceLimits::unlimited(), RunState::kNoBudget);
  run->attach_source_store(std::make_shared<SourceStore>(repo.root(), "HEAD"));
  CurrentRunGuard guard(run);
  EXPECT_EQ(find_chart_root(repo.path(deployment)), repo.path("web"));
}

TEST(HelmEdges, ValueNamesPrefixesAndIncludes) {
  // The first fragment registers "c" after a blank line as a top-level key
  // (not as a.c); the second defines a.c.
  const auto blank = frag("ch/values.yaml", 1, 4, "a:\n  b: 1\n\nc: 2\n");
  const auto nested = frag("ch/values.yaml", 6, 7, "a:\n  c: 9\n");
  const auto deep = frag("ch/values.yaml", 9, 13, "l1:\n  l2:\n    l3:\n      l4:\n        l5: x\n");
  const auto user = frag("ch/templates/t.yaml", 1, 3, "{{ .Values.a.c }}\n{{- .Values.l1.l2.l3.l4.l5 }}\n");
  const EdgeMap edges = build_helm({blank, nested, deep, user});
  EXPECT_EQ(edges.weight(user.id, nested.id), 0.7);
  EXPECT_EQ(edges.weight(user.id, blank.id), kSegment);
  // Five levels deep registers nothing: the longest defined prefix is l1.l2.l3.l4.
  EXPECT_EQ(edges.weight(user.id, deep.id), 0.7);
  EXPECT_EQ(edges.weight(deep.id, user.id), 0.7 * 0.45);
  // A reference of many segments, repeated: the longest defined prefix and
  // the first segment as for a short one (the prefixes tried are at most as
  // deep as a value name can be).
  std::string long_reference = "{{ .Values.a.c";
  for (int i = 0; i < 20000; ++i) long_reference += ".x";
  long_reference += " }}\n";
  const auto long_user = frag("ch/templates/long.yaml", 1, 2, long_reference + long_reference);
  const EdgeMap long_edges = build_helm({blank, nested, long_user});
  EXPECT_EQ(long_edges.weight(long_user.id, nested.id), 0.7);
  EXPECT_EQ(long_edges.weight(long_user.id, blank.id), kSegment);

  // Includes: every defining template fragment, in any chart, not itself.
  const auto def_a = frag("x/templates/_a.tpl", 1, 2, "{{ define \"lib.name\" }}x{{ end }}\n");
  const auto def_b = frag("y/templates/_b.tpl", 1, 2, "{{- define \"lib.name\" -}}y{{ end }}\n");
  const auto self = frag("x/templates/self.yaml", 1, 2,
                         "{{ define \"own\" }}{{ end }}{{ include \"own\" . }}{{ template \"lib.name\" . }}\n");
  const EdgeMap inc = build_helm({def_a, def_b, self});
  EXPECT_EQ(inc.weight(self.id, def_a.id), 0.63);
  EXPECT_EQ(inc.weight(self.id, def_b.id), 0.63);
  EXPECT_FALSE(inc.contains(self.id, self.id));

  // Without a chart file the template's grandparent meets the values file's
  // parent; a template at the top has the empty chart directory.
  const auto values = frag("mychart/values.yaml", 1, 1, "port: 80\n");
  const auto tmpl = frag("mychart/templates/a.yaml", 1, 1, "{{ .Values.port }}\n");
  EXPECT_EQ(build_helm({values, tmpl}).weight(tmpl.id, values.id), 0.7);
  // Roles come from the path below the root: under a root whose own path
  // holds "templates", a plain YAML file is no template (no chart edge), a
  // file under the chart's templates directory still is.
  const std::string root = "/w/templates/repo";
  const auto plain = frag(root + "/app/config.yaml", 1, 1, "port: 1\n");
  const auto chart = frag(root + "/Chart.yaml", 1, 1, "name: x\n");
  EXPECT_TRUE(HelmEdgeBuilder().build(std::vector<Fragment>{plain, chart}, root).empty());
  const auto real = frag(root + "/web/templates/svc.yaml", 1, 1, "kind: Service\n");
  const auto web_chart = frag(root + "/web/Chart.yaml", 1, 1, "name: web\n");
  EXPECT_EQ(HelmEdgeBuilder().build(std::vector<Fragment>{plain, real, web_chart}, root).weight(real.id, web_chart.id), 0.35);
  // Nothing to index: no edges.
  EXPECT_TRUE(build_helm({frag("Chart.yaml", 1, 1)}).empty());
}
