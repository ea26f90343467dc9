// Stylesheet edges and related files.
#include <gtest/gtest.h>

#include "edges/semantic/css.h"
#include "edges/semantic/css_internal.h"
#include "semantic_test_support.h"

namespace quorvel {
namespace {

using semantic_test::fragments;
using Paths = std::vector<std::string>;

// Exercises the stylesheet edge builder from the bottom up. Path recognition and import expansion
// are checked on plain strings, then a whole edge map is built from in-memory fragments, and
// finally related files are picked out of a candidate list for a small repo. The last two depend
// on the first, since an import only finds a partial such as _variables.scss through the expanded
// names.
TEST(EdgesCssRead, FilesAndImportReferences) {
  EXPECT_TRUE(is_css_file("theme/Main.SCSS"));
  EXPECT_TRUE(is_css_file("a.sass"));
  EXPECT_FALSE(is_css_file("a.styl"));
  EXPECT_FALSE(is_css_file("a.pcss"));
  EXPECT_EQ(css_import_references("base.css"), Paths{"base.css"});
  EXPECT_EQ(css_import_references("sass:math"), Paths{"sass:math"});
  // A reference without an extension expands to itself plus, for each of css, scss, less and sass,
  // the underscore partial and then the plain name: 1 + 4 * 2 = 9 entries. Vectors are compared,
  // so the order counts too.
  EXPECT_EQ(css_import_references("theme/vars"),
            (Paths{"theme/vars", "theme/_vars.css", "theme/vars.css", "theme/_vars.scss", "theme/vars.scss",
                   "theme/_vars.less", "theme/vars.less", "theme/_vars.sass", "theme/vars.sass"}));
}

TEST(EdgesCssBuild, ImportsUsesAndForwards) {
  const CssEdgeBuilder css;
  const EdgeMap edges = css.build(
      fragments({
          {"styles/main.css", "@import 'theme/base.css';\n@import 'theme/base.css';\n@import url(\"skip.css\");\n"
                              "@import 'a.css', 'b.css';"},
          {"styles/theme/base.css", "body {}"},
          {"styles/skip.css", "p {}"},
          {"styles/a.css", "p {}"},
          {"styles/b.css", "p {}"},
          {"app/app.scss", "@use 'sass:math';\n  @use \"variables\" as v;\n@forward 'mixins';"},
          {"app/_variables.scss", "$x: 1;"},
          {"app/mixins.scss", "@mixin m {}"},
          {"app/Mixins.SCSS.bak", "@import 'a.css';"},
      }),
      std::nullopt);
  // Importing base.css twice still gives 0.55, and the reverse edge is 0.55 * 0.4 = 0.22. The
  // nullopt rows expect no edge: the url() form, the second name of a comma list, and a source
  // whose name ends in .bak.
  semantic_test::expect_weights(edges,
                                {
                                    {"styles/main.css", "styles/theme/base.css", 0.55},
                                    {"styles/theme/base.css", "styles/main.css", 0.22},
                                    {"styles/main.css", "styles/skip.css", std::nullopt},
                                    {"styles/main.css", "styles/a.css", 0.55},
                                    {"styles/main.css", "styles/b.css", std::nullopt},
                                    {"app/app.scss", "app/_variables.scss", 0.55},
                                    {"app/app.scss", "app/mixins.scss", 0.55},
                                    {"app/Mixins.SCSS.bak", "styles/a.css", std::nullopt},
                                },
                                "css");
  EXPECT_TRUE(css.build(fragments({{"a.js", "@import 'a.css';"}}), std::nullopt).empty());
}

TEST(EdgesCssRelated, ImportedStylesheets) {
  semantic_test::Repo repo({
      {"web/main.scss", "@use 'theme/colors';\n@import 'reset.css';\n"},
      {"web/theme/_colors.scss", "$c: red;"},
      {"web/reset.css", ""},
      {"web/unrelated.css", ""},
  });
  const Paths candidates = {"web/unrelated.css", "web/theme/_colors.scss", "web/reset.css", "web/main.scss"};
  const CssEdgeBuilder css;
  EXPECT_EQ(semantic_test::related(css, repo, {"web/main.scss"}, candidates),
            (Paths{"web/theme/_colors.scss", "web/reset.css"}));
  // Relations follow imports one way only: reset.css imports nothing, so its importer main.scss is
  // not returned.
  EXPECT_TRUE(semantic_test::related(css, repo, {"web/reset.css"}, candidates).empty());
}

}  // namespace
}  // namespace quorvel
