#pragma once
// Protocol Buffers edges: an import of another ".proto" file links to that
// file (`proto_import`), a message or enum used as a field type links to the
// fragment that defines it (`proto_message_ref`), and the request or response
// type of an rpc to its definition (`proto_service_rpc`). Read with patterns;
// names are compared lower-cased.
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "edges/base.h"

namespace quorvel {

// The type names a text uses: field types (a capitalised name that begins a
// line, after at most one label or a map's key type) and rpc types.
struct ProtoTypeReferences {
  std::unordered_set<std::string> all;
  std::unordered_set<std::string> rpc;  // the names an rpc pattern captured
};

class ProtobufEdgeBuilder final : public EdgeBuilder {
 public:
  EdgeMap build(std::span<const Fragment> fragments, RepoRoot root) const override;
  // The candidates that the changed ".proto" files import.
  std::vector<std::string> related_files(std::span<const std::string> changed,
                                         std::span<const std::string> candidates, RepoRoot root,
                                         const FileTextIndex* texts) const override;
  std::string name() const override { return builder_name_from_type("ProtobufEdgeBuilder"); }
  std::vector<std::string_view> emitted_kinds() const override {
    return {"proto_import", "proto_message_ref", "proto_service_rpc"};
  }
};

std::unique_ptr<EdgeBuilder> make_protobuf_edge_builder();

}  // namespace quorvel
