// Terraform edges and related files.
#include <gtest/gtest.h>

#include <filesystem>

#include "edges/semantic/terraform.h"
#include "semantic_test_support.h"

namespace quorvel {
namespace {

using semantic_test::fragments;
using semantic_test::Row;
using Names = std::unordered_set<std::string>;
using Paths = std::vector<std::string>;

TEST(EdgesTerraformRead, FilesLocalsAndDefinitions) {
  // The last extension decides, in any letter case, and it needs a name before it: .tf alone is
  // refused, and so is main.tf.json.
  for (const char* yes : {"main.tf", "MAIN.TF", "prod.tfvars", "config.hcl", "x/vars.Tfvars"})
    EXPECT_TRUE(is_terraform_file(yes)) << yes;
  for (const char* no : {".tf", "main.tf.json", "main.tfstate", "tf"}) EXPECT_FALSE(is_terraform_file(no)) << no;

  // Names are collected at any depth inside the block, so Team counts beside tags. The block must
  // open at the start of a line and continue on the lines after it: the indented one, the one-line
  // one and "locals = {" give nothing. Comment lines are skipped, and reading stops once the
  // braces close, so "after" is left out.
  const std::vector<std::pair<std::string, Names>> locals = {
      {"locals {\n  region = 1\n  tags = {\n    Team = 2\n  }\n}\n", {"region", "tags", "Team"}},
      {"locals { a = 1 }\n  b = 2\n", {}},
      {"  locals {\n  a = 1\n}\nlocals = {\n  b = 1\n}", {}},
      {"locals {\n  # note = x\n  count == 1\n}\n  after = 1\n", {"count"}},
      {"locals {\n  a = {\nlocals {}\n  b = 1\n", {"a"}},
      {"variable \"x\" {\n  default = 1\n}", {}},
  };
  for (const auto& [text, want] : locals) EXPECT_EQ(terraform_local_names(text), want) << text;

  // Resources and data sources are recorded as type.name, without the word data, while variables,
  // modules and locals give the bare name. A block that is indented is not read as a definition.
  EXPECT_EQ(terraform_definitions("variable \"db_port\" {}\nresource \"cloud_instance\" \"web\" {}\n"
                                  "data \"cloud_image\" \"base\" {}\nmodule \"dns\" {}\n  variable \"indented\" {}\n"
                                  "locals {\n  common = 1\n}\n"),
            (Names{"db_port", "cloud_instance.web", "cloud_image.base", "dns", "common"}));
  // A block's labels stand on its line; a label left open ends there.
  EXPECT_EQ(terraform_definitions("variable \"a\nvariable \"b\" {}\nresource \"t\"\n\"c\" {}\nmodule\n\"d\" {}\n"),
            (Names{"b"}));
  // The name region is defined, yet neither var.region nor local.region counts as a reference. A
  // resource matches by its bare name as well, so other_type.web.id is true through "web" alone,
  // but each.web.id is not read as a resource.
  const Names defs = {"db_port", "region", "dns", "base", "cloud_instance.web", "web"};
  const std::vector<std::pair<std::string, bool>> refs = {
      {"port = var.db_port", true},          {"r = var.region", false},          {"z = module.dns.zone_id", true},
      {"x = var.dns", true},                 {"i = data.x.base.id", true},       {"i = cloud_instance.web.id", true},
      {"i = other_type.web.id", true},       {"i = each.web.id", false},         {"n = local.region", false},
  };
  for (const auto& [text, want] : refs) EXPECT_EQ(references_terraform_definitions(text, defs), want) << text;
}

TEST(EdgesTerraformBuild, ReferencesLinkDeclarations) {
  const TerraformEdgeBuilder tf;
  // The number in a row is the start line of its fragment, which tells apart fragments of one file
  // in the expectations, as in main.tf:20.
  const EdgeMap edges = tf.build(
      fragments({
          {"vars.tf", "variable \"region\" {\n  default = \"x\"\n}", 1},
          {"vars.tf", "  variable \"indented\" {}", 10},
          {"main.tf", "resource \"cloud_instance\" \"web\" {\n  region = var.region\n  image = data.cloud_image.base.id\n"
                      "  tags = local.common_tags\n  zone = module.vpc.zone\n  n = myvar.x\n  p = path.module.files\n}", 1},
          {"main.tf", "resource \"cloud_address\" \"web\" {\n  target = cloud_instance.web.id\n}", 20},
          {"data.tf", "data \"cloud_image\" \"base\" {}"},
          {"locals.tf", "locals {\n  settings = {\n    common_tags = 1\n  }\n}"},
          {"modules.tf", "module \"vpc\" {\n  source = \"registry/vpc/cloud\"\n}", 1},
          {"modules.tf", "module \"files\" {}", 10},
          {"x.tf", "variable \"x\" {}\nvariable \"region\" {}\nout = var.region"},
          {"notes.md", "var.region"},
      }),
      std::nullopt);
  // The reverse weight is 0.6 * 0.4 = 0.24. Fragments of one file may link to each other, as
  // main.tf:20 does through cloud_instance.web. The file x.tf declares region itself and still
  // links to the other declaration of it in vars.tf. The indented variable gives no link between
  // the two fragments of vars.tf, and notes.md mentions var.region but is not a Terraform file.
  semantic_test::expect_weights(edges,
                                {
                                    {"main.tf:1", "vars.tf:1", 0.6},
                                    {"vars.tf:1", "main.tf:1", 0.24},
                                    {"main.tf:1", "x.tf", 0.6},
                                    {"main.tf:1", "data.tf", 0.6},
                                    {"main.tf:1", "locals.tf", 0.6},
                                    {"main.tf:1", "modules.tf:1", 0.6},
                                    {"main.tf:1", "modules.tf:10", 0.6},  // path.module.files
                                    {"main.tf:20", "main.tf:1", 0.6},
                                    {"main.tf:1", "main.tf:20", 0.24},
                                    {"x.tf", "vars.tf:1", 0.6},
                                    {"vars.tf:1", "vars.tf:10", std::nullopt},
                                    {"notes.md", "vars.tf:1", std::nullopt},
                                },
                                "references");
  // The reference alone is not enough: with no Terraform file among the fragments there are no
  // edges.
  EXPECT_TRUE(tf.build(fragments({{"main.py", "var.region"}}), std::nullopt).empty());
}

// A module directory on disk, reached through the real root, a symbolic
// link to it, and no root at all.
class EdgesTerraformModules : public ::testing::Test {
 protected:
  // The directory vpcx shares its first letters with vpc, so comparing bare path prefixes would
  // wrongly link it. The file init.sh checks that a module's directory also brings in files that
  // are not Terraform.
  void SetUp() override {
    for (const char* p : {"infra/modules/vpc/main.tf", "infra/modules/vpc/outputs.tf", "infra/modules/vpc/init.sh",
                          "infra/modules/vpcx/main.tf", "infra/main.tf", "modules/top/main.tf"})
      repo.git().write(p, "x\n");
    repo.git().commit("modules");
    // The link stands beside the repository, not inside it, so it adds no path to the tree under
    // test.
    link = repo.root() + "-link";
    std::filesystem::create_directory_symlink(repo.root(), link);
  }
  // Removes the link itself and not what it points to, so the repository directory is left to its
  // own owner.
  void TearDown() override { std::filesystem::remove(link); }

  // The prefix allows the same tree to be given with relative paths or joined to a root. The
  // contents here replace what is on disk, where each file holds only "x".
  std::vector<Row> rows(const std::string& prefix) {
    return {
        {prefix + "infra/main.tf", "module \"vpc\" {\n  source = \"./modules/vpc\"\n}\nmodule \"top\" {\n"
                                   "  source = \"../modules/top\"\n}\nmodule \"r\" {\n  source = \"team/net/cloud\"\n}"},
        {prefix + "infra/modules/vpc/main.tf", "resource \"a\" \"b\" {}", 1},
        {prefix + "infra/modules/vpc/main.tf", "resource \"c\" \"d\" {}", 5},
        {prefix + "infra/modules/vpc/init.sh", "echo"},
        {prefix + "infra/modules/vpcx/main.tf", "x"},
        {prefix + "modules/top/main.tf", "x"},
    };
  }

  // Starts without files, because SetUp writes them. The link can only be named there too, as it
  // is built from the root of this repository.
  semantic_test::Repo repo{std::map<std::string, std::string>{}};
  std::string link;
};

TEST_F(EdgesTerraformModules, SourcesLinkTheFilesOfTheirDirectory) {
  // Both fragments of vpc/main.tf are linked, not just one per file. The source ../modules/top is
  // read from infra, the directory of the file that names it, and so reaches modules/top.
  const std::vector<semantic_test::Expect> want = {
      {"infra/main.tf", "infra/modules/vpc/main.tf:1", 0.48},
      {"infra/main.tf", "infra/modules/vpc/main.tf:5", 0.48},
      {"infra/modules/vpc/main.tf:5", "infra/main.tf", 0.48 * 0.4},
      {"infra/main.tf", "infra/modules/vpc/init.sh", 0.48},
      {"infra/main.tf", "modules/top/main.tf", 0.48},
      {"infra/main.tf", "infra/modules/vpcx/main.tf", std::nullopt},
  };
  const TerraformEdgeBuilder tf;
  // Relative paths resolve from the root (real or linked), never from the
  // working directory; without a root they compare lexically.
  for (const std::string& root : {repo.root(), link})
    semantic_test::expect_weights(tf.build(fragments(rows("")), root), want, "root " + root);
  // Nothing on disk can be asked without a root, and the result must still be the same, because
  // this tree has no links inside it.
  semantic_test::expect_weights(tf.build(fragments(rows("")), std::nullopt), want, "no root");
  // Root-joined paths through the link link as the real paths do.
  auto strip = [&](EdgeMap edges) {
    // Rebuilds the edges with shortened ids so that the one table of expectations fits this run as
    // well. Cutting by length relies on each path starting with the prefix, which holds because
    // all the rows were made with it.
    EdgeMap out;
    const std::string prefix = link + "/";
    for (const auto& [pair, w] : edges)
      out.offer(FragmentId::make(pair.source.path_str().substr(prefix.size()), pair.source.start_line, pair.source.end_line),
                FragmentId::make(pair.target.path_str().substr(prefix.size()), pair.target.start_line, pair.target.end_line),
                w);
    return out;
  };
  // The fragments go through the link while the root is the real directory, so the builder has to
  // recognise two spellings of one place.
  semantic_test::expect_weights(strip(tf.build(fragments(rows(link + "/")), repo.root())), want, "linked paths");
}

// "infra" is a link to "deploy/infra": its "../modules/top" is the file
// system's "deploy/modules/top", not the lexical "modules/top".
TEST(EdgesTerraformModulesLinked, ParentStepsFollowTheLink) {
  semantic_test::Repo repo({{"deploy/infra/main.tf", "x"}, {"deploy/modules/top/a.tf", "x"}, {"modules/top/b.tf", "x"}});
  // The target of the link is relative, so the file system reads it from the directory that holds
  // the link, which is the repository root.
  std::filesystem::create_directory_symlink("deploy/infra", repo.root() + "/infra");
  const std::string text = "module \"top\" {\n  source = \"../modules/top\"\n}\n";
  const TerraformEdgeBuilder tf;
  // Both possible targets are among the fragments, so a purely lexical reading would not just miss
  // the edge but link modules/top/b.tf instead.
  semantic_test::expect_weights(
      tf.build(fragments({{"infra/main.tf", text}, {"deploy/modules/top/a.tf", "x"}, {"modules/top/b.tf", "x"}}),
               repo.root()),
      {{"infra/main.tf", "deploy/modules/top/a.tf", 0.48}, {"infra/main.tf", "modules/top/b.tf", std::nullopt}},
      "linked directory");
  FileTextIndex texts;
  // The text is stored under the same path as the changed file below, and it is where the module
  // source comes from, since the file on disk holds only "x".
  texts.insert("infra/main.tf", make_shared_str(text));
  EXPECT_EQ(tf.related_files(Paths{"infra/main.tf"}, Paths{"deploy/modules/top/a.tf", "modules/top/b.tf"}, repo.root(),
                             &texts),
            Paths{"deploy/modules/top/a.tf"});
}

// The source "./" takes in everything below the directory of main.tf. Small directories link all
// their files, as init.sh shows above, but a large one is narrowed to Terraform files.
TEST(EdgesTerraformBuild, ModuleSourcesStayBounded) {
  std::vector<Row> rows = {{"main.tf", "module \"all\" {\n  source = \"./\"\n}"}};
  for (int i = 0; i < 70; ++i) rows.push_back({"lib/f" + std::to_string(i) + ".py", "x"});
  // Added after the 70 others, so merely cutting the list at some length could lose the one file
  // that has to be linked.
  rows.push_back({"net/vars.tf", "variable \"a\" {}"});
  const EdgeMap edges = TerraformEdgeBuilder().build(fragments(rows), std::nullopt);
  // 72 files under "./": only the two Terraform files count.
  semantic_test::expect_weights(edges, {{"main.tf", "net/vars.tf", 0.48}, {"main.tf", "lib/f0.py", std::nullopt}},
                                "bounded");
}

TEST_F(EdgesTerraformModules, RelatedModuleFiles) {
  repo.git().write("infra/net.tf", "variable \"db_port\" {}\n");
  repo.git().commit("more");
  // Here init.sh is not returned even though it lies in the module's directory, unlike in the
  // edges, where it is linked. The directory vpcx must stay out as well.
  const Paths candidates = {"infra/modules/vpc/main.tf", "infra/modules/vpc/init.sh", "infra/modules/vpcx/main.tf",
                            "modules/top/main.tf", "infra/main.tf"};
  const TerraformEdgeBuilder tf;
  const std::string text = "module \"vpc\" {\n  source = \"./modules/vpc\"\n}\nmodule \"t\" {\n  source = \"../modules/top\"\n}\n";
  FileTextIndex texts;
  // The text is stored only under the relative path. When the changed path is joined to the root
  // below, the builder has to reduce it to this form to find the module sources.
  texts.insert("infra/main.tf", make_shared_str(text));
  const Paths want = {"infra/modules/vpc/main.tf", "modules/top/main.tf"};
  for (const std::string& root : {repo.root(), link}) {
    EXPECT_EQ(tf.related_files(Paths{"infra/main.tf"}, candidates, root, &texts), want) << root;
    Paths joined_candidates;
    for (const std::string& c : candidates) joined_candidates.push_back(root + "/" + c);
    Paths got = tf.related_files(Paths{root + "/infra/main.tf"}, joined_candidates, root, &texts);
    // Results come back in the spelling of the candidates, so the root and its slash are cut off
    // before comparing with the relative list.
    for (std::string& g : got) g = g.substr(root.size() + 1);
    EXPECT_EQ(got, want) << root;
  }
}

TEST(EdgesTerraformRelated, NeighboursThatUseOrDeclare) {
  semantic_test::Repo repo({
      {"net/main.tf", "variable \"db_port\" {}\nvariable \"region\" {}\nlocals {\n  zone = 1\n}\n"
                      "out = module.dns.zone_id\n"},
      {"net/outputs.tf", "port = var.db_port\n"},
      {"net/region.tf", "r = var.region\n"},
      {"net/dns.tf", "module \"dns\" {}\n"},
      {"net/zone.tf", "z = local.zone\n"},
      {"net/unrelated.tf", "resource \"a\" \"b\" {}\n"},
      {"other/uses.tf", "port = var.db_port\n"},
      {"net/a/b.tf", "port = var.db_port\n"},
      {"net/a-b.tf", "port = var.db_port\n"},
      {"app/vars.tf", "variable \"db_port\" {}\n"},
      {"net/extra.tf", "p = var.db_port\n"},
  });
  const TerraformEdgeBuilder tf;
  // The expected files come back in path order, not in this order. Three of them use a name that
  // net/main.tf declares, while dns.tf declares the module that it uses. The file region.tf is
  // left out because var.region does not count as a reference, and other/uses.tf and net/a/b.tf
  // because they lie in other directories.
  const Paths candidates = {"net/zone.tf", "net/outputs.tf", "net/region.tf", "net/dns.tf", "net/unrelated.tf",
                            "other/uses.tf", "net/a-b.tf", "net/main.tf", "net/a/b.tf"};
  EXPECT_EQ(semantic_test::related(tf, repo, {"net/main.tf"}, candidates),
            (Paths{"net/a-b.tf", "net/dns.tf", "net/outputs.tf", "net/zone.tf"}));
  // A changed file without text still makes its directory count.
  EXPECT_EQ(semantic_test::related(tf, repo, {"net/gone.tf", "app/vars.tf"}, {"net/extra.tf", "net/unrelated.tf"}),
            Paths{"net/extra.tf"});
  // Path order: a/b.tf before a-b.tf.
  EXPECT_EQ(semantic_test::related(tf, repo, {"net/a/x.tf", "net/y.tf", "app/vars.tf"}, {"net/a-b.tf", "net/a/b.tf"}),
            (Paths{"net/a/b.tf", "net/a-b.tf"}));
  // A changed file that is not Terraform brings in no directory and no names, so no candidate can
  // match.
  EXPECT_TRUE(semantic_test::related(tf, repo, {"README.md"}, candidates).empty());
}

}  // namespace
}  // namespace quorvel
