// GraphQL schema edges and related files.
#include "edges/semantic/graphql.h"

#include "edges/helpers_references.h"
#include "edges/helpers_semantic.h"
#include "edges/semantic/capture_sets.h"
#include "edges/semantic/graphql_internal.h"
#include "edges/weights.h"
#include "util/paths.h"
#include "util/regex.h"
#include "util/text.h"

namespace quorvel {

namespace {

// Picks type names out of GraphQL text with regular expressions and uses them twice. `build` first
// indexes which fragments define which names, then walks the fragments again and links uses and
// extensions to those definitions. `related_files` collects the same kinds of names and hands them
// to a shared helper that works on the candidates.
const LazyRegex kGraphqlFieldType(R"re(:\s*\[?([A-Z]\w+))re");
// The group stops at the first character that is not a word character, space or "&", such as "{":
// `implements Node & Entity {` captures "Node & Entity ", which `insert_pieces` splits and trims.
const LazyRegex kGraphqlImplements(R"re(implements\s+([\w\s&]+))re");
const LazyRegex kGraphqlUnion(R"re(union\s+\w+\s*=\s*([\w\s|]+))re");

const std::unordered_set<std::string_view>& graphql_builtin_scalars() {
  static const std::unordered_set<std::string_view> words = word_set("String Int Float Boolean ID");
  return words;
}

// Group 1 of every match split at `separator`, each piece trimmed, the
// non-empty pieces.
void insert_pieces(const LazyRegex& pattern, std::string_view text, char separator,
                   std::unordered_set<std::string>& out) {
  pattern->for_each(text, [&](const RegexMatch& m) {
    for (std::string_view piece : split_every(m.group(text, 1), separator)) {
      piece = trim_whitespace(piece);
      // A union may open with its separator: `union Hit = | User | Post` yields an empty first
      // piece, which must not become a name.
      if (!piece.empty()) out.emplace(piece);
    }
    return true;
  });
}

}  // namespace

bool is_graphql_path(std::string_view path) {
  const std::string ext = lowercase_extension(path);
  return ext == ".graphql" || ext == ".gql";
}

std::unordered_set<std::string> graphql_type_references(std::string_view text) {
  std::unordered_set<std::string> out;
  kGraphqlFieldType->for_each(text, [&](const RegexMatch& m) {
    const std::string_view name = m.group(text, 1);
    // Only field and argument types pass this filter: `id: ID` adds nothing, while `author:
    // [User!]` adds "User".
    if (!graphql_builtin_scalars().count(name)) out.emplace(name);
    return true;
  });
  insert_pieces(kGraphqlImplements, text, '&', out);
  insert_pieces(kGraphqlUnion, text, '|', out);
  return out;
}

EdgeMap GraphqlEdgeBuilder::build(std::span<const Fragment> fragments, RepoRoot) const {
  const std::vector<const Fragment*> schema = fragments_where(fragments, is_graphql_path);
  EdgeMap edges;
  if (schema.empty()) return edges;
  const EdgeTypeWeight& w_ref = edge_type_weight("graphql_type_ref");
  const double w_extend = edge_type_weight("graphql_extend").weight;
  // Extension edges use this factor too, so changing the reverse factor of `graphql_type_ref`
  // changes both kinds.
  const double reverse = w_ref.reverse_factor;

  NameMap definitions;
  std::vector<CaptureSet> own(schema.size());
  for (size_t i = 0; i < schema.size(); ++i) {
    own[i] = capture_group1_set(kGraphqlTypeDef, content_of(*schema[i]));
    index_names(definitions, own[i], schema[i]->id);
  }
  // Must follow the whole indexing loop, since a name's list of definitions is complete only then.
  // The linking loop also needs the full index to reach definitions in later fragments.
  drop_crowded_names(definitions);
  FragmentPoller poller;
  for (size_t i = 0; i < schema.size(); ++i) {
    if (poller.should_stop_at(i, edges)) break;
    const Fragment& f = *schema[i];
    const std::string_view text = content_of(f);
    for (const std::string& name : capture_group1_set(kGraphqlExtend, text))
      link_to_definitions(definitions, name, f.id, edges, w_extend, reverse);
    for (const std::string& name : graphql_type_references(text))
      if (!own[i].count(name)) link_to_definitions(definitions, name, f.id, edges, w_ref.weight, reverse);
  }
  return edges;
}

std::vector<std::string> GraphqlEdgeBuilder::related_files(std::span<const std::string> changed,
                                                           std::span<const std::string> candidates, RepoRoot root,
                                                           const FileTextIndex* texts) const {
  return related_by_references(changed, candidates, root, texts, is_graphql_path,
                               [](const RelatedPath&, const std::string* text, std::unordered_set<std::string>& refs) {
                                 if (!text) return;
                                 auto types = graphql_type_references(*text);
                                 refs.merge(types);
                                 // The patterns above do not catch the name in `extend type User
                                 // {`, so extended types are added separately.
                                 insert_capture_group1(kGraphqlExtend, *text, refs);
                               });
}

std::unique_ptr<EdgeBuilder> make_graphql_edge_builder() { return std::make_unique<GraphqlEdgeBuilder>(); }

}  // namespace quorvel
