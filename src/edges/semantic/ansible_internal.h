#pragma once
// The test seams of edges/semantic/ansible.h: functions that its source file
// defines for its own use, declared here for the tests and benchmarks that
// check them.
#include "edges/semantic/ansible.h"

namespace quorvel {

// Whether the extension, lower-cased, is ".yml", ".yaml", ".j2", ".jinja2" or
// ".jinja".
bool is_ansible_file(std::string_view path);
// The paths and names a text includes (vars files, task, role and playbook
// includes, templates, quoted YAML list items); for a task file of a role,
// also the role's handlers entry, templates and files directories.
std::unordered_set<std::string> ansible_include_refs(std::string_view text, std::string_view path);
// The roles that the `roles:` lists of a text apply.
std::unordered_set<std::string> ansible_role_names(std::string_view text);
// The role whose directory holds the path: the component after the first
// "roles" that has one.
std::optional<std::string> ansible_role_of_path(std::string_view path);

}  // namespace quorvel
