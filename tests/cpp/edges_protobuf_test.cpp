// Protocol Buffers edges and related files.
#include <gtest/gtest.h>

#include "edges/semantic/protobuf.h"
#include "edges/semantic/protobuf_internal.h"
#include "semantic_test_support.h"

namespace quorvel {
namespace {

using semantic_test::fragments;
using Names = std::unordered_set<std::string>;
using Paths = std::vector<std::string>;

// Pins the protobuf support at three levels: the type names read out of a text, the weighted edges
// built between fragments, and the files related to a change. The edges rest on those names and on
// import lines: a fragment that mentions a type is linked to the fragments that define it, and a
// type in an RPC signature weighs less than one in a field. Related files are matched through the
// import lines of the changed file.
TEST(EdgesProtobufRead, FieldAndRpcTypes) {
  const ProtoTypeReferences refs = proto_type_references(
      "  repeated Address addresses = 2;\n  optional Money price = 3;\n  map<string, Item> items = 4;\n"
      "  google.protobuf.Timestamp created_at = 5;\n  .pkg.Thing t = 6;\n  Outer.Inner x = 7;\n"
      "  rpc GetUser(GetUserRequest) returns (stream User);\n  ACTIVE = 1;\n  X y = 8;\n");
  // Package-qualified names give nothing, while Outer.Inner gives its first part, Outer. The
  // one-letter X is left out, and the enum value ACTIVE is taken as a reference too.
  EXPECT_EQ(refs.all, (Names{"Address", "Money", "Item", "Outer", "GetUserRequest", "User", "ACTIVE"}));
  EXPECT_EQ(refs.rpc, (Names{"GetUserRequest", "User"}));
}

TEST(EdgesProtobufBuild, ImportsMessagesAndRpcs) {
  const ProtobufEdgeBuilder proto;
  const EdgeMap edges = proto.build(
      fragments({
          {"proto/api.proto", "import \"common/types.proto\";\nimport public \"a/b.proto\";\nimport weak \"x.proto\";\n"
                              "import \"google/protobuf/timestamp.proto\";", 1},
          {"proto/api.proto", "service Users {\n  rpc Get(GetRequest) returns (User);\n}", 10},
          {"proto/api.proto", "message GetRequest {\n  Address where = 1;\n  User user = 2;\n}", 20},
          {"proto/common/types.proto", "message Address {\n  string line = 1;\n  message Inner {}\n  Inner i = 2;\n}"},
          {"proto/a/b.proto", "message User {\n  Status status = 1;\n}", 1},
          {"proto/a/b.proto", "enum Status {\n  ACTIVE = 1;\n}", 5},
          {"proto/x.proto", "message X {}"},
          {"proto/dup.proto", "message User {}"},
          {"proto/active.proto", "message Active {}"},
      }),
      std::nullopt);
  // A reverse edge has 0.4 of the forward weight: 0.65 gives 0.26 for an import, 0.55 gives 0.22
  // for an RPC type. User has two definers and the service links to both. The enum value ACTIVE
  // reaches message Active, so letter case does not matter in the match.
  semantic_test::expect_weights(edges,
                                {
                                    {"proto/api.proto:1", "proto/common/types.proto", 0.65},
                                    {"proto/common/types.proto", "proto/api.proto:1", 0.26},
                                    {"proto/api.proto:1", "proto/a/b.proto", 0.65},
                                    {"proto/api.proto:1", "proto/x.proto", std::nullopt},
                                    {"proto/api.proto:10", "proto/api.proto:20", 0.55},
                                    {"proto/api.proto:10", "proto/a/b.proto:1", 0.55},
                                    {"proto/api.proto:10", "proto/dup.proto", 0.55},
                                    {"proto/a/b.proto:1", "proto/api.proto:10", 0.22},
                                    // GetRequest uses User as a field type: a message reference.
                                    {"proto/api.proto:20", "proto/a/b.proto:1", 0.6},
                                    {"proto/api.proto:20", "proto/common/types.proto", 0.6},
                                    {"proto/a/b.proto:1", "proto/a/b.proto:5", 0.6},
                                    {"proto/a/b.proto:5", "proto/active.proto", 0.6},
                                    {"proto/dup.proto", "proto/a/b.proto:1", std::nullopt},
                                },
                                "protobuf");
  // The text both defines and mentions types, but its .txt path keeps it out of the build.
  EXPECT_TRUE(proto.build(fragments({{"a.txt", "message A { B b = 1; }"}}), std::nullopt).empty());
}

TEST(EdgesProtobufRelated, ImportedFiles) {
  semantic_test::Repo repo({
      {"proto/api.proto", "syntax = \"proto3\";\nimport \"common/types.proto\";\nmessage A { Money m = 1; }\n"},
      {"proto/common/types.proto", "message Money {}\n"},
  });
  const Paths candidates = {"proto/money.proto", "vendor/types.proto", "proto/common/types.proto",
                            "proto/api.proto"};
  const ProtobufEdgeBuilder proto;
  // An import is matched by its last path component, which is why vendor/types.proto is related as
  // well. The result keeps the order of the candidates, and the changed file itself is left out.
  EXPECT_EQ(semantic_test::related(proto, repo, {"proto/api.proto"}, candidates),
            (Paths{"vendor/types.proto", "proto/common/types.proto"}));
  // With both files changed, proto/common/types.proto is no longer a result, which leaves one.
  EXPECT_TRUE(semantic_test::related(proto, repo, {"proto/common/types.proto", "proto/api.proto"}, candidates)
                  .size() == 1);
}

}  // namespace
}  // namespace quorvel
