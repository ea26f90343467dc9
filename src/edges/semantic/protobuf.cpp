// Protocol Buffers edges and related files.
#include "edges/semantic/protobuf.h"

#include "edges/helpers_references.h"
#include "edges/helpers_semantic.h"
#include "edges/semantic/capture_sets.h"
#include "edges/semantic/protobuf_internal.h"
#include "edges/weights.h"
#include "types/arena_texts.h"
#include "util/paths.h"
#include "util/regex.h"

namespace quorvel {

namespace {

// The modifier is optional and a map's key is skipped: `repeated Item items` gives `Item` and
// `map<string, Address> homes` gives `Address`. Scalars such as `string` start in lower case and
// do not match.
const LazyRegex kProtoFieldType(R"re((?m)^\s*(?:repeated\s+|optional\s+|required\s+|map<\w+,\s*)?([A-Z]\w+))re");
// A call's request and response are two separate matches: `rpc Get(GetRequest) returns (stream
// Item)` gives `GetRequest`, then `Item`.
const LazyRegex kProtoRpcType(R"re((?:returns\s*\(|rpc\s+\w+\s*\()\s*(?:stream\s+)?([A-Z]\w+))re");

}  // namespace

bool is_proto_path(std::string_view path) { return lowercase_extension(path) == ".proto"; }

ProtoTypeReferences proto_type_references(std::string_view text) {
  ProtoTypeReferences out;
  insert_capture_group1(kProtoFieldType, text, out.all);
  insert_capture_group1(kProtoRpcType, text, out.rpc);
  // Makes `all` a superset of `rpc`. build walks `all` alone and consults `rpc` just to choose the
  // weight, so a type used in calls but in no field would otherwise get no link.
  out.all.insert(out.rpc.begin(), out.rpc.end());
  return out;
}

EdgeMap ProtobufEdgeBuilder::build(std::span<const Fragment> fragments, RepoRoot root) const {
  const std::vector<const Fragment*> protos = fragments_where(fragments, is_proto_path);
  EdgeMap edges;
  if (protos.empty()) return edges;
  const EdgeTypeWeight& w_import = edge_type_weight("proto_import");
  const double w_message = edge_type_weight("proto_message_ref").weight;
  const double w_rpc = edge_type_weight("proto_service_rpc").weight;
  // The reverse factor of proto_import is used for message and rpc links as well.
  const double reverse = w_import.reverse_factor;

  const ReferenceIndex index = build_file_name_index(fragments, root);
  NameMap definitions;
  // Each file's own names live in an arena: a build stopped with them full
  // frees a few large blocks, not several per file.
  Arena arena;
  // Both levels are pmr containers, so the vector passes its memory resource on to the sets it
  // creates, and their nodes land in the arena too.
  auto& own = arena_table<std::pmr::vector<std::pmr::unordered_set<std::string_view>>>(arena);
  // Sized before filling, so that `own[i]` always belongs to `protos[i]`.
  own.resize(protos.size());
  for (size_t i = 0; i < protos.size(); ++i) {
    CaptureSet names = capture_group1_set(kProtoDef, content_of(*protos[i]));
    // Must come before the next statement, which moves `names` away. The set holds views, so each
    // text is first kept in the arena.
    for (const std::string& name : names) own[i].insert(keep_text(arena, name));
    index_names(definitions, std::move(names), protos[i]->id);
  }
  drop_crowded_names(definitions);
  FragmentPoller poller;
  for (size_t i = 0; i < protos.size(); ++i) {
    // On a stop the edges gathered so far are still returned.
    if (poller.should_stop_at(i, edges)) break;
    const Fragment& f = *protos[i];
    const std::string_view text = content_of(f);
    // Imports are resolved through the file index, which covers all fragments; the type names
    // below go through the definitions instead.
    for (const std::string& path : capture_group1_set(kProtoImport, text))
      link_reference(f.id, path, index, edges, w_import.weight, reverse);
    const ProtoTypeReferences refs = proto_type_references(text);
    // Names the fragment defines itself are skipped. A type used both as a field and in a call is
    // linked once, with the rpc weight.
    for (const std::string& name : refs.all)
      if (!own[i].count(name))
        link_to_definitions(definitions, name, f.id, edges, refs.rpc.count(name) ? w_rpc : w_message, reverse);
  }
  return edges;
}

std::vector<std::string> ProtobufEdgeBuilder::related_files(std::span<const std::string> changed,
                                                            std::span<const std::string> candidates, RepoRoot root,
                                                            const FileTextIndex* texts) const {
  // Imports alone decide here; type names play no part, and a file without text adds nothing.
  return related_by_references(changed, candidates, root, texts, is_proto_path,
                               [](const RelatedPath&, const std::string* text, std::unordered_set<std::string>& refs) {
                                 if (text) insert_capture_group1(kProtoImport, *text, refs);
                               });
}

std::unique_ptr<EdgeBuilder> make_protobuf_edge_builder() { return std::make_unique<ProtobufEdgeBuilder>(); }

}  // namespace quorvel
