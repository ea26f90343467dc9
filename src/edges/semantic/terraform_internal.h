#pragma once
// The test seams of edges/semantic/terraform.h: functions that its source file
// defines for its own use, declared here for the tests and benchmarks that
// check them.
#include "edges/semantic/terraform.h"

namespace quorvel {

// Whether the extension, lower-cased, is ".tf", ".tfvars" or ".hcl".
bool is_terraform_file(std::string_view path);
// The names assigned (`  name =`) inside the `locals {` blocks of a text,
// nested map keys included.
std::unordered_set<std::string> terraform_local_names(std::string_view text);
// The keys a text declares: variable, local and module names, and
// `type.name` of resources and data sources.
std::unordered_set<std::string> terraform_definitions(std::string_view text);
// Whether the text references one of the keys (`var.` and `local.`
// references to common names such as `region` do not count).
bool references_terraform_definitions(std::string_view text, const std::unordered_set<std::string>& definitions);

}  // namespace quorvel
