// PHP and Dart: their facts, edges and related files.
#include <gtest/gtest.h>

#include "edges/semantic/dart.h"
#include "edges/semantic/dart_internal.h"
#include "edges/semantic/php.h"
#include "edges/semantic/php_internal.h"
#include "semantic_test_support.h"

namespace quorvel {
namespace {

using semantic_test::Expect;
using semantic_test::expect_weights;
using semantic_test::fragments;
using semantic_test::Row;
using semantic_test::weight;
using Words = std::unordered_set<std::string>;
using Paths = std::vector<std::string>;

// Share of a forward weight that the opposite edge gets, in the PHP and the Dart tables alike: a
// require at 0.6 comes back at 0.24, an import at 0.65 at 0.26.
constexpr double kBack = 0.4;

// ---- PHP ----

TEST(PhpFacts, DeclarationsUsesRequiresAndSupertypes) {
  // Modifiers before class may be combined, and indented methods count like free functions. A type
  // needs a capital first letter, so the class called lowercase is missing, while functions such
  // as util are taken in lower case.
  EXPECT_EQ(php_declared_names("final class Foo {}\nreadonly class Bar {}\nfinal readonly class Baz {}\n"
                               "abstract class Base {}\nclass lowercase {}\ninterface Shape {}\ntrait Loggable {}\n"
                               "enum Suit {}\n  public function run() {}\n  public static function make() {}\n"
                               "function util() {}\n"),
            (Words{"Foo", "Bar", "Baz", "Base", "Shape", "Loggable", "Suit", "run", "make", "util"}));
  // A qualified name is reduced to its last segment, so the Route facade is known as Route. The
  // indented use inside a class body, which pulls in a trait, is read the same way.
  EXPECT_EQ(php_use_names("use Illuminate\\Support\\Facades\\Route;\n  use HasFactory;\nuse function App\\util;\n"
                          "use App\\Models\\{User, Post};\n"),
            (Words{"Route", "HasFactory", "function", ""}));
  // A path is taken when its quoted literal follows the keyword directly. The parenthesised
  // __DIR__ expression and the variable yield nothing, and the second require of lib/db.php
  // collapses in the set.
  EXPECT_EQ(php_require_paths("require_once 'lib/db.php';\ninclude \"views/header.phtml\";\n"
                              "require_once(__DIR__ . '/x.php');\nrequire $path;\nrequire_once 'lib/db.php';\n"),
            (Words{"lib/db.php", "views/header.phtml"}));
  // Parents and interfaces land in one set, so callers cannot tell extends from implements.
  EXPECT_EQ(php_inheritance_names("class A extends B implements C, D {\n"), (Words{"B", "C", "D"}));
  // The leading namespace is cut off here as well, and a list of parents may run over several
  // lines up to the opening brace.
  EXPECT_EQ(php_inheritance_names("class A extends \\Vendor\\Base {}\ninterface I extends J,\n  K\n{\n"),
            (Words{"Base", "J", "K"}));
  // The extension is compared without regard to case, and numbered ones such as php7 are accepted.
  EXPECT_TRUE(is_php_path("web/index.PHP7"));
  EXPECT_FALSE(is_php_path("lib/x.inc"));
  // A name that consists of the dot and the letters alone has no extension, so it is not a PHP
  // path.
  EXPECT_FALSE(is_php_path("dir/.php"));
}

TEST(PhpEdges, ProjectLinks) {
  // The rows mix letter case on purpose: the .PHP extension, new USER() and the word RUN must
  // still find their targets. x.py also defines a Shape, to show that a definition outside PHP
  // files is not linked.
  const std::vector<Row> rows = {
      {"lib/db.php", "<?php\nfunction connect() {}\n"},
      {"app/Models/User.php", "<?php\nnamespace App\\Models;\nclass User extends Model {\n}\n"},
      {"app/Models/Model.php", "<?php\nabstract class Model {}\n"},
      {"app/Contracts/Shape.php", "<?php\ninterface Shape {}\n"},
      {"app/Contracts/Contract.php", "<?php\ninterface Contract {}\n"},
      {"app/Http/Controller.PHP",
       "<?php\nrequire_once 'lib/db.php';\nuse App\\Models\\User;\n"
       "final class Controller extends Base implements Shape, Contract {\n"
       "  public static function run() { return new USER(); }\n}\n"},
      {"app/Http/Admin.php", "<?php\nclass Admin extends Controller implements Shape {}\n"},
      {"app/Notes.php", "<?php\n// see RUN\n"},
      {"app/Self.php", "<?php\nclass Self { function f() { return new Self(); } }\n"},
      {"x.py", "class Shape: pass\n"},
  };
  // Each kind of link has its own weight: 0.6 for a require, 0.65 for a use, 0.75 for a parent or
  // interface and 0.55 for a bare mention. Notes.php earns the last with the word RUN in a
  // comment, which matches the method run. Controller also extends Base, but no row defines it.
  expect_weights(PhpEdgeBuilder().build(fragments(rows), std::nullopt),
                 {
                     {"app/Http/Controller.PHP", "lib/db.php", 0.6},
                     {"lib/db.php", "app/Http/Controller.PHP", 0.6 * kBack},
                     {"app/Http/Controller.PHP", "app/Models/User.php", 0.65},
                     {"app/Models/User.php", "app/Models/Model.php", 0.75},
                     {"app/Http/Controller.PHP", "app/Contracts/Shape.php", 0.75},
                     {"app/Http/Controller.PHP", "app/Contracts/Contract.php", 0.75},
                     {"app/Http/Admin.php", "app/Http/Controller.PHP", 0.75},
                     {"app/Notes.php", "app/Http/Controller.PHP", 0.55},
                     {"app/Http/Controller.PHP", "x.py", std::nullopt},
                 },
                 "php");
  // Neither row is a PHP path, the second because .php has no extension, so there is nothing to
  // build from.
  EXPECT_TRUE(PhpEdgeBuilder().build(fragments({{"a.py", "use X;\n"}, {".php", "class A {}"}}), std::nullopt).empty());
}

TEST(PhpEdges, NamesDefinedInNineFilesLinkNowhere) {
  // The use names Helper and the definition says helper, so this link also depends on names being
  // matched without regard to case.
  const Row user{"use.php", "<?php\nuse Lib\\Helper;\n"};
  const std::string definition = "<?php\nfunction helper() {}\n";
  // Eight defining files still give the full use weight of 0.65, and a ninth removes the link
  // altogether rather than lowering it.
  EXPECT_EQ(semantic_test::weight_to_definers(PhpEdgeBuilder(), 8, "h.php", definition, user), 0.65);
  EXPECT_EQ(semantic_test::weight_to_definers(PhpEdgeBuilder(), 9, "h.php", definition, user), std::nullopt);
}

TEST(PhpRelated, RequirePathsAndUseNames) {
  semantic_test::Repo repo({
      {"app/Http/Controller.php", "<?php\nrequire_once 'lib/db.php';\nuse App\\Models\\User;\n"},
      {"notes.txt", "x\n"},
  });
  // Near misses for the name User: users.php and superuser.php contain it inside a longer word,
  // while user.test.php and the directory user/ have it as a whole word.
  const Paths candidates = {"lib/db.php",   "other/DB.php",   "app/Models/User.php", "app/user.test.php",
                            "app/users.php", "superuser.php", "user/readme.md",      "app/Http/Controller.php",
                            "lib/db.php.bak"};
  // The vector is compared in order, and the matches come back in candidate order, not sorted. The
  // require reaches other/DB.php by file name, ignoring case and directory.
  EXPECT_EQ(semantic_test::related(PhpEdgeBuilder(), repo, {"app/Http/Controller.php"}, candidates),
            (Paths{"lib/db.php", "other/DB.php", "app/Models/User.php", "app/user.test.php", "user/readme.md",
                   "lib/db.php.bak"}));
  EXPECT_TRUE(semantic_test::related(PhpEdgeBuilder(), repo, {"notes.txt"}, candidates).empty());
}

// ---- Dart ----

TEST(DartFacts, DirectivesAndDefinitions) {
  // A directive must begin its line, though it may be indented, so the import after "var x = 1;"
  // is skipped. A part of counts when it quotes a URI and not when it names a library. src/a.dart
  // is both imported and exported but stands once in the set.
  EXPECT_EQ(dart_directive_uris("import 'package:flutter/material.dart';\nimport 'dart:async';\n"
                                "import 'src/a.dart' as a show B;\nexport 'src/x.dart';\npart 'x.g.dart';\n"
                                "part of 'lib.dart';\npart of my_lib;\n\timport 'indented.dart';\n"
                                "var x = 1; import 'no.dart';\nexport 'src/a.dart';\n"),
            (Words{"package:flutter/material.dart", "dart:async", "src/a.dart", "src/x.dart", "x.g.dart", "lib.dart",
                   "indented.dart"}));
  // The shape of the line decides, not Dart's grammar: setState, a call that opens a closure, is
  // collected just like main, while the if statement is not.
  EXPECT_EQ(dart_definitions("class Foo {}\nabstract class Bar {}\nmixin class M {}\nextension on String {}\n"
                             "sealed class S {}\nvoid main() {\n  setState(() {\n  if (x) {\n}\n"
                             "Future<void> load() async {}\n  print('x');\n"),
            (Words{"Foo", "Bar", "class", "on", "main", "setState"}));
  // Pins the size of the keyword set, so a word added or removed has to be matched by a change
  // here.
  EXPECT_EQ(dart_keywords().size(), 62u);
  EXPECT_TRUE(is_dart_path("lib/main.DART"));
}

TEST(DartEdges, DirectivesNamesCallsAndIdentifiers) {
  // The files sit under one root so that package, relative and bare URIs can be told apart. The
  // import of ../../../outside.dart climbs from test past /w/app, and building must cope with a
  // path that leaves the root.
  const std::vector<Row> rows = {
      {"/w/app/lib/src/models/user.dart", "class UserService {\n  fetchUser() {}\n}\n"},
      {"/w/app/lib/src/models/helper.dart", "helper() => 1;\n"},
      {"/w/app/lib/src/ui/page.dart",
       "import '../models/user.dart';\nimport 'dart:async';\n\nvoid build() {\n  var s = UserService();\n"
       "  var u = fetchUser();\n  var h = helper();\n  print(String);\n}\n"},
      // A call that starts its line counts as a definition of the caller,
      // which then never links to that name.
      {"/w/app/lib/stmt.dart", "void run() {\n  helper();\n}\n"},
      {"/w/app/lib/main.dart", "import 'package:app/src/models/user.dart';\nimport './src/ui/page.dart';\n"},
      {"/w/app/test/one/utils.dart", "x() {}\n"},
      {"/w/app/test/two/utils.dart", "y() {}\n"},
      {"/w/app/test/use.dart", "import 'utils.dart';\nimport '../../../outside.dart';\n"},
      {"/w/app/lib/other.dart", "userService() {}\n"},
      // A relative URI names a file beside the importer, never one at the root.
      {"/w/app/lib/rel.dart", "import './gone.dart';\n"},
      {"/w/app/gone.dart", "int g;\n"},
  };
  // The root lets package:app/src/models/user.dart resolve to lib/src/models/user.dart. An import
  // outranks the type and call links between the same files, so page.dart reaches user.dart at
  // 0.65. The bare utils.dart has no file beside its importer and links to both files of that
  // name. Unlike in PHP, case matters: userService in other.dart does not answer to UserService.
  expect_weights(DartEdgeBuilder().build(fragments(rows), std::string_view("/w/app")),
                 {
                     {"/w/app/lib/src/ui/page.dart", "/w/app/lib/src/models/user.dart", 0.65},
                     {"/w/app/lib/src/models/user.dart", "/w/app/lib/src/ui/page.dart", 0.65 * kBack},
                     {"/w/app/lib/src/ui/page.dart", "/w/app/lib/src/models/helper.dart", 0.7},
                     {"/w/app/lib/main.dart", "/w/app/lib/src/models/user.dart", 0.65},
                     {"/w/app/lib/main.dart", "/w/app/lib/src/ui/page.dart", 0.65},
                     {"/w/app/test/use.dart", "/w/app/test/one/utils.dart", 0.65},
                     {"/w/app/test/use.dart", "/w/app/test/two/utils.dart", 0.65},
                     {"/w/app/lib/src/ui/page.dart", "/w/app/lib/other.dart", std::nullopt},
                     {"/w/app/lib/stmt.dart", "/w/app/lib/src/models/helper.dart", std::nullopt},
                     {"/w/app/lib/rel.dart", "/w/app/gone.dart", std::nullopt},
                 },
                 "dart");
  // Type and call links on their own.
  expect_weights(DartEdgeBuilder().build(
                     fragments({{"a.dart", "class UserService {}\n"},
                                {"b.dart", "fetchUser() {}\n"},
                                {"c.dart", "x() {\n  UserService s;\n  var f = fetchUser();\n}\n"}}),
                     std::nullopt),
                 {{"c.dart", "a.dart", 0.6}, {"c.dart", "b.dart", 0.55}}, "type and call");
  // An import of a Dart file from a JavaScript one gives no edge, as no row is itself a Dart file.
  EXPECT_TRUE(DartEdgeBuilder().build(fragments({{"a.js", "import 'b.dart';\n"}}), std::nullopt).empty());
}

TEST(DartEdges, NamesDefinedInNineFilesLinkNowhere) {
  const Row user{"use.dart", "x() { Widget(); }\n"};
  // Widget is linked by its type name at 0.6 while eight files define it. The ninth definer makes
  // the name too common and the link disappears, the same limit as for PHP.
  EXPECT_EQ(semantic_test::weight_to_definers(DartEdgeBuilder(), 8, "w.dart", "class Widget {}\n", user), 0.6);
  EXPECT_EQ(semantic_test::weight_to_definers(DartEdgeBuilder(), 9, "w.dart", "class Widget {}\n", user), std::nullopt);
}

TEST(DartRelated, DirectiveUrisByFileName) {
  semantic_test::Repo repo({
      {"lib/ui/page.dart", "import 'package:app/src/models/user.dart';\nimport 'dart:async';\npart of 'lib.dart';\n"},
      {"README.md", "x\n"},
  });
  // async.dart is a trap: dart:async names an SDK library and must not select a project file with
  // that name.
  const Paths candidates = {"lib/src/models/user.dart", "other/user.dart", "lib/lib.dart", "lib/async.dart",
                            "lib/ui/page.dart"};
  // The package URI is matched by its file name, so user.dart in an unrelated directory is
  // selected as well. The quoted part of leads to lib/lib.dart, and page.dart itself is not
  // returned.
  EXPECT_EQ(semantic_test::related(DartEdgeBuilder(), repo, {"lib/ui/page.dart"}, candidates),
            (Paths{"lib/src/models/user.dart", "other/user.dart", "lib/lib.dart"}));
  EXPECT_TRUE(semantic_test::related(DartEdgeBuilder(), repo, {"README.md"}, candidates).empty());
}

}  // namespace
}  // namespace quorvel
