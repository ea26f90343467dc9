// Ansible edges and related files.
#include <gtest/gtest.h>

#include "edges/semantic/ansible.h"
#include "edges/semantic/ansible_internal.h"
#include "semantic_test_support.h"

namespace quorvel {
namespace {

using semantic_test::fragments;
using semantic_test::Row;
using Names = std::unordered_set<std::string>;
using Paths = std::vector<std::string>;

// Checks the text and path readers on their own, so a failure here points to the reading and not
// to the building of edges.
TEST(EdgesAnsibleRead, FilesIncludesRolesAndRoleDirectories) {
  // The extension is compared without regard to case, and Jinja templates count as well as YAML.
  for (const char* yes : {"site.yml", "vars/main.YAML", "templates/nginx.conf.j2", "x.jinja", "x.jinja2"})
    EXPECT_TRUE(is_ansible_file(yes)) << yes;
  // Only the last extension counts, so "x.yml.bak" is no match.
  for (const char* no : {"Makefile", "x.json", "x.yml.bak"}) EXPECT_FALSE(is_ansible_file(no)) << no;

  // Values are found with or without quotes and with or without a leading dash. Of the vars_files
  // list only the first file is taken, and a src value counts when it is a .j2 template but not
  // when it is files/app.conf.
  EXPECT_EQ(ansible_include_refs("- include_tasks: setup.yml\n  import_tasks: \"common/install.yml\"\n"
                                 "  - import_tasks: skipped.yml\nvars_files:\n  - \"vars/a.yml\"\n  - vars/b.yml\n"
                                 "src: nginx.conf.j2\nsrc: files/app.conf\n",
                                 "site.yml"),
            (Names{"setup.yml", "common/install.yml", "skipped.yml", "-", "vars/a.yml", "nginx.conf.j2"}));
  // The content is empty, so these names come from the path alone: a task file of a role refers to
  // that role's handlers, templates and files. What stands before "roles/" is dropped.
  EXPECT_EQ(ansible_include_refs("", "deploy/roles/web/tasks/main.yml"),
            (Names{"roles/web/handlers/main.yml", "roles/web/templates/", "roles/web/files/"}));
  EXPECT_TRUE(ansible_include_refs("", "tasks/main.yml").empty());

  // The comment line does not end the list, but the tasks key does, so "late" is not a role. The
  // inline form with braces is not read, so "db" is missing too.
  EXPECT_EQ(ansible_role_names("- hosts: all\n  roles:\n    - common\n    # note\n    - role: web\n    - { role: db }\n"
                               "  tasks: []\n    - late\n"),
            (Names{"common", "web"}));
  // A key at the same indent as the dashes also ends the list, which keeps "db" out.
  EXPECT_EQ(ansible_role_names("roles:\n  - role: web\n  vars:\n  - db\n"), Names{"web"});
  EXPECT_TRUE(ansible_role_names("roles: [common, web]\n").empty());

  EXPECT_EQ(ansible_role_of_path("deploy/roles/web/handlers/main.yml"), "web");
  // The role is whatever segment follows "roles", even when that is a file name; with no segment
  // after it there is no role.
  EXPECT_EQ(ansible_role_of_path("roles/site.yml"), "site.yml");
  EXPECT_EQ(ansible_role_of_path("roles"), std::nullopt);
}

TEST(EdgesAnsibleBuild, IncludesRolesAndRoleGroups) {
  std::vector<Row> rows = {
      {"site.yml", "- hosts: all\n  roles:\n    - web\n  tasks:\n    - include_tasks: setup.yml\n"},
      {"setup.yml", "- debug: msg=hi"},
      {"roles/web/tasks/main.yml", "- template:\n    src: nginx.conf.j2\n"},
      {"roles/web/handlers/main.yml", "- name: restart"},
      {"roles/web/templates/nginx.conf.j2", "server {}"},
      {"a/b/roles/db/tasks/main.yml", "- x"},
      {"a/b/roles/db/vars/settings.yml", "y: 1"},
  };
  // A role of 21 files. The table expects no weight between two of them, while the two files of
  // the small db role are linked with 0.36.
  for (int i = 0; i < 21; ++i) rows.push_back({"roles/big/files/f" + std::to_string(i) + ".yml", "x"});
  const EdgeMap edges = AnsibleEdgeBuilder().build(fragments(rows), std::nullopt);
  // Backward edges weigh 0.4 of the forward ones: 0.6 * 0.4 = 0.24 and 0.36 * 0.4 = 0.144. The
  // task file of web and its template share a role and are also linked by a reference, yet the
  // weight is 0.6, so the two are not added up.
  semantic_test::expect_weights(edges,
                                {
                                    {"site.yml", "setup.yml", 0.6},
                                    {"setup.yml", "site.yml", 0.24},
                                    {"site.yml", "roles/web/tasks/main.yml", 0.55},
                                    {"site.yml", "roles/web/handlers/main.yml", 0.55},
                                    {"roles/web/tasks/main.yml", "roles/web/templates/nginx.conf.j2", 0.6},
                                    {"roles/web/handlers/main.yml", "roles/web/templates/nginx.conf.j2", 0.36},
                                    {"roles/web/templates/nginx.conf.j2", "roles/web/handlers/main.yml", 0.144},
                                    {"a/b/roles/db/tasks/main.yml", "a/b/roles/db/vars/settings.yml", 0.36},
                                    // The handlers entry a task file names reaches every main.yml.
                                    {"a/b/roles/db/tasks/main.yml", "roles/web/tasks/main.yml", 0.6},
                                    {"roles/big/files/f0.yml", "roles/big/files/f1.yml", std::nullopt},
                                },
                                "ansible");
  // The text looks like an include, but a JSON file is not an Ansible file and gives no edges.
  EXPECT_TRUE(AnsibleEdgeBuilder().build(fragments({{"a.json", "include_tasks: a.yml"}}), std::nullopt).empty());
}

TEST(EdgesAnsibleRelated, IncludesAndRoleEntries) {
  semantic_test::Repo repo({
      {"site.yml", "- hosts: all\n  roles:\n    - common\n  tasks:\n    - include_tasks: tasks/setup.yml\n"},
      {"roles/web/tasks/main.yml", "- debug: msg=x\n"},
  });
  const AnsibleEdgeBuilder ansible;
  // The candidates are plain paths and need not exist in the repo. They mix files that should
  // match with near misses: a role that site.yml does not name, a role file that is no entry file,
  // and the changed file itself.
  const Paths candidates = {"tasks/setup.yml",        "other/SETUP.yml",        "roles/common/tasks/main.yml",
                            "roles/common/handlers/main.yml", "roles/db/templates/app.conf.j2", "roles/common/x.txt",
                            "site.yml"};
  // An include matches by file name without regard to case or directory, so other/SETUP.yml is
  // found as well. The role name brings in the main.yml files of that role, and the results keep
  // the order of the candidates.
  EXPECT_EQ(semantic_test::related(ansible, repo, {"site.yml"}, candidates),
            (Paths{"tasks/setup.yml", "other/SETUP.yml", "roles/common/tasks/main.yml",
                   "roles/common/handlers/main.yml"}));
  // An unreadable file of a role still names the role's entry files.
  EXPECT_EQ(semantic_test::related(ansible, repo, {"roles/db/tasks/x.yml"}, {"roles/db/tasks/main.yml", "a.txt"}),
            Paths{"roles/db/tasks/main.yml"});
  // The changed file is not an Ansible file, so the same candidates give nothing.
  EXPECT_TRUE(semantic_test::related(ansible, repo, {"main.py"}, candidates).empty());
}

}  // namespace
}  // namespace quorvel
