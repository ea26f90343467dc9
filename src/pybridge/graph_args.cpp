/*
 * Reads the graph functions' shared arguments by name and turns them into engine values. A null
 * pointer or an empty outer optional means a Python exception is already set, so the caller just
 * returns. The export view takes the project first, then the level, and stops at the first
 * failure.
 */
#include "pybridge/graph_args.h"

#include "edges/base.h"
#include "pybridge/classes.h"
#include "pybridge/errors.h"

namespace quorvel::py {

const ProjectGraph* project_graph_arg(const ParsedArgs& args) {
  return native_as<ProjectGraph>(args.object("pg"), PyClass::ProjectGraph);
}

std::optional<QuotientLevel> level_arg(const ParsedArgs& args) {
  const std::string& text = args.str("level");
  std::optional<QuotientLevel> level = quotient_level_from_text(text);
  if (!level) raise(PyExc_ValueError, "unknown quotient level: " + text);
  return level;
}

std::optional<CategoryFilter> edge_filter_arg(const ParsedArgs& args) {
  std::optional<std::vector<std::string>> names = args.opt_str_list("edge_types");
  // Built in place so that the outer optional is filled and the filter inside it empty; a plain
  // nullopt would read as a failure.
  if (!names) return std::optional<CategoryFilter>(std::in_place, std::nullopt);
  CategorySet set{};
  for (const std::string& name : *names) {
    const EdgeCategory category = edge_category_from_name(name);
    // Every unknown text maps to generic; only "generic" itself means it.
    if (category == EdgeCategory::Generic && name != "generic") {
      raise(PyExc_ValueError, "unknown edge category: " + name);
      return std::nullopt;
    }
    // A name listed twice sets the same flag again, so duplicates are harmless.
    set[static_cast<size_t>(category)] = true;
  }
  return CategoryFilter{set};
}

std::optional<GraphExportView> export_view_arg(const ParsedArgs& args) {
  const ProjectGraph* project = project_graph_arg(args);
  if (!project) return std::nullopt;
  const std::optional<QuotientLevel> level = level_arg(args);
  if (!level) return std::nullopt;
  return build_graph_export_view(*project, *level);
}

}  // namespace quorvel::py
