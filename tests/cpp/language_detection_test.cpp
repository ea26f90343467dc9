// Language detection: file names, extensions, content sniffing, interpreter
// lines, the language rows and the extension sets.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "languages/languages_internal.h"

#include "languages/languages.h"
#include "util/paths.h"

namespace quorvel {
namespace {

std::string show(std::optional<std::string_view> v) { return v ? std::string(*v) : std::string("<none>"); }

struct PathCase {
  const char* path;
  const char* language;  // nullptr: none
};

TEST(LanguageForPath, NamesExtensionsAndSpecialRules) {
  const PathCase cases[] = {
      {"src/app.py", "python"},
      {"src/App.PY", "python"},
      {"web/index.tsx", "tsx"},
      {"lib/x.cs", "csharp"},
      {"lib/x.m", "objectivec"},
      {"lib/x.mm", "objectivec"},
      {"style/a.scss", "scss"},
      {"infra/main.tf", "terraform"},
      {"src/App.VUE", "vue"},
      {"scripts/run.zsh", "zsh"},
      {"Makefile", "makefile"},
      {"sub/GNUmakefile", "makefile"},
      {"BUILD", "bazel"},
      {"pkg/WORKSPACE", "bazel"},
      {"build", nullptr},
      {"Build", nullptr},
      {"BUILD.bazel", "bazel"},
      {".env.local", "dotenv"},
      {"prod.env", "dotenv"},
      {".env", "dotenv"},
      {"Dockerfile", "dockerfile"},
      {"Dockerfile.dev", "dockerfile"},
      {"Dockerfile.txt", "text"},
      {"x.dockerfile", "dockerfile"},
      {"CMakeLists.txt", "cmake"},
      {"Cargo.toml", "toml"},
      {"go.mod", "gomod"},
      {".bashrc", "bash"},
      {".gitignore", "gitignore"},
      {"Jenkinsfile", "groovy"},
      {"README", nullptr},
      {"notes.unknownext", nullptr},
      {"name.", nullptr},
      {"", nullptr},
      {"/", nullptr},
      {"a/..", nullptr},
      {"src/", nullptr},
      {"src/main.rs/", "rust"},
      {"./src/./lib.go", "go"},
      // Full Unicode lower-casing: KELVIN SIGN lower-cases to "k".
      {"MA\u212A" "EFILE", "makefile"},
      {"x.\u212AT", "kotlin"},
  };
  for (const auto& c : cases) {
    auto got = language_for_path(c.path);
    EXPECT_EQ(show(got), c.language ? c.language : "<none>") << c.path;
  }
}

TEST(LanguageForPath, EveryFileNameEntryIsFoundInAnyCase) {
  const std::pair<const char*, const char*> names[] = {
      {"makefile", "makefile"},   {"gnumakefile", "makefile"}, {"dockerfile", "dockerfile"},
      {"containerfile", "dockerfile"}, {"vagrantfile", "ruby"}, {"gemfile", "ruby"},
      {"rakefile", "ruby"},       {"guardfile", "ruby"},      {"brewfile", "ruby"},
      {"podfile", "ruby"},        {"cmakelists.txt", "cmake"}, {"justfile", "just"},
      {".bashrc", "bash"},        {".bash_profile", "bash"},  {".bash_aliases", "bash"},
      {".profile", "bash"},       {".zshrc", "zsh"},          {".zshenv", "zsh"},
      {".zprofile", "zsh"},       {".gitconfig", "gitconfig"}, {".gitattributes", "gitattributes"},
      {".gitignore", "gitignore"}, {".dockerignore", "gitignore"}, {".quorvelignore", "gitignore"},
      {".env", "dotenv"},         {".editorconfig", "editorconfig"}, {".npmrc", "ini"},
      {".yarnrc", "yaml"},        {".prettierrc", "json"},    {".eslintrc", "json"},
      {"package.json", "json"},   {"tsconfig.json", "json"},  {"composer.json", "json"},
      {"flake.lock", "json"},     {"cargo.toml", "toml"},     {"pyproject.toml", "toml"},
      {"pipfile", "toml"},        {"go.mod", "gomod"},        {"go.sum", "gosum"},
      {"requirements.txt", "text"}, {"procfile", "text"},     {"jenkinsfile", "groovy"},
      {"build.bazel", "bazel"},   {"workspace.bazel", "bazel"},
  };
  for (const auto& [name, lang] : names) {
    std::string upper(name);
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(show(language_for_path(std::string("dir/") + name)), lang) << name;
    EXPECT_EQ(show(language_for_path(upper)), lang) << upper;
  }
}

// The extension table alone: what a path's extension names, without the
// file-name table or the dotenv and Dockerfile rules.
TEST(LanguageForExtension, TableLookupOnly) {
  const PathCase cases[] = {
      {".py", "python"}, {".h", "c"},        {".c++", "cpp"}, {".dockerfile", "dockerfile"},
      {".env", nullptr}, {".bashrc", nullptr}, {".PY", nullptr} /* keys are lower-case */,
      {"py", nullptr},   {".", nullptr},      {"", nullptr},
  };
  for (const auto& c : cases)
    EXPECT_EQ(show(language_for_extension(c.path)), c.language ? c.language : "<none>") << c.path;
  // Wherever the table names a language, a file with that extension has it.
  for (const char* ext : {".py", ".tsx", ".rs", ".mk", ".j2", ".txt"})
    EXPECT_EQ(show(language_for_extension(ext)), show(language_for_path(std::string("dir/file") + ext))) << ext;
}

struct DetectCase {
  const char* path;
  const char* content;
  const char* language;
};

TEST(DetectLanguage, ContentDecidesOnlyWhereItShould) {
  const DetectCase cases[] = {
      // C++ headers.
      {"include/util.h", "#pragma once\nclass Widget : public Base {\n};\n", "cpp"},
      {"include/util.h", "  namespace detail {}\n", "cpp"},
      {"include/util.h", "template <class T> T f();\n", "cpp"},
      {"include/util.h", "struct point { int x; };\nint f(void);\n", nullptr},
      {"include/UTIL.H", "class A {\n", "cpp"},
      // Objective-C against MATLAB.
      {"lib/thing.m", "#import <Foundation/Foundation.h>\n", nullptr},
      {"lib/thing.m", "function y = f(x)\n  y = x;\nend\n", "matlab"},
      {"lib/thing.m", "% comment\n", "matlab"},
      {"lib/thing.m", "x = 1;\n", nullptr},
      // Qt translation files.
      {"i18n/app_de.ts", "\xEF\xBB\xBF\n<?xml version=\"1.0\"?>\n<TS/>", "xml"},
      {"i18n/app_de.ts", "<!DOCTYPE TS><TS/>", "xml"},
      {"i18n/app_de.ts", "  \n<TS version=\"2.1\">", "xml"},
      {"src/app.ts", "export function f() {}\n", nullptr},
      {"src/app.ts", "<?XML", nullptr},
      // Interpreter lines of extension-less scripts.
      {"bin/deploy", "#!/usr/bin/env -S python3 -u\nprint(1)\n", "python"},
      {"bin/deploy", "#! /bin/sh\n", "bash"},
      {"bin/deploy", "#!/usr/bin/env node\n", "javascript"},
      {"bin/deploy", "#!/usr/bin/perl5.30\n", "perl"},
      {"bin/deploy", "#!/usr/bin/env /usr/bin/python3\n", nullptr},
      {"bin/deploy", "#!/bin/bash\r\necho\n", "bash"},
      {"bin/deploy", "#!/usr/bin/python3.11\n", "python"},
      {"bin/deploy", "#!/usr/bin/env ruby\n", "ruby"},
      {"bin/deploy", "#!/bin/dash\n", "bash"},
      {"bin/deploy", "#!/usr/bin/env\n", nullptr},
      {"bin/deploy", "#!/usr/bin/env -i\n", nullptr},
      {"bin/deploy", "#!/usr/bin/awk -f\n", nullptr},
      {"bin/deploy", "#!\n", nullptr},
      {"bin/deploy", "#", nullptr},
      {"bin/deploy", "echo hi\n", nullptr},
      {".hidden", "#!/bin/sh\n", "bash"},
      // An extension blocks the interpreter line; a known name decides.
      {"bin/deploy.sh", "#!/usr/bin/env python3\n", nullptr},
      {"bin/tool.", "#!/bin/sh\n", nullptr},
      {"Makefile", "#!/bin/sh\n", nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(show(detect_language(c.path, c.content)), c.language ? c.language : "<none>")
        << c.path << " / " << c.content;
  }
}

TEST(DetectLanguage, InterpreterLineIsReadFromTheFirst128Bytes) {
  const std::string long_line = "#!" + std::string(130, ' ') + "/bin/sh\n";
  EXPECT_FALSE(detect_language("bin/x", long_line));
  const std::string near = "#!" + std::string(110, ' ') + "/bin/sh\n";
  EXPECT_EQ(show(detect_language("bin/x", near)), "bash");
}

TEST(DetectLanguage, HeaderSniffingReadsOnlyTheFirst4096Bytes) {
  std::string late(5000, '\n');
  late += "class A {\n";
  EXPECT_FALSE(detect_language("a.h", late));
  std::string early(4000, '\n');
  early += "class A {\n";
  EXPECT_EQ(show(detect_language("a.h", early)), "cpp");
}

struct SpecCase {
  const char* path;
  const char* content;  // nullptr: path only
  const char* spec;
};

TEST(LanguageSpecForPath, RowsByDottedSuffixThenFileName) {
  const SpecCase cases[] = {
      {"include/util.h", nullptr, "c"},
      {"src/a.cs", nullptr, "c_sharp"},
      {"lib/a.m", nullptr, "objc"},
      {"a.scss", nullptr, "css"},
      {"main.tf", nullptr, "hcl"},
      {"src/App.VUE", nullptr, "html"},
      {"a.zsh", nullptr, "bash"},
      {"Makefile", nullptr, "make"},
      {"GNUmakefile", nullptr, "make"},
      {"tools.old/Makefile", nullptr, "make"},
      {"CMakeLists.txt", nullptr, "cmake"},
      {"Gemfile", nullptr, "ruby"},
      {"Podfile", nullptr, "ruby"},
      {".bash_profile", nullptr, "bash"},
      {"Jenkinsfile", nullptr, "groovy"},
      {".prettierrc", nullptr, "json"},
      {"flake.lock", nullptr, "json"},
      {".yarnrc", nullptr, "yaml"},
      {"Dockerfile", nullptr, nullptr},
      {".zshrc", nullptr, nullptr},
      {"go.mod", nullptr, nullptr},
      {"README.md", nullptr, nullptr},
      {"x.\u212AT", nullptr, nullptr},  // the suffix is ASCII-lower-cased only
      {"pkg.d/Rakefile", nullptr, "ruby"},
      // Content first for the parsing row.
      {"include/util.h", "class A {\n};\n", "cpp"},
      {"include/util.h", "int f(void);\n", "c"},
      {"i18n/app.ts", "<TS/>", nullptr},
      {"lib/t.m", "function f()\n", nullptr},
      {"lib/t.m", "@interface A\n@end\n", "objc"},
      {"bin/run", "#!/usr/bin/env python\n", "python"},
      {"bin/run", "#!/usr/bin/perl\n", nullptr},
  };
  for (const auto& c : cases) {
    const LanguageSpec* spec = c.content ? language_spec_for_file(c.path, c.content) : language_spec_for_path(c.path);
    EXPECT_EQ(spec ? std::string(spec->name) : "<none>", c.spec ? c.spec : "<none>") << c.path;
  }
}

TEST(LanguageSpecs, RowsAreConsistentWithTheLookups) {
  std::set<std::string_view> names;
  for (const LanguageSpec& row : language_specs()) {
    EXPECT_TRUE(names.insert(row.name).second) << "duplicate row " << row.name;
    EXPECT_EQ(language_spec_by_name(row.name), &row);
    EXPECT_FALSE(row.extensions.empty()) << row.name;
    EXPECT_FALSE(row.fragment_kinds.empty()) << row.name;
    for (std::string_view ext : row.extensions) {
      // The first row listing an extension owns it; every parsed extension
      // also names a language, so the file can be admitted.
      const LanguageSpec* owner = language_spec_for_extension(ext);
      ASSERT_NE(owner, nullptr);
      EXPECT_TRUE(owner == &row || (ext == ".h" && owner->name == "c")) << ext;
      EXPECT_TRUE(language_for_path(std::string("dir/file") + std::string(ext)).has_value()) << ext;
      EXPECT_EQ(language_spec_for_path(std::string("dir/FILE") + std::string(ext)), owner) << ext;
    }
  }
  EXPECT_EQ(names.size(), 41u);
  EXPECT_EQ(language_specs().front().name, "python");
  EXPECT_EQ(language_specs().back().name, "make");
  EXPECT_TRUE(language_spec_by_name("jsx")->has_fragment_kind("arrow_function"));
  EXPECT_TRUE(language_spec_by_name("haskell")->has_fragment_kind("type_synomym"));
}

TEST(ExtensionSets, MembershipAndUnion) {
  for (std::string_view ext : {".py", ".tsx", ".go", ".rs", ".kts", ".h++", ".mm", ".fsx", ".cs", ".gemspec",
                               ".phps", ".psd1", ".swift", ".svelte", ".dart"}) {
    EXPECT_TRUE(is_code_extension(ext)) << ext;
  }
  for (std::string_view ext : {".md", ".json", ".toml", ".txt", ".PY", "py", ""}) {
    EXPECT_FALSE(is_code_extension(ext)) << ext;
  }
  EXPECT_EQ(dotnet_extensions().size(), 4u);
  EXPECT_EQ(other_code_extensions().size(), 29u);
  size_t members = 0;
  for (const ExtensionSet* s : {&python_extensions(), &js_ts_extensions(), &go_extensions(), &rust_extensions(),
                                &jvm_extensions(), &c_family_extensions(), &dotnet_extensions(),
                                &ruby_extensions(), &php_extensions(), &shell_extensions(), &swift_extensions(),
                                &other_code_extensions()}) {
    members += s->size();
    for (std::string_view ext : *s) EXPECT_TRUE(code_extensions().contains(ext)) << ext;
  }
  EXPECT_EQ(code_extensions().size(), members);  // the member sets are disjoint
}

// The JVM sets come from the Java, Kotlin and Scala rows of the language
// table; the two narrower sets drop Scala scripts, and test naming adds
// Groovy sources but not Gradle scripts.
TEST(ExtensionSets, JvmSetsFollowTheLanguageRows) {
  for (std::string_view name : {"java", "kotlin", "scala"}) {
    const LanguageSpec* row = language_spec_by_name(name);
    ASSERT_NE(row, nullptr) << name;
    const ExtensionSet& set = name == "java" ? java_extensions() : name == "kotlin" ? kotlin_extensions()
                                                                                   : scala_extensions();
    EXPECT_EQ(set, ExtensionSet(row->extensions.begin(), row->extensions.end())) << name;
  }
  const struct {
    std::string_view ext;
    bool jvm, class_source, test_naming;
  } rows[] = {
      {".java", true, true, true},     {".kt", true, true, true},      {".kts", true, true, true},
      {".scala", true, true, true},    {".sc", true, false, false},    {".groovy", false, false, true},
      {".gradle", false, false, false}, {".JAVA", false, false, false}, {"java", false, false, false},
      {".py", false, false, false},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(jvm_extensions().contains(r.ext), r.jvm) << r.ext;
    EXPECT_EQ(jvm_class_source_extensions().contains(r.ext), r.class_source) << r.ext;
    EXPECT_EQ(jvm_test_naming_extensions().contains(r.ext), r.test_naming) << r.ext;
  }
  EXPECT_EQ(jvm_extensions().size(), 5u);
  EXPECT_EQ(jvm_class_source_extensions().size(), 4u);
  EXPECT_EQ(jvm_test_naming_extensions().size(), 5u);
}

TEST(PathPieces, FileNameAndExtension) {
  EXPECT_EQ(show(file_name_extension(".bashrc")), "<none>");
  EXPECT_EQ(show(file_name_extension("a.")), "");
  EXPECT_EQ(show(file_name_extension("a.tar.gz")), "gz");
  EXPECT_EQ(show(file_name_extension("..")), "<none>");
  EXPECT_EQ(utf8_prefix("ab\xC3\xA9", 3), "ab");
  EXPECT_EQ(utf8_prefix("ab\xC3\xA9", 4), "ab\xC3\xA9");
}

TEST(LanguageForPath, NonUtf8NamesAreDecodedLossily) {
  EXPECT_EQ(show(language_for_path("src/\xFF\xFE.py")), "python");
  const LanguageSpec* spec = language_spec_for_path("src/\xFF.rs");
  ASSERT_NE(spec, nullptr);
  EXPECT_EQ(spec->name, "rust");
}

}  // namespace
}  // namespace quorvel
