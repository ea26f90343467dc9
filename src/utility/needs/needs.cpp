#include "utility/needs/needs.h"

#include <algorithm>

#include "languages/stop_words.h"
#include "types/arena_texts.h"
#include "types/test_path.h"
#include "util/order.h"
#include "util/paths.h"
#include "util/stop_poll.h"
#include "util/text.h"
#include "utility/needs/patterns.h"
#include "utility/needs/relatedness.h"

namespace quorvel {

std::string NeedTable::key(std::string_view role, std::string_view name) {
  std::string k;
  k.reserve(role.size() + 1 + name.size());
  k.append(role).push_back('\0');
  k.append(name);
  return k;
}

bool NeedTable::insert(std::string_view role, std::string name, SharedText path, double weight) {
  if (stopped_) return false;
  std::string k = key(role, name);
  if (stop_before_growing_ && keys_.grows_on_insert() && !keys_.contains(k) && stop_before_growing_()) {
    stopped_ = true;
    return false;
  }
  if (!keys_.insert(k)) return false;
  needs_.push_back(Need{std::string(role), std::move(name), std::move(path), weight});
  return true;
}

bool NeedTable::contains(std::string_view role, std::string_view name) const { return keys_.contains(key(role, name)); }

namespace {

constexpr std::string_view kStemNamedExtensions[] = {".kt", ".java", ".swift"};
constexpr std::string_view kTerraformExtensions[] = {".tf", ".tfvars", ".hcl"};
constexpr std::string_view kConfigExtensions[] = {".yaml", ".yml", ".json", ".toml", ".ini"};
constexpr std::string_view kTerraformKeywords[] = {"var",   "data",   "path",  "each",     "self",
                                                   "local", "count", "module", "terraform"};

template <size_t N>
bool one_of(std::string_view value, const std::string_view (&list)[N]) {
  return std::find(std::begin(list), std::end(list), value) != std::end(list);
}

bool stop_word(const std::string& name) { return code_stop_words().count(name) > 0; }

std::string lowered_group(std::string_view line, const RegexMatch& m, size_t group) {
  return to_lower(m.group(line, group));
}

bool local_js_module(std::string_view module) {
  return module.starts_with(".") || (module.size() >= 2 && (module.starts_with("@/") || module.starts_with("~/")));
}

ArenaTextSet need_names(const NeedTable& table) {
  ArenaTextSet names;
  for (const Need& n : table.needs()) names.insert(n.name);
  return names;
}

}  // namespace

namespace {

// The derivation's loops ask the caller's stop once every so many steps.
constexpr uint64_t kStepsPerPoll = kStopPeriods.scans;

}  // namespace

std::vector<Need> compute_needs(std::span<const Fragment> fragments, const CoreSet& core, std::string_view diff_text,
                                const std::function<bool()>& stopped, uint64_t max_needs) {
  const NeedWeights& w = kNeedWeights;
  StopPoll poll(stopped, kStepsPerPoll);
  const std::vector<std::string_view> lines = changed_diff_lines(diff_text, [&] { return poll.should_stop_now(); });
  if (poll.should_stop()) return {};
  // The tables by name keep their texts in arenas: a derivation stopped on a
  // change of a million files frees a few blocks, not one or more per name.
  // The table and the changed names grow to millions on such a change:
  // each growth looks at the run first (the derivation then gives up at its
  // next poll).
  NeedTable table([&] { return poll.should_stop_now(); });
  ArenaTextSet changed_names;
  ArenaTextSet external;
  ArenaTextSet stem_named_paths;

  // Impact: the changed definitions, by label (or the file stem of a
  // label-less Kotlin, Java or Swift fragment).
  for (const Fragment& f : fragments) {
    if (poll.should_stop()) return {};
    if (!core.count(f.id)) continue;
    std::string name;
    if (f.label) {
      name = to_lower(*f.label);
    } else {
      if (!one_of(lowercase_extension(f.path()), kStemNamedExtensions)) continue;
      name = to_lower(file_stem_string(f.path()));
      if (name.size() < w.min_name_len) continue;
      if (!stem_named_paths.insert(f.path())) continue;
    }
    if (changed_names.grows_on_insert() && poll.should_stop_now()) return {};
    changed_names.insert(name);
    table.insert("impact", std::move(name), f.id.path, w.impact_weight);
  }

  // Names imported from packages: never needs of the call step.
  const auto add_external = [&external](std::string_view list) {
    for (const std::string& name : parse_imported_names(list)) external.insert(name);
  };
  for (std::string_view line : lines) {
    if (poll.should_stop()) return {};
    js_named_import_regex().for_each(line, [&](const RegexMatch& m) {
      if (!m.group(line, 2).starts_with(".")) add_external(m.group(line, 1));
      return true;
    });
    py_from_import_regex().for_each(line, [&](const RegexMatch& m) {
      if (!m.group(line, 1).starts_with(".")) add_external(m.group(line, 2));
      return true;
    });
  }

  // Calls and signatures.
  for (std::string_view line : lines) {
    if (poll.should_stop()) return {};
    if (is_comment_line(line)) continue;
    call_name_regex().for_each(line, [&](const RegexMatch& m) {
      std::string name = lowered_group(line, m, 1);
      if (name.size() < w.min_name_len || stop_word(name) || builtin_call_names().count(name) || external.count(name))
        return true;
      table.insert("definition", std::move(name), nullptr, w.call_weight);
      return true;
    });
    type_annotation_regex().for_each(line, [&](const RegexMatch& m) {
      add_signature_need(m.group(line, 1), external, table);
      return true;
    });
    type_argument_regex().for_each(line, [&](const RegexMatch& m) {
      add_signature_need(m.group(line, 1), external, table);
      return true;
    });
  }

  // Local imports.
  for (std::string_view line : lines) {
    if (poll.should_stop()) return {};
    js_import_regex().for_each(line, [&](const RegexMatch& m) {
      if (!local_js_module(m.group(line, 3))) return true;
      if (m.has(1))
        add_import_definition_needs(parse_imported_names(m.group(line, 1)), table);
      else
        add_import_definition_needs({lowered_group(line, m, 2)}, table);
      return true;
    });
    py_from_import_regex().for_each(line, [&](const RegexMatch& m) {
      if (m.group(line, 1).starts_with(".")) add_import_definition_needs(parse_imported_names(m.group(line, 2)), table);
      return true;
    });
  }

  // Invariants.
  for (std::string_view line : lines) {
    if (poll.should_stop()) return {};
    invariant_call_regex().for_each(line, [&](const RegexMatch& m) {
      std::string name = lowered_group(line, m, 1);
      if (name.size() >= w.min_name_len && !stop_word(name))
        table.insert("invariant", std::move(name), nullptr, w.invariant_weight);
      return true;
    });
  }

  // Tests of what changed or of what the change needs.
  for (const Fragment& f : fragments) {
    if (poll.should_stop()) return {};
    if (!f.label) continue;
    std::string label = to_lower(*f.label);
    if (!is_test_path(f.path()) && !label.starts_with("test_")) continue;
    std::string subject = label.starts_with("test_") ? label.substr(5) : label;
    if (changed_names.count(subject) || table.contains("definition", subject))
      table.insert("test", std::move(subject), nullptr, w.test_weight);
  }

  // Terraform references, when the change touches Terraform.
  const bool terraform = std::any_of(core.begin(), core.end(), [](const FragmentId& id) {
    return one_of(lowercase_extension(id.path_str()), kTerraformExtensions);
  });
  if (terraform) {
    for (std::string_view line : lines) {
      if (poll.should_stop()) return {};
      tf_var_ref_regex().for_each(line, [&](const RegexMatch& m) {
        std::string name = lowered_group(line, m, 1);
        if (name.size() >= w.min_name_len && !stop_word(name))
          table.insert("definition", std::move(name), nullptr, w.call_weight);
        return true;
      });
      tf_attribute_ref_regex().for_each(line, [&](const RegexMatch& m) {
        const std::string type = lowered_group(line, m, 1);
        if (one_of(type, kTerraformKeywords)) return true;
        table.insert("definition", type + "." + lowered_group(line, m, 2), nullptr, w.local_import_weight);
        return true;
      });
    }
  }

  // Background vocabulary of changed configuration files.
  bool any_core = false, all_config = true;
  for (const Fragment& f : fragments) {
    if (poll.should_stop()) return {};
    if (!core.count(f.id)) continue;
    any_core = true;
    if (!one_of(lowercase_extension(f.path()), kConfigExtensions)) all_config = false;
  }
  if (any_core && all_config) {
    const ArenaTextSet names = need_names(table);
    // Only the names not taken yet are sorted and inserted: files that repeat
    // one document would otherwise copy and sort the same words per fragment.
    ArenaTextSet taken;
    std::vector<std::string_view> fresh;
    for (const Fragment& f : fragments) {
      if (poll.should_stop()) return {};
      if (!core.count(f.id) || !f.identifiers) continue;
      fresh.clear();
      for (std::string_view id : *f.identifiers)
        if (id.size() >= w.min_config_identifier_len && !names.count(id) && !taken.count(id)) fresh.push_back(id);
      std::sort(fresh.begin(), fresh.end());
      for (std::string_view id : fresh) {
        taken.insert(id);
        table.insert("background", std::string(id), nullptr, w.config_background_weight);
      }
    }
  }

  // Words of the changed lines, in byte order: the fallback definitions, or
  // background.
  if (poll.should_stop_now()) return {};
  const std::optional<ArenaTextSet> found = changed_line_words(lines, [&] { return poll.should_stop_now(); });
  if (!found) return {};
  const std::optional<std::vector<std::string_view>> sorted_words = found->sorted([&] { return poll.should_stop_now(); });
  if (!sorted_words) return {};
  const std::vector<std::string_view>& words = *sorted_words;
  // The words' needs share their role and weight, so the cap keeps them by
  // name, in the words' byte order: past the first max_needs of them none can
  // stay. One more is made, so that the cap still cuts (and says so).
  const size_t word_needs = max_needs < words.size() ? static_cast<size_t>(max_needs) + 1 : words.size();
  if (table.empty()) {
    std::vector<Need> out;
    out.reserve(word_needs);
    for (std::string_view word : words) {
      if (out.size() == word_needs) break;
      if (poll.should_stop()) return {};
      out.push_back(Need{"definition", std::string(word), nullptr, w.fallback_definition_weight});
    }
    return out;
  }
  // The words that no need names yet, against the names before any insert.
  std::vector<std::string_view> background;
  {
    Arena arena;
    auto& names = arena_table<ArenaTextSet::Table>(arena);
    names.reserve(table.needs().size());
    for (const Need& n : table.needs()) {
      if (poll.should_stop()) return {};
      names.insert(n.name);
    }
    for (std::string_view word : words) {
      if (background.size() == word_needs) break;
      if (poll.should_stop()) return {};
      if (!names.count(word)) background.push_back(word);
    }
  }
  for (std::string_view word : background) {
    if (poll.should_stop()) return {};
    table.insert("background", std::string(word), nullptr, w.background_weight);
  }
  // A table stopped on its last inserts says so here.
  if (poll.should_stop_now()) return {};
  return std::move(table).take();
}

bool cap_needs(std::vector<Need>& needs, uint64_t max_needs) {
  if (needs.size() <= max_needs) return false;
  const auto first = [](const Need& a, const Need& b) {
    if (int c = total_order_cmp(a.weight, b.weight); c != 0) return c > 0;
    if (a.role != b.role) return a.role < b.role;
    return a.name < b.name;
  };
  // Only the kept needs are sorted: a large change has millions, and the
  // cap runs after a stop too.
  const auto cut = needs.begin() + static_cast<std::ptrdiff_t>(max_needs);
  std::nth_element(needs.begin(), cut, needs.end(), first);
  needs.erase(cut, needs.end());
  std::sort(needs.begin(), needs.end(), first);
  return true;
}

}  // namespace quorvel
