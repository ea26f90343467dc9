// Prisma edges and related files.
#include "edges/semantic/prisma.h"

#include <algorithm>

#include "edges/helpers_references.h"
#include "edges/helpers_semantic.h"
#include "edges/semantic/capture_sets.h"
#include "edges/semantic/prisma_internal.h"
#include "edges/weights.h"
#include "util/paths.h"
#include "util/regex.h"
#include "util/text.h"

namespace quorvel {

namespace {

// Matches a block's own name as well as the types it uses, which is why build has to set the
// declared names aside.
const LazyRegex kPrismaTypeName(R"re(\b([A-Z]\w+)\b)re");
// No word boundary stands before `prisma`, so `this.prisma.user` matches, and so does a longer
// identifier that ends in `prisma`.
const LazyRegex kPrismaClient(R"re((?:prisma\.\w+|@prisma/client))re");
// The model a client call accesses (`prisma.user.findMany()` -> "user").
const LazyRegex kPrismaAccessor(R"re(prisma\.(\w+))re");

const std::unordered_set<std::string_view>& prisma_scalar_types() {
  // Built once, on first use; the views point into a string literal and stay valid.
  static const std::unordered_set<std::string_view> words =
      word_set("String Int Float Boolean DateTime Json Bytes BigInt Decimal");
  return words;
}

bool has_client_extension(std::string_view path) {
  const std::string ext = lowercase_extension(path);
  return ext == ".ts" || ext == ".js" || ext == ".tsx" || ext == ".jsx";
}

}  // namespace

bool is_prisma_schema_path(std::string_view path) { return lowercase_extension(path) == ".prisma"; }

// Decided for each fragment, not for the file: a part of a client file that mentions neither form
// gets no links. The extension is tested first, which spares other files the pattern search.
bool is_prisma_client_fragment(const Fragment& fragment) {
  return has_client_extension(fragment.path()) && kPrismaClient->is_match(content_of(fragment));
}

std::unordered_set<std::string> prisma_referenced_types(std::string_view text) {
  std::unordered_set<std::string> out;
  kPrismaTypeName->for_each(text, [&](const RegexMatch& m) {
    const std::string_view name = m.group(text, 1);
    // Of `author User` and `title String`, `User` is kept and `String` is dropped.
    if (!prisma_scalar_types().count(name)) out.emplace(name);
    return true;
  });
  return out;
}

EdgeMap PrismaEdgeBuilder::build(std::span<const Fragment> fragments, RepoRoot) const {
  const std::vector<const Fragment*> schema = fragments_where(fragments, is_prisma_schema_path);
  EdgeMap edges;
  // Without a schema there is nothing for client code to link to, so the client fragments are not
  // even scanned.
  if (schema.empty()) return edges;
  const EdgeTypeWeight& w_schema = edge_type_weight("prisma_schema");
  const EdgeTypeWeight& w_client = edge_type_weight("prisma_client");

  NameMap types;
  // Runs parallel to `schema`: entry i holds the names that fragment i declares.
  std::vector<CaptureSet> declared(schema.size());
  for (size_t i = 0; i < schema.size(); ++i) {
    declared[i] = prisma_declared_names(content_of(*schema[i]));
    // Passed without a move, because the loop after this one still needs `declared[i]`.
    index_names(types, declared[i], schema[i]->id);
  }
  drop_crowded_names(types);
  FragmentPoller poller;
  for (size_t i = 0; i < schema.size(); ++i) {
    if (poller.should_stop_at(i, edges)) return edges;
    // `model Post { author User }` refers to `Post` and `User`; `Post` is its own declaration and
    // is skipped, which leaves the link to `User`.
    for (const std::string& n : prisma_referenced_types(content_of(*schema[i])))
      if (!declared[i].count(n))
        link_to_definitions(types, n, schema[i]->id, edges, w_schema.weight, w_schema.reverse_factor);
  }

  // The targets of a client fragment on a large schema: one fragment per
  // schema file, in path order, and the blocks of the models it accesses.
  std::vector<FragmentId> schema_files;
  // A strict comparison: 16 schema fragments still get links from every client fragment, and 17
  // switch to the bounded form.
  const bool bounded = schema.size() > kPrismaClientFanOut;
  if (bounded) {
    for (const auto& [path, id] : representative_fragment_by_path_refs(schema)) schema_files.push_back(id);
    // Fixes the order of the targets, so that it does not depend on the order in which the map
    // above is walked.
    std::sort(schema_files.begin(), schema_files.end());
  }
  // Carries on the count of the schema loop, so the poller sees rising positions: with 20 schema
  // fragments, the first client fragment is number 20. Fragments that are not clients do not
  // advance it.
  size_t position = schema.size();
  for (const Fragment& c : fragments) {
    if (!is_prisma_client_fragment(c)) continue;
    if (poller.should_stop_at(position++, edges)) break;
    if (!bounded) {
      // At most 16 links per client fragment, since the unbounded form is limited to that many
      // schema fragments.
      for (const Fragment* s : schema)
        if (!(s->id == c.id)) add_edge_with_reverse(edges, c.id, s->id, w_client.weight, w_client.reverse_factor);
      continue;
    }
    for (const FragmentId& s : schema_files) add_edge_with_reverse(edges, c.id, s, w_client.weight, w_client.reverse_factor);
    // `prisma.user.findMany()` and a second call on `user` give one lookup of `user`. A fragment
    // that just imports `@prisma/client` has no accessor and gets the links to the schema files
    // alone.
    for (const std::string& model : capture_group1_set(kPrismaAccessor, content_of(c)))
      link_to_definitions(types, model, c.id, edges, w_client.weight, w_client.reverse_factor);
  }
  return edges;
}

std::vector<std::string> PrismaEdgeBuilder::related_files(std::span<const std::string> changed,
                                                          std::span<const std::string> candidates, RepoRoot root,
                                                          const FileTextIndex* texts) const {
  return related_by_references(changed, candidates, root, texts, is_prisma_schema_path,
                               [](const RelatedPath&, const std::string* text, std::unordered_set<std::string>& refs) {
                                 if (!text) return;
                                 // Takes in the names the schema itself declares too; unlike
                                 // build, nothing is set aside here.
                                 auto types = prisma_referenced_types(*text);
                                 refs.merge(types);
                                 // Added for every schema with text, even one that names no types.
                                 refs.insert("prisma");
                               });
}

std::unique_ptr<EdgeBuilder> make_prisma_edge_builder() { return std::make_unique<PrismaEdgeBuilder>(); }

}  // namespace quorvel
