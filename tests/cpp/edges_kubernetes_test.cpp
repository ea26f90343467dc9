/*
 * Checks how Kubernetes manifests turn into weighted edges between fragments, from single text
 * scans up to whole builds. The first tests call the scanning functions directly on short YAML
 * strings; the later ones pass fragments to the edge builder and compare the resulting edges,
 * keyed by path and line range. Expected line ranges and offsets are counted by hand from the
 * literal texts, so adding or removing a line in a literal shifts them. The last test asks a
 * different question: which candidate files belong with a changed manifest, given the directory it
 * lies in.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "config_edges_test_support.h"
#include "edges/config_edges/kubernetes.h"
#include "edges/config_edges/kubernetes_internal.h"

using namespace quorvel;
using namespace quorvel::edges_test;
using quorvel::config_test::ConfigRepo;

namespace {

// Each call makes its own builder, so no builder object is shared between the builds of one test.
EdgeMap build_k8s(const std::vector<Fragment>& fs) { return KubernetesEdgeBuilder().build(fs, {}); }

// Drops the offsets, so a check can compare keys and values alone; the sorted map gives a failure
// message a stable order.
std::map<std::string, std::string> label_values(const LabelMap& m) {
  std::map<std::string, std::string> out;
  for (const auto& [k, e] : m) out[k] = e.value;
  return out;
}

// A one-fragment YAML file.
Fragment yaml(const std::string& path, const std::string& text) {
  const auto lines = static_cast<uint32_t>(std::count(text.begin(), text.end(), '\n'));
  return frag(path, 1, std::max<uint32_t>(lines, 1), text);
}

}  // namespace

// The kind and apiVersion lines may come in either order but must both start at column 0. The
// extension is matched without regard to case, the kind value with it: D.YML passes, kind:
// deployment does not. In a file of several documents the first kind decides, so a leading
// Kustomization hides the Deployment after the separator.
TEST(KubernetesText, ManifestRecognitionKindAndName) {
  struct Case {
    const char* path;
    const char* text;
    bool manifest;
  };
  const Case cases[] = {
      {"d.yaml", "kind: Deployment\napiVersion: apps/v1\n", true},
      {"D.YML", "apiVersion: v1\nkind: Pod\n", true},
      {"d.yaml", "apiVersion: v1\nkind: deployment\n", false},
      {"d.yaml", "apiVersion: v1\nkind: Kustomization\n---\nkind: Deployment\n", false},
      {"d.yaml", "kind: Deployment\n  apiVersion: v1\n", false},
      {"d.yaml", "apiVersion: v1\n  kind: Pod\n", false},
      {"d.txt", "apiVersion: v1\nkind: Pod\n", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_kubernetes_manifest(c.path, c.text), c.manifest) << c.path << ": " << c.text;

  struct NameCase {
    const char* text;
    const char* name;
  };
  // The name loses its quotes and trailing comment, while a space inside quotes stays. The search
  // does not look for the metadata block: an indented name: under port is taken first, but "-
  // name: http" is passed over because the dash comes before the key.
  const NameCase names[] = {
      {"kind: Secret\nmetadata:\n  name: 'db' # comment\n", "db"},
      {"kind: Secret\nmetadata:\n  name: \"my db\"\n", "my db"},
      {"kind: Secret\nmetadata:\n  name: plain   # x\n", "plain"},
      // Labels before the name: the first indented name: line of the text.
      {"kind: Deployment\nmetadata:\n  labels:\n    app: web\n  name: web-deploy\n", "web-deploy"},
      {"kind: Deployment\nspec:\n  port:\n    name: http\nmetadata:\n  labels:\n    a: b\n  name: real\n", "http"},
      {"kind: Deployment\nspec:\n  ports:\n    - name: http\nmetadata:\n  labels:\n    a: b\n  name: real\n", "real"},
  };
  for (const NameCase& c : names) {
    const KindAndName kn = manifest_kind_and_name(c.text);
    // Comparing optionals makes a missing name fail with the text printed, where dereferencing an
    // empty one would be undefined.
    EXPECT_EQ(kn.name, std::optional<std::string>(c.name)) << c.text;
  }
  EXPECT_EQ(manifest_kind_and_name("apiVersion: v1\n").kind, std::nullopt);
  EXPECT_EQ(manifest_kind_and_name("kind: Service\n").name, std::nullopt);
}

TEST(KubernetesText, BlocksLabelsAndSelectors) {
  // The length counts the leading newline and the newline of each indented line: 1 + 7 + 7 = 15,
  // stopping before spec:.
  EXPECT_EQ(indented_block_length("\n  a: 1\n  b: 2\nspec:\n"), 15u);
  // The first line sets the least indent and deeper lines stay inside the block: 7 + 9 + 7 = 23.
  // In the next check blank lines count too, so a text of two newlines has length 2.
  EXPECT_EQ(indented_block_length("  a: 1\n    b: 2\n  c: 3\nx: 1\n"), 23u);
  EXPECT_EQ(indented_block_length("\n\n"), 2u);

  // Deeper second line, third back at the first indent: all three pairs.
  const std::string labels = "metadata:\n  labels:\n    app: web\n      tier: db\n    'env': \"prod\"\nspec: 1\n";
  // The deeper tier line is still read, but the line with the quoted key adds no entry, so the map
  // holds app and tier only.
  EXPECT_EQ(label_values(manifest_labels(labels)),
            (std::map<std::string, std::string>{{"app", "web"}, {"tier", "db"}}));
  // Two blocks with one key: the later value and offsets win.
  const std::string twice = "labels:\n  app: a\nx: 1\nlabels:\n  app: b\n";
  const LabelMap m = manifest_labels(twice);
  // Stops here if the key is absent, because at() below would throw.
  ASSERT_EQ(m.count("app"), 1u);
  EXPECT_EQ(m.at("app").value, "b");
  // The offsets span the whole line with its indent but without its newline: the second block's
  // line starts at 30, and in a text of 39 characters it ends at 38.
  EXPECT_EQ(m.at("app").start, twice.find("  app: b"));
  EXPECT_EQ(m.at("app").end, twice.size() - 1);
  // "labels:" is not found inside "matchLabels:".
  EXPECT_TRUE(manifest_labels("selector:\n  matchLabels:\n    app: web\n").empty());

  // The selector's range runs from the indent of its first pair to just before the newline of its
  // last one, here 32 to 57. The ports: line, back at the selector's own indent, ends the block.
  const std::string plain = "kind: Service\nspec:\n  selector:\n    app: web\n    tier: fe\n  ports: []\n";
  const Selector s = service_selector(plain);
  EXPECT_EQ(s.pairs, (std::unordered_map<std::string, std::string>{{"app", "web"}, {"tier", "fe"}}));
  EXPECT_EQ(s.start, plain.find("    app"));
  EXPECT_EQ(s.end, plain.find("  ports") - 1);
  // Pairs nested under matchLabels are read like direct ones, while a selector written inline in
  // braces yields no pairs.
  const Selector match = service_selector("spec:\n  selector:\n    matchLabels:\n      app: api\n");
  EXPECT_EQ(match.pairs, (std::unordered_map<std::string, std::string>{{"app", "api"}}));
  EXPECT_TRUE(service_selector("spec:\n  selector: {app: web}\n").pairs.empty());

  const std::vector<std::string> a = {"apps/base/svc.yml", "apps/overlays/dev/patch.yaml"};
  // A file in base brings its own directory and the parent, so apps is listed. A file in
  // overlays/dev brings just that directory, which is why apps/overlays is absent.
  EXPECT_EQ(kustomize_directories(a), (std::unordered_set<std::string>{"apps/base", "apps", "apps/overlays/dev"}));
  const std::vector<std::string> b = {"base/svc.yml"};
  EXPECT_EQ(kustomize_directories(b), (std::unordered_set<std::string>{"base", ""}));
}

TEST(KubernetesEdges, ReferencesSelectorsAndImagesInAProject) {
  const ConfigRepo repo({
      {"k8s/app.yaml",
       "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: web-config\ndata:\n  LEVEL: info\n---\n"
       "apiVersion: apps/v1\nkind: Deployment\nmetadata:\n  name: web\n  labels:\n    app: web\n    tier: fe\n"
       "spec:\n  template:\n    spec:\n      containers:\n        - name: web\n          image: nginx:1.25\n"
       "          envFrom:\n            - configMapRef:\n                name: web-config\n"
       "            - secretRef:\n                name: db-secret\n"},
      {"k8s/secret.yaml",
       "apiVersion: v1\nkind: Secret\nmetadata:\n  name: db-secret\ndata:\n  password: aHVudGVyMg==\n"},
      {"k8s/service.yaml",
       "apiVersion: v1\nkind: Service\nmetadata:\n  name: web\nspec:\n  selector:\n    app: web\n  ports:\n"
       "    - port: 80\n"},
      {"k8s/api.yaml",
       "apiVersion: apps/v1\nkind: Deployment\nmetadata:\n  name: api\n  labels:\n    app: api\nspec:\n"
       "  template:\n    spec:\n      containers:\n        - name: api\n          image: nginx:1.25\n"},
      {"k8s/kustomization.yaml", "apiVersion: kustomize.config.k8s.io/v1beta1\nkind: Kustomization\n"
                                 "resources:\n  - app.yaml\n"},
  });
  const std::vector<Fragment> fs =
      repo.fragments({"k8s/app.yaml", "k8s/secret.yaml", "k8s/service.yaml", "k8s/api.yaml", "k8s/kustomization.yaml"});
  // Each reference leaves the smallest fragment covering it and reaches the
  // representative (largest) fragment of the declaring document; the
  // Service's selector reaches the labels of the Deployment it selects (not
  // the api one); the two Deployments share an image; the Kustomization takes
  // part in nothing.
  config_test::FilePairs want;
  // Records the edge and its reverse at 0.45 of the weight: a reference of 0.7 comes back at
  // 0.315.
  auto both = [&](const std::string& from, const std::string& to, double w) {
    config_test::expect_both(want, from, to, w, 0.45);
  };
  both("k8s/app.yaml:22-23", "k8s/app.yaml:3-4", 0.7);      // configMapRef -> ConfigMap web-config
  both("k8s/app.yaml:25-25", "k8s/secret.yaml:5-6", 0.7);   // secretRef -> Secret db-secret
  // The selector has to be contained in the labels, not equal to them: the Deployment also carries
  // tier: fe and is still selected.
  both("k8s/service.yaml:6-7", "k8s/app.yaml:10-14", 0.55);  // selector app: web -> metadata labels
  // Neither side of a shared image refers to the other, so the pair is listed from both ends and
  // each direction has the full 0.4.
  both("k8s/app.yaml:20-20", "k8s/api.yaml:12-12", 0.4);    // image nginx:1.25
  both("k8s/api.yaml:12-12", "k8s/app.yaml:20-20", 0.4);
  // The whole dump is compared, so an unexpected extra edge fails the test as much as a missing
  // one.
  EXPECT_EQ(repo.dump(build_k8s(fs)), want);
}

// Weights are written as 0.7 * 0.45 rather than as a rounded decimal, so that they match the
// computed reverse weight.
TEST(KubernetesEdges, NamesTargetsImagesAndDocumentsFromFragments) {
  const std::string config_map = "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: cfg\n";
  const auto a = yaml("a.yaml", config_map);
  const auto b = yaml("b.yaml", config_map);
  // The two volumes differ only in the name they ask for, so the missing edges for "nobody" come
  // from the lookup and not from the shape of the reference.
  const auto user = yaml("u.yaml",
                         "apiVersion: v1\nkind: Pod\nspec:\n  volumes:\n    - configMap:\n        name: cfg\n"
                         "    - configMap:\n        name: nobody\n");
  // A name declared twice links to both; an undeclared one to nothing.
  expect_edges(build_k8s({a, b, user}),
               {{{"u.yaml:1-8", "a.yaml:1-4"}, 0.7},
                {{"a.yaml:1-4", "u.yaml:1-8"}, 0.7 * 0.45},
                {{"u.yaml:1-8", "b.yaml:1-4"}, 0.7},
                {{"b.yaml:1-4", "u.yaml:1-8"}, 0.7 * 0.45}},
               "declared twice");
  // A reference inside the declaring document's own representative: no edge.
  const auto self = yaml("s.yaml", "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: cfg\n  configMapName: cfg\n");
  EXPECT_TRUE(build_k8s({self}).empty());

  // An image shared by 8 documents links each to the other 7; by 9, none.
  for (int docs : {8, 9}) {
    std::vector<Fragment> fs;
    for (int i = 0; i < docs; ++i)
      fs.push_back(yaml("p" + std::to_string(i) + ".yaml", "apiVersion: v1\nkind: Pod\nspec:\n  image: app:1\n"));
    // Two documents with the same variable as image must not link. If $IMAGE counted as an image,
    // the pair would add two edges and the total would be 58 rather than 56.
    fs.push_back(yaml("v.yaml", "apiVersion: v1\nkind: Pod\nspec:\n  image: $IMAGE\n"));
    fs.push_back(yaml("w.yaml", "apiVersion: v1\nkind: Pod\nspec:\n  image: $IMAGE\n"));
    // With 8 documents each reaches the other 7, giving 56 directed edges; the ninth takes the
    // image past the limit and removes them all, not just its own.
    EXPECT_EQ(build_k8s(fs).size(), docs == 8 ? 8u * 7u : 0u) << docs;
  }

  // Documents are rebuilt from the fragments: a separator line no fragment
  // covers joins its neighbours, whose first kind: line decides.
  const auto cm = frag("j.yaml", 1, 4, config_map);
  const auto pod = frag("j.yaml", 6, 9, "apiVersion: v1\nkind: Pod\nspec:\n  secretName: cfg\n");
  const auto sep = frag("j.yaml", 5, 5, "---\n");
  const auto secret = yaml("sec.yaml", "apiVersion: v1\nkind: Secret\nmetadata:\n  name: cfg\n");
  const std::vector<Fragment> joined = {cm, pod, secret};
  const std::vector<ManifestDocument> docs = manifest_documents(joined);
  // Guards the indexing below. The ConfigMap and Pod fragments form one document and the Secret
  // file the other.
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_EQ(docs[0].first_line, 1u);
  EXPECT_EQ(docs[0].fragments.size(), 2u);
  // The joined document counts as a ConfigMap, yet the secretName in its Pod part still links:
  // references are followed whatever the kind of the document holding them.
  EXPECT_TRUE(build_k8s(joined).contains(pod.id, secret.id));
  const std::vector<Fragment> split = {cm, sep, pod, secret};
  // With the separator present, the ConfigMap, Pod and Secret are three documents.
  EXPECT_EQ(manifest_documents(split).size(), 3u);
  EXPECT_TRUE(build_k8s(split).contains(pod.id, secret.id));
  // Kustomization and custom resources: no documents.
  EXPECT_TRUE(manifest_documents(std::vector<Fragment>{yaml("k.yaml", "apiVersion: v1\nkind: Kustomization\n"),
                                                       yaml("c.yaml", "apiVersion: v1\nkind: CustomResourceDefinition\n")})
                  .empty());
}

TEST(KubernetesEdges, RepeatedImagesAndNamesLinkAsOnce) {
  // Image lines repeated within fragments: each fragment holding the image
  // reaches each fragment of the other documents holding it, once.
  const auto head = frag("a.yaml", 1, 2, "apiVersion: v1\nkind: Pod\n");
  // This fragment and the next have no kind: line of their own; the head fragment makes their
  // document a Pod. Both hold the image but belong to one document, so no edge joins them to each
  // other.
  const auto triple = frag("a.yaml", 3, 5, "  image: app:1\n  image: app:1\n  image: app:1\n");
  const auto single = frag("a.yaml", 6, 6, "  image: app:1\n");
  const auto twice = yaml("b.yaml", "apiVersion: v1\nkind: Pod\nspec:\n  image: app:1\n  image: app:1\n");
  expect_edges(build_k8s({head, triple, single, twice}),
               {{{"a.yaml:3-5", "b.yaml:1-5"}, 0.4},
                {{"b.yaml:1-5", "a.yaml:3-5"}, 0.4},
                {{"a.yaml:6-6", "b.yaml:1-5"}, 0.4},
                {{"b.yaml:1-5", "a.yaml:6-6"}, 0.4}},
               "repeated image lines");
  // Many repeated lines in 8 one-fragment documents, and a name referred to
  // many times: one edge per pair of fragments, found without visiting every
  // pair of occurrences.
  std::vector<Fragment> fs;
  // Eight documents is the most an image may be shared by; one more and the image edges checked
  // below would vanish.
  for (int d = 0; d < 8; ++d) {
    std::string text = "apiVersion: v1\nkind: Pod\nspec:\n";
    // Across the 8 files this makes 12,000 image lines, each with 10,500 in other documents: about
    // 126 million ordered pairs if occurrences were compared one by one.
    for (int i = 0; i < 1500; ++i) text += "  image: app:1\n  secretName: db\n";
    fs.push_back(yaml("p" + std::to_string(d) + ".yaml", text));
  }
  fs.push_back(yaml("s.yaml", "apiVersion: v1\nkind: Secret\nmetadata:\n  name: db\n"));
  const EdgeMap edges = build_k8s(fs);
  // 56 image edges plus a forward and a reverse edge between each of the 8 Pods and the Secret
  // make 72.
  EXPECT_EQ(edges.size(), 8u * 7u + 8u * 2u);
  // Repeats do not add up: 1,500 mentions leave the weight of a single one.
  EXPECT_EQ(edges.weight(fs[0].id, fs[7].id), 0.4);
  EXPECT_EQ(edges.weight(fs[3].id, fs[8].id), 0.7);
  EXPECT_EQ(edges.weight(fs[8].id, fs[3].id), 0.7 * 0.45);
}

// The relation rests on directories and on being a manifest, not on shared names. The seed itself
// is not returned, and the candidates include files that must be refused for their extension,
// their kind or their place.
TEST(KubernetesEdges, RelatedFilesOfTheSameLayout) {
  const std::string deployment = "apiVersion: apps/v1\nkind: Deployment\nmetadata:\n  name: web\n";
  const ConfigRepo repo({
      {"k8s/base/deployment.yaml", deployment},
      {"k8s/base/service.yaml", "apiVersion: v1\nkind: Service\nmetadata:\n  name: web\n"},
      {"k8s/overlays/prod/deployment-patch.yaml", deployment},
      {"k8s/overlays/prod/kustomization.yaml", "apiVersion: v1\nkind: Kustomization\n"},
      {"k8s/notes.md", "apiVersion: v1\nkind: Pod\n"},
      {"other/pod.yaml", "apiVersion: v1\nkind: Pod\n"},
      {"root.yaml", deployment},
      {"k8s/readme.yaml", "title: x\nkind: Deployment\napiVersion: v1\n"},
      {"k8s/manifests/job.yaml", "apiVersion: batch/v1\nkind: Job\nmetadata:\n  name: once\n"},
  });
  const auto candidates =
      repo.paths({"k8s/base/deployment.yaml", "k8s/base/service.yaml", "k8s/overlays/prod/deployment-patch.yaml",
                  "k8s/overlays/prod/kustomization.yaml", "k8s/notes.md", "other/pod.yaml", "k8s/readme.yaml"});
  const KubernetesEdgeBuilder b;
  // The seed lies in k8s/base, which opens up k8s and what is below it. That admits the overlay
  // patch and readme.yaml, whose first line is a title but which has both needed keys.
  // other/pod.yaml is outside, notes.md has the wrong extension, and the kustomization is no
  // manifest.
  EXPECT_EQ(b.related_files(repo.paths({"k8s/base/deployment.yaml"}), candidates, repo.root(), nullptr),
            repo.paths({"k8s/base/service.yaml", "k8s/overlays/prod/deployment-patch.yaml", "k8s/readme.yaml"}));
  // manifests/ is a layout directory too: its parent's manifests come along.
  EXPECT_EQ(b.related_files(repo.paths({"k8s/manifests/job.yaml"}), candidates, repo.root(), nullptr),
            repo.paths({"k8s/base/deployment.yaml", "k8s/base/service.yaml", "k8s/overlays/prod/deployment-patch.yaml",
                        "k8s/readme.yaml"}));
  // A manifest at the top brings every manifest of the repository.
  EXPECT_EQ(b.related_files(repo.paths({"root.yaml"}), candidates, repo.root(), nullptr),
            repo.paths({"k8s/base/deployment.yaml", "k8s/base/service.yaml", "k8s/overlays/prod/deployment-patch.yaml",
                        "other/pod.yaml", "k8s/readme.yaml"}));
  // The whole-file test decides: a Kustomization first is no manifest.
  EXPECT_TRUE(b.related_files(repo.paths({"k8s/overlays/prod/kustomization.yaml"}), candidates, repo.root(), nullptr)
                  .empty());
}
