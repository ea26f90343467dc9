#include "impact/test_links.h"

#include <algorithm>

#include "impact/call_binding.h"
#include "impact/classify.h"
#include "impact/line_rules.h"
#include "util/text.h"
#include "edges/semantic/jvm_facts.h"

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
      if (is_test_path(index.rel(*m))) return TestLink{index.rel(*m), std::nullopt};
      if (std::optional<std::string> direct = find_direct_test(index, *m)) return TestLink{*direct, m->label};
    }
    frontier = std::move(next);
  }
  return std::nullopt;
}

}  // namespace

std::optional<TestLink> find_test_links(ImpactIndex& index, const Fragment& fragment) {
  if (auto it = index.test_memo.find(fragment.id); it != index.test_memo.end()) return it->second;
  std::optional<TestLink> link = search_test_link(index, fragment);
  index.test_memo.emplace(fragment.id, link);
  return link;
}

std::optional<std::string> find_direct_test(ImpactIndex& index, const Fragment& fragment) {
  if (is_test_path(index.rel(fragment))) return index.rel(fragment);
  if (!fragment.label) return std::nullopt;
  std::string_view name = label_base_name(*fragment.label);
  if (name.size() < 3) return std::nullopt;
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
      if (calls_definition(index, *index.test_fragments[i], fragment)) return index.rel(*index.test_fragments[i]);
    return std::nullopt;
  }
  for (const Fragment* t : index.test_fragments)
    if (t->content->find(name) != std::string::npos && calls_definition(index, *t, fragment)) return index.rel(*t);
  return std::nullopt;
}

bool calls_definition(ImpactIndex& index, const Fragment& candidate, const Fragment& target) {
  if (!target.label) return false;
  std::string_view name = label_base_name(*target.label);
  const std::string& c = index.rel(candidate);
  const std::string& t = index.rel(target);
  if (!same_language_family(c, t)) return false;
  if (binding_model_applies(c, t)) return resolve_call_site_binding(index, candidate, target, name).grade == kGradeBinds;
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
  const std::string& rel = index.rel(definition);
  const auto& file_fragments = index.fragments_of(rel);
  const std::string lower = to_lower_ascii(rel);
  auto ends = [&](std::string_view s) { return lower.size() >= s.size() && lower.compare(lower.size() - s.size(), s.size(), s) == 0; };
  if (ends(".java") || ends(".kt") || ends(".kts") || ends(".scala")) {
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
