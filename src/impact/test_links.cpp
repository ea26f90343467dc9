#include "impact/test_links.h"

#include <algorithm>
#include <memory_resource>
#include <unordered_map>
#include <unordered_set>

#include "bindings/call_site.h"
#include "bindings/import_chain.h"
#include "facts/jvm/jvm_sources.h"
#include "git/git_text.h"
#include "impact/call_binding.h"
#include "impact/classify.h"
#include "impact/line_rules.h"
#include "impact/test_links_internal.h"
#include "languages/languages.h"
#include "types/arena_texts.h"
#include "types/test_path.h"
#include "util/paths.h"
#include "util/text.h"

namespace quorvel {
namespace {

// Direct-test searches that scan the test texts before they are indexed.
constexpr size_t kScansBeforeWordIndex = 16;

constexpr std::string_view kJvmRegistrations[] = {
    "RequestMapping", "GetMapping",       "PostMapping",       "PutMapping",       "DeleteMapping",
    "PatchMapping",   "Scheduled",        "EventListener",     "TransactionalEventListener",
    "KafkaListener",  "RabbitListener",   "JmsListener",       "SqsListener",      "ExceptionHandler",
    "MessageMapping", "SubscribeMapping", "QueryMapping",      "MutationMapping",  "SubscriptionMapping",
    "SchemaMapping",  "BatchMapping",     "Bean",              "PostConstruct",    "PreDestroy",
    "Tool",           "GET",              "POST",              "PUT",              "DELETE",
    "PATCH",          "HEAD",             "OPTIONS",           "Get",              "Post",
    "Put",            "Delete",           "Patch"};

constexpr std::string_view kNonRegistering[] = {
    "property",       "staticmethod",      "classmethod",        "dataclass",         "abstractmethod",
    "override",       "cached_property",   "wraps",              "lru_cache",         "cache",
    "total_ordering", "final",             "overload",           "contextmanager",    "asynccontextmanager",
    "Override",       "Deprecated",        "SuppressWarnings",   "FunctionalInterface", "setter",
    "getter",         "deleter",           "s",                  "attrs",             "define",
    "frozen",         "mutable",           "unique",             "Data",              "Value",
    "Getter",         "Setter",            "Builder",            "Slf4j",             "ToString",
    "EqualsAndHashCode", "NoArgsConstructor", "AllArgsConstructor", "RequiredArgsConstructor"};

template <size_t N>
bool in_table(const std::string_view (&table)[N], std::string_view name) {
  return std::find(std::begin(table), std::end(table), name) != std::end(table);
}

bool semantic_forward_edge(const FragmentGraph& graph, const FragmentId& from, const FragmentId& to) {
  if (edge_category_between(graph, from, to) != EdgeCategory::Semantic) return false;
  const double forward = edge_weight_between(graph, from, to).value_or(0.0);
  const double back = edge_weight_between(graph, to, from).value_or(0.0);
  return forward > back;
}

std::optional<TestLink> search_test_link(ImpactIndex& index, const Fragment& f) {
  if (std::optional<std::string> direct = find_direct_test(index, f)) return TestLink{*direct, std::nullopt};
  const FragmentGraph& graph = index.state.scored.graph;
  if (!graph.adjacency || graph.node_index().empty()) return std::nullopt;
  const CsrAdjacency& reverse = graph.adjacency->reverse;
  std::vector<const Fragment*> frontier{&f};
  FragmentIdSet visited{f.id};
  for (int hop = 0; hop < kTestLinkHops; ++hop) {
    std::vector<const Fragment*> next;
    for (const Fragment* n : frontier) {
      auto row = reverse.node_index().find(n->id);
      if (row == reverse.node_index().end()) continue;
      for (uint32_t m : reverse.row_targets(row->second)) {
        const FragmentId& mid = reverse.nodes()[m];
        if (visited.count(mid) || !semantic_forward_edge(graph, mid, n->id)) continue;
        const Fragment* mf = index.fragment(mid);
        if (!mf || !calls_definition(index, *mf, *n)) continue;
        visited.insert(mid);
        next.push_back(mf);
      }
    }
    for (const Fragment* m : next) {
      if (is_test_path(index.rel(*m))) return TestLink{std::string(index.rel(*m)), std::nullopt};
      if (std::optional<std::string> direct = find_direct_test(index, *m)) return TestLink{*direct, m->label};
    }
    frontier = std::move(next);
  }
  return std::nullopt;
}

}  // namespace

// The test files by what module_referenced reads of a referring file: its
// normalised path, its directory, its identifier words and the whole words
// of its import lines; and each file's positions in test_fragments.
struct TestFileNames {
  using Files = std::pmr::unordered_map<std::string_view, std::pmr::vector<uint32_t>>;
  // The tables and the texts made for them live in the arena: an index let
  // go after a stopped run on a huge change frees a few large blocks, not
  // several per file or word. The words are views of the fragments' own.
  Arena arena;
  std::pmr::vector<std::string_view>& files = arena_table<std::pmr::vector<std::string_view>>(arena);
  Files& by_path = arena_table<Files>(arena);
  Files& by_dir = arena_table<Files>(arena);
  Files& by_word = arena_table<Files>(arena);
  Files& by_import_word = arena_table<Files>(arena);
  std::pmr::vector<std::pmr::vector<uint32_t>>& fragments_of =  // per file
      arena_table<std::pmr::vector<std::pmr::vector<uint32_t>>>(arena);
};

namespace {

TestFileNames& test_file_names(ImpactIndex& index) {
  if (index.test_file_names) return *index.test_file_names;
  auto names = std::make_shared<TestFileNames>();
  // The files' numbers, keyed by views of the index's paths, live in an
  // arena: a stopped run on a huge change frees a few large blocks, not one
  // or two per file.
  Arena arena;
  auto& id_of = arena_table<std::pmr::unordered_map<std::string_view, uint32_t>>(arena);
  for (uint32_t i = 0; i < index.test_fragments.size(); ++i) {
    const std::string_view file = index.rel(*index.test_fragments[i]);
    auto [it, added] = id_of.emplace(file, static_cast<uint32_t>(names->files.size()));
    if (added) {
      names->files.push_back(keep_text(names->arena, file));
      names->fragments_of.emplace_back();
    }
    names->fragments_of[it->second].push_back(i);
  }
  // The entry of a text, kept in the arena when it is new.
  auto entry = [&](TestFileNames::Files& map, std::string_view text) -> std::pmr::vector<uint32_t>& {
    if (auto it = map.find(text); it != map.end()) return it->second;
    return map[keep_text(names->arena, text)];
  };
  for (uint32_t id = 0; id < names->files.size(); ++id) {
    const std::string_view file = names->files[id];
    entry(names->by_path, normalized_path(file, LeadingDot::Dropped)).push_back(id);
    entry(names->by_dir, parent_at_last_slash(file)).push_back(id);
    for (std::string_view word : index.identifiers_of(file)) names->by_word[word].push_back(id);
    std::unordered_set<std::string> import_words;
    for (const Fragment* f : index.fragments_of(file))
      for (std::string_view raw : split_lines(*f->content)) {
        std::string_view line = trim_leading_whitespace(raw);
        if (!line.starts_with("from ") && !line.starts_with("import ") && !line.starts_with("use ")) continue;
        any_whole_word(line, [&](std::string_view w) {
          import_words.emplace(w);
          return false;
        });
      }
    for (const std::string& word : import_words) entry(names->by_import_word, word).push_back(id);
  }
  index.test_file_names = std::move(names);
  return *index.test_file_names;
}

// The positions in test_fragments, ascending, of the test fragments whose
// files may refer to the module of `def_rel` by name, as module_referenced
// judges it (the same file, its directory, its stem or, for an entry file,
// its directory's name among their words, or its directory's name on an
// import line); none when that cannot narrow them (a stem too short or
// unreadable, which module_referenced takes as a reference).
std::optional<std::vector<uint32_t>> tests_that_may_name(ImpactIndex& index, std::string_view def_rel) {
  const std::string_view raw_stem = stem_at_last_slash(def_rel);
  if (raw_stem.empty() || !is_valid_utf8(raw_stem)) return std::nullopt;
  const std::string stem = to_lower(raw_stem);
  if (stem.size() < 2) return std::nullopt;
  const TestFileNames& names = test_file_names(index);
  std::vector<uint32_t> files;
  auto add = [&](const TestFileNames::Files& map, std::string_view key) {
    if (auto it = map.find(key); it != map.end()) files.insert(files.end(), it->second.begin(), it->second.end());
  };
  const std::string_view dir = parent_at_last_slash(def_rel);
  const std::string_view dir_name = file_name_at_last_slash(dir);
  add(names.by_path, normalized_path(def_rel, LeadingDot::Dropped));
  add(names.by_dir, dir);
  add(names.by_word, stem);
  if (!dir.empty() && is_valid_utf8(dir_name)) {
    if (is_entry_stem(stem)) add(names.by_word, to_lower(dir_name));
    add(names.by_import_word, dir_name);
  }
  std::sort(files.begin(), files.end());
  files.erase(std::unique(files.begin(), files.end()), files.end());
  std::vector<uint32_t> out;
  for (uint32_t file : files) out.insert(out.end(), names.fragments_of[file].begin(), names.fragments_of[file].end());
  std::sort(out.begin(), out.end());
  return out;
}

// Whether no file can take the import-binding road to `rel` (a file outside
// every binding language, Kotlin and Go): a test then calls it only if it
// names its module.
bool outside_binding_model(std::string_view rel) {
  return binding_language(rel) == BindingLanguage::Other && !is_kotlin_path(rel) && !extension_is(rel, {"go"});
}

}  // namespace

std::optional<TestLink> find_test_links(ImpactIndex& index, const Fragment& fragment) {
  if (auto it = index.test_memo.find(fragment.id); it != index.test_memo.end()) return it->second;
  std::optional<TestLink> link = search_test_link(index, fragment);
  index.test_memo.emplace(fragment.id, link);
  return link;
}

std::optional<std::string> find_direct_test(ImpactIndex& index, const Fragment& fragment) {
  if (is_test_path(index.rel(fragment))) return std::string(index.rel(fragment));
  if (!fragment.label) return std::nullopt;
  std::string_view name = label_base_name(*fragment.label);
  if (name.size() < 3) return std::nullopt;
  // A definition outside the binding model is called only from files that
  // name its module: only their test fragments are looked at.
  if (outside_binding_model(index.rel(fragment)))
    if (std::optional<std::vector<uint32_t>> near = tests_that_may_name(index, index.rel(fragment))) {
      for (uint32_t i : *near) {
        const Fragment& t = *index.test_fragments[i];
        if (t.content->view().find(name) != std::string_view::npos && calls_definition(index, t, fragment))
          return std::string(index.rel(t));
      }
      return std::nullopt;
    }
  // After a few full scans the test texts are indexed by their words, so
  // that each further name costs a lookup rather than a scan of every test.
  if (!index.test_words && WordSubstringIndex::accepts(name) && ++index.test_word_scans > kScansBeforeWordIndex) {
    std::vector<std::string_view> texts;
    texts.reserve(index.test_fragments.size());
    for (const Fragment* t : index.test_fragments) texts.push_back(*t->content);
    index.test_words = std::make_unique<WordSubstringIndex>(texts);
  }
  if (index.test_words && WordSubstringIndex::accepts(name)) {
    for (uint32_t i : index.test_words->texts_containing(name))
      if (calls_definition(index, *index.test_fragments[i], fragment))
        return std::string(index.rel(*index.test_fragments[i]));
    return std::nullopt;
  }
  for (const Fragment* t : index.test_fragments)
    if (t->content->view().find(name) != std::string_view::npos && calls_definition(index, *t, fragment))
      return std::string(index.rel(*t));
  return std::nullopt;
}

bool calls_definition(ImpactIndex& index, const Fragment& candidate, const Fragment& target) {
  if (!target.label) return false;
  std::string_view name = label_base_name(*target.label);
  const std::string_view c = index.rel(candidate);
  const std::string_view t = index.rel(target);
  if (!same_language_family(c, t)) return false;
  if (binding_model_applies(c, t)) {
    // A text-walk Binds lands on a file the candidate's names can reach.
    if (uses_text_binding(candidate, target) && !may_bind_to(index.binding, std::string(c), *candidate.content, t))
      return false;
    return resolve_call_site_binding(index, candidate, target, name).grade == BindingGrade::Binds;
  }
  return module_reachable(index, c, t) && mentions_in_code(candidate, name, ReceiverScope{}) &&
         module_referenced(index, c, name, t);
}

std::optional<std::string> decorator_registration(std::string_view content) {
  for (std::string_view raw : split_every(content, '\n')) {
    std::string_view line = trim_whitespace(raw);
    if (line.empty()) continue;
    if (line[0] != '@') return std::nullopt;
    std::string_view full = annotation_full_name(line);
    std::string_view key = full.substr(full.rfind('.') == std::string_view::npos ? 0 : full.rfind('.') + 1);
    if (in_table(kNonRegistering, key)) continue;
    if (full.size() > 6 && full.substr(0, 7) == "pytest.") continue;
    return std::string(full);
  }
  return std::nullopt;
}

std::optional<std::string> framework_registration(ImpactIndex& index, const Fragment& definition) {
  const std::string_view rel = index.rel(definition);
  const auto& file_fragments = index.fragments_of(rel);
  const std::string lower = to_lower_ascii(rel);
  auto ends = [&](std::string_view s) { return lower.size() >= s.size() && lower.compare(lower.size() - s.size(), s.size(), s) == 0; };
  const ExtensionSet& jvm = jvm_class_source_extensions();
  if (std::any_of(jvm.begin(), jvm.end(), ends)) {
    std::vector<std::string> names;
    std::optional<KotlinTarget> declaration;
    if (is_kotlin_path(rel)) declaration = kotlin_definition(index, definition);
    names = declaration ? declaration->annotations : leading_annotation_names(*definition.content);
    for (const std::string& name : names) {
      if (!in_table(kJvmRegistrations, name)) continue;
      for (const Fragment* f : file_fragments)
        if (imports_framework_member(*f->content, name)) return name;
    }
    return std::nullopt;
  }
  if (std::optional<std::string> own = decorator_registration(*definition.content)) return own;
  if (const Fragment* type = enclosing_type(definition, file_fragments)) return decorator_registration(*type->content);
  return std::nullopt;
}

}  // namespace quorvel
