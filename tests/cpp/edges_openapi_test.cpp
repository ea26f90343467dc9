// OpenAPI edges and related files.
#include <gtest/gtest.h>

#include "edges/semantic/openapi.h"
#include "semantic_test_support.h"

namespace quorvel {
namespace {

using semantic_test::fragments;
using Names = std::unordered_set<std::string>;
using Paths = std::vector<std::string>;

TEST(EdgesOpenapiRead, MarkerDefinitionsAndReferences) {
  // Four lines stand before the marker here and it is still found. The next check puts it on line
  // six, behind five keys, and expects a refusal.
  EXPECT_TRUE(looks_like_openapi("# c\n\n\n\nswagger: \"2.0\"\n"));
  EXPECT_FALSE(looks_like_openapi("a: 1\nb: 2\nc: 3\nd: 4\ne: 5\nopenapi: 3.0.3\n"));
  // A quoted JSON key does not count as the marker, even on the second line.
  EXPECT_FALSE(looks_like_openapi("{\n  \"openapi\": \"3.1.0\"\n}"));
  // A schema name is a key four spaces deep with nothing after its colon. A blank line or a
  // carriage return does no harm, while deeper indentation, trailing spaces or an inline value
  // drop the key. Quotes stay part of the name, and the responses key ends the section, so
  // NotFound is left out.
  EXPECT_EQ(openapi_schema_definitions("components:\n  schemas:\n    Pet:\n      type: object\n\n    Error:\r\n"
                                       "      Deep:\n    Spaced:   \n    Valued: {}\n    'Quoted':\n"
                                       "  responses:\n    NotFound:\n"),
            (Names{"Pet", "Error", "'Quoted'"}));
  // A comment in column one between the two keys breaks the block, so Pet is not collected.
  EXPECT_TRUE(openapi_schema_definitions("components:\n# note\n  schemas:\n    Pet:\n").empty());
  // The result is the part before the hash, with leading spaces trimmed. A local reference has
  // nothing before it, and ./pet.yaml has no hash at all, so neither adds a name.
  EXPECT_EQ(openapi_external_refs("$ref: 'common.yaml#/components/schemas/Error'\n$ref: '#/components/schemas/Pet'\n"
                                  "$ref: './pet.yaml'\n$ref: \" ./schemas/pet.yaml #/x\""),
            (Names{"common.yaml", "./schemas/pet.yaml"}));
  // A reference ends at its line.
  EXPECT_EQ(openapi_external_refs("$ref: a\nb.yaml#/x\n$ref: 'c\n#/y'\n$ref: d.yaml#/z"), (Names{"d.yaml"}));
}

TEST(EdgesOpenapiBuild, InternalAndExternalReferences) {
  const OpenapiEdgeBuilder openapi;
  // Cut one fragment per top-level key, as YAML files are: the marker stands
  // in the first fragment only, and every fragment of the file takes part.
  const EdgeMap edges = openapi.build(
      fragments({
          {"api/openapi.yaml", "openapi: 3.0.3", 1},
          {"api/openapi.yaml", "paths:\n  /pets:\n    get:\n      $ref: '#/components/schemas/Pet'\n"
                               "      x: {$ref: \"#/components/schemas/pet\"}\n"
                               "      e: {$ref: 'common.yaml#/components/schemas/Error'}\n"
                               "      r: {$ref: '#/components/responses/NotFound'}",
           2},
          {"api/openapi.yaml", "components:\n  schemas:\n    Pet:\n      properties:\n"
                               "        self: {$ref: '#/components/schemas/Pet'}",
           9},
          {"api/common.yaml", "swagger: \"2.0\"\ncomponents:\n  schemas:\n    Pet:\n    NotFound:\n"},
          {"api/plain.yaml", "a: 1\nb: 2\nc: 3\nd: 4\ne: 5\nopenapi: 3.0.3\n$ref: '#/components/schemas/Pet'"},
      }),
      std::nullopt);
  // A reverse edge is 0.4 of its forward one: 0.65 * 0.4 = 0.26. Fragment 9 holds no external
  // reference, yet reaches common.yaml because that file defines Pet too. The plain.yaml marker
  // sits on line six, so its reference to Pet gives no edge.
  semantic_test::expect_weights(edges,
                                {
                                    {"api/openapi.yaml:2", "api/openapi.yaml:9", 0.65},
                                    {"api/openapi.yaml:9", "api/openapi.yaml:2", 0.26},
                                    {"api/openapi.yaml:2", "api/common.yaml", 0.65},
                                    {"api/openapi.yaml:9", "api/common.yaml", 0.65},
                                    {"api/plain.yaml", "api/openapi.yaml:9", std::nullopt},
                                    {"api/openapi.yaml:1", "api/common.yaml", std::nullopt},
                                },
                                "openapi");
  // The external reference alone: fragment 2 reaches common.yaml at 0.6 when
  // no schema of that file is named.
  const EdgeMap external = openapi.build(
      fragments({{"api/openapi.yaml", "openapi: 3.0.3\n$ref: 'common.yaml#/x'"}, {"api/common.yaml", "a: 1"}}),
      std::nullopt);
  // The target needs no marker of its own, as common.yaml holds just "a: 1". The way back is 0.6 *
  // 0.4 = 0.24.
  semantic_test::expect_weights(external,
                                {{"api/openapi.yaml", "api/common.yaml", 0.6},
                                 {"api/common.yaml", "api/openapi.yaml", 0.24}},
                                "external");
  // With no marker in the input the map stays empty, whatever references the files hold.
  EXPECT_TRUE(openapi.build(fragments({{"a.yaml", "a: 1"}, {"b.yaml", "$ref: '#/components/schemas/A'"}}),
                            std::nullopt)
                  .empty());
}

TEST(EdgesOpenapiRelated, ExternalReferencesNameFiles) {
  semantic_test::Repo repo({
      {"api/openapi.yaml", "openapi: 3.0.3\npaths:\n  /a:\n    $ref: 'common.yaml#/paths/a'\n"
                           "    b: {$ref: './schemas/pet.yaml#/Pet'}\n"},
      {"api/plain.yaml", "$ref: 'common.yaml#/x'\n"},
  });
  const Paths candidates = {"api/common.yaml", "other/pet.yaml", "api/openapi.yaml", "api/other.yaml"};
  const OpenapiEdgeBuilder openapi;
  // The reference to ./schemas/pet.yaml selects other/pet.yaml, so the file name decides and not
  // the directory. The starting file is a candidate too but is not returned.
  EXPECT_EQ(semantic_test::related(openapi, repo, {"api/openapi.yaml"}, candidates),
            (Paths{"api/common.yaml", "other/pet.yaml"}));
  // common.yaml is named by plain.yaml and is among the candidates, but without a marker the
  // references of plain.yaml are not followed.
  EXPECT_TRUE(semantic_test::related(openapi, repo, {"api/plain.yaml"}, candidates).empty());
}

}  // namespace
}  // namespace quorvel
