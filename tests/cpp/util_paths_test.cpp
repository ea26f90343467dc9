// Path text: every helper of util/paths.h, each under the policy its name or
// argument states, in one table. Rows that set two policies side by side show
// where they part.
#include <gtest/gtest.h>

#include <memory>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <optional>
#include <string>

#include "util/paths.h"

using namespace quorvel;

namespace {

using Out = std::optional<std::string>;

// Writes a list of components as one string, so a table row can state it as text: {".", "a"}
// becomes ".|a" and an empty list becomes "". The bar keeps the pieces apart where a "/" would
// blur with the "/" that is itself the first component of an absolute path, as in "/|a|..|b".
std::string listed(const std::vector<std::string_view>& parts) {
  std::string out;
  // The bar goes in front of a piece once something has been written, so none stands at the start
  // or the end. This counts on the first piece not being empty: {"", "a"} would come out as "a",
  // the same as {"a"}.
  for (std::string_view p : parts) out.append(out.empty() ? "" : "|").append(p);
  return out;
}

// A yes or no answer as text, so helpers that return bool fit the same Out result as those that
// return a path.
std::string yes_no(bool b) { return b ? "yes" : "no"; }

// Copies the viewed bytes into a string of its own, and keeps "no answer" (nullopt) apart from an
// answer that is the empty text. The rows depend on that difference: the file name of "a/b/" is ""
// at the last slash, while by components "a/.." has none at all.
Out text(std::optional<std::string_view> v) { return v ? Out(std::string(*v)) : std::nullopt; }

// The reverse of listed, for rows that hand a list of pieces to join_pieces. The views point into
// the caller's characters, so they are valid only as long as that text is. The result has at least
// one piece: "" gives one empty piece, and "a|b|c" gives three.
std::vector<std::string_view> split_bars(std::string_view s) {
  std::vector<std::string_view> out;
  while (true) {
    size_t bar = s.find('|');
    // Without a further bar, find returns npos and substr(0, npos) takes all that is left, so the
    // last piece is pushed by this same line before the loop returns.
    out.push_back(s.substr(0, bar));
    if (bar == std::string_view::npos) return out;
    s.remove_prefix(bar + 1);
  }
}

// Each helper under one name; `a` and `b` are its arguments in order.
const std::map<std::string, std::function<Out(std::string_view, std::string_view)>>& helpers() {
  // Built on the first call and kept for the whole run, so the returned reference and the
  // iterators taken from it stay valid. std::function gives the lambdas one common type; a helper
  // with a single argument leaves the second unnamed, and its rows pass "" there. has_extension
  // takes a list, of which b is one entry and ".md" is fixed, which is why "docs/A.md" matches
  // even when the row asks for ".rst".
  static const std::map<std::string, std::function<Out(std::string_view, std::string_view)>> table = {
      {"components/kept", [](auto a, auto) { return Out(listed(path_components(a, LeadingDot::Kept))); }},
      {"components/dropped", [](auto a, auto) { return Out(listed(path_components(a, LeadingDot::Dropped))); }},
      {"starts_with", [](auto a, auto b) { return Out(yes_no(path_starts_with(a, b))); }},
      {"equal", [](auto a, auto b) { return Out(yes_no(paths_equal(a, b))); }},
      {"normalized/kept", [](auto a, auto) { return Out(normalized_path(a, LeadingDot::Kept)); }},
      {"normalized/dropped", [](auto a, auto) { return Out(normalized_path(a, LeadingDot::Dropped)); }},
      {"below_root/kept", [](auto a, auto b) { return path_below_root(a, b, LeadingDot::Kept); }},
      {"below_root/dropped", [](auto a, auto b) { return path_below_root(a, b, LeadingDot::Dropped); }},
      {"relative_to_root", [](auto a, auto b) { return Out(relative_to_root(a, b)); }},
      {"join", [](auto a, auto b) { return Out(join_root(a, b)); }},
      {"normalize_module_path", [](auto a, auto) { return Out(normalize_module_path(a)); }},
      {"normalize_module_path_strict", [](auto a, auto) { return normalize_module_path_strict(a); }},
      {"join_pieces", [](auto a, auto) { return Out(join_pieces(split_bars(a))); }},
      {"parent", [](auto a, auto) { return parent_key(a); }},
      {"parent_text", [](auto a, auto) { return Out(parent_path_text(a)); }},
      {"file_name", [](auto a, auto) { return text(path_file_name(a)); }},
      {"extension", [](auto a, auto) { return Out(lowercase_extension(a)); }},
      {"stem", [](auto a, auto) { return Out(file_stem_string(a)); }},
      {"stem_lower", [](auto a, auto) { return Out(file_stem_lower(a)); }},
      {"has_extension", [](auto a, auto b) { return Out(yes_no(has_extension(a, {".md", b}))); }},
      {"last_slash/file_name", [](auto a, auto) { return text(file_name_at_last_slash(a)); }},
      {"last_slash/extension", [](auto a, auto) { return text(extension_at_last_slash(a)); }},
      {"last_slash/stem", [](auto a, auto) { return text(stem_at_last_slash(a)); }},
      {"last_slash/parent", [](auto a, auto) { return text(parent_at_last_slash(a)); }},
      {"without_trailing_slashes", [](auto a, auto) { return text(without_trailing_slashes(a)); }},
      {"last_slash/trimmed_file_name",
       [](auto a, auto) { return text(file_name_at_last_slash(without_trailing_slashes(a))); }},
  };
  return table;
}

// One call and its expected result. The arguments stand in the order the helper takes them, so for
// below_root, relative_to_root and join the root is a and the path is b.
struct Row {
  // Must be a key of helpers() exactly as spelled there, policy suffix included; an unknown name
  // ends the table test at that row.
  const char* helper;
  const char* a;
  const char* b;
  // A string literal here, even "", means the helper has an answer with that text; std::nullopt
  // means it has none. The two don't compare equal, so below_root of "/repo" and "/repo" wants "",
  // while "/repository/a.py" wants nullopt.
  Out want;
};

// Rows are independent and may stand in any order, so a new case goes next to the ones it
// contrasts with. Bytes that aren't UTF-8 are written as hex escapes. Such an escape swallows each
// hex digit that follows it, so "\xFF" "A.txt" is split in two literals to keep the A out of the
// escape. That row also shows stem_lower replacing the bad byte with EF BF BD, whereas normalized
// and below_root hand \xFF back unchanged.
const Row kRows[] = {
    // Components: a leading "/" is one, empty ones are none, ".." stays; the
    // leading "." of a relative path is the policy.
    {"components/kept", "./a//b/./c/", "", ".|a|b|c"},
    {"components/dropped", "./a//b/./c/", "", "a|b|c"},
    {"components/kept", "/./a/../b", "", "/|a|..|b"},
    {"components/dropped", "/./a/../b", "", "/|a|..|b"},
    {"components/kept", "././a", "", ".|a"},
    {"components/kept", "", "", ""},
    {"starts_with", "src/a/b.py", "src//a/", "yes"},
    {"starts_with", "src/ab.py", "src/a", "no"},
    {"starts_with", "./src/a", "src", "no"},
    {"equal", "a//b/./", "a/b", "yes"},
    {"equal", "./a", "a", "no"},
    {"equal", "/a", "a", "no"},
    // Written by components: "./a/b.py" keeps its dot only under the kept policy.
    {"normalized/kept", "./a/b.py", "", "./a/b.py"},
    {"normalized/dropped", "./a/b.py", "", "a/b.py"},
    {"normalized/kept", "//a/./b/", "", "/a/b"},
    {"normalized/dropped", "//a/./b/", "", "/a/b"},
    {"normalized/kept", "./", "", "."},
    {"normalized/dropped", "./", "", ""},
    {"normalized/dropped", "/", "", "/"},
    {"normalized/dropped", "", "", ""},
    {"normalized/dropped", "a//b/../c", "", "a/b/../c"},
    {"normalized/dropped", "./a/\xFF", "", "a/\xFF"},
    // Below a root (root first): root "./src" takes "src/a" only when the dot is dropped.
    {"below_root/kept", "./src", "src/a.py", std::nullopt},
    {"below_root/dropped", "./src", "src/a.py", "a.py"},
    {"below_root/kept", "./src", "./src/a.py", "a.py"},
    {"below_root/dropped", "./src", "./src/a.py", "a.py"},
    {"below_root/kept", "src", "./src/a.py", std::nullopt},
    {"below_root/dropped", "src", "./src/a.py", "a.py"},
    {"below_root/kept", "/repo", "/repo/src/a.py", "src/a.py"},
    {"below_root/dropped", "/repo", "/repo/src/a.py", "src/a.py"},
    {"below_root/dropped", "/repo/", "/repo//src/./a.py", "src/a.py"},
    {"below_root/dropped", "/repo", "/repository/a.py", std::nullopt},
    {"below_root/dropped", "/repo", "/other/a.py", std::nullopt},
    {"below_root/dropped", "/repo", "src/a.py", std::nullopt},
    {"below_root/dropped", "/repo", "/repo", ""},
    {"below_root/kept", "/repo", "/repo", ""},
    {"below_root/dropped", "/", "/a//b/", "a/b"},
    {"below_root/kept", "/", "/a//b/", "a/b"},
    {"below_root/dropped", "", "a/./b", "a/b"},
    {"below_root/dropped", ".", "./a", "a"},
    {"below_root/kept", ".", "./a", "a"},
    {"below_root/kept", ".", "a", std::nullopt},
    // A root without components holds relative paths only.
    {"below_root/dropped", "", "/a", std::nullopt},
    {"below_root/kept", "", "/a", std::nullopt},
    {"below_root/dropped", ".", "/a", std::nullopt},
    {"below_root/dropped", "repo", "repo/../x", "../x"},
    {"below_root/dropped", "/repo", "/repo/\xFF", "\xFF"},  // bytes kept
    // Written below the root, the rest is taken as written only when it has
    // no empty or "." component inside.
    {"below_root/dropped", "/repo", "/repo/a//b/./c", "a/b/c"},
    {"below_root/kept", "/repo", "/repo/a/./b", "a/b"},
    {"below_root/dropped", "/repo", "/repo/a/b/c.py", "a/b/c.py"},
    {"below_root/dropped", "/repo/", "/repo//a/b", "a/b"},
    {"below_root/dropped", "/repo/.", "/repo/./a", "a"},
    // Below a root as written, else the whole path; non-UTF-8 replaced.
    {"relative_to_root", "/repo", "/repo/src/a.py", "src/a.py"},
    {"relative_to_root", "/repo/", "/repo/src/a.py", "src/a.py"},
    {"relative_to_root", "/repo", "/repo/src//./a.py", "src//./a.py"},
    {"relative_to_root", "/repo", "/other/a.py", "/other/a.py"},
    {"relative_to_root", "/repo", "/repository/a.py", "/repository/a.py"},
    {"relative_to_root", "/repo", "/repo", ""},
    {"relative_to_root", "/repo", "/other/\xFF.py", "/other/\xFF.py"},
    {"relative_to_root", "./repo", "repo/a", "a"},
    // The root's text, "/", then the rest: the rest as written, unless its
    // first or last piece is no component.
    {"relative_to_root", "/repo", "/repo/\xFF.py", "\xFF.py"},
    {"relative_to_root", "/repo", "/repo//src/a.py", "src/a.py"},
    {"relative_to_root", "/repo", "/repo/./src/a.py", "src/a.py"},
    {"relative_to_root", "/repo", "/repo/src/", "src"},
    {"relative_to_root", "/repo", "/repo/src/.", "src"},
    {"relative_to_root", "/repo", "/repo/.", ""},
    {"relative_to_root", "/repo", "/repo/", ""},
    {"relative_to_root", "/repo", "/repo/.git/x", ".git/x"},
    {"relative_to_root", "/repo", "/repo/../x", "../x"},
    {"relative_to_root", "/repo/.", "/repo/./a", "a"},
    {"relative_to_root", "/", "//a", "a"},
    {"relative_to_root", ".", "./a", "a"},
    // Joined.
    {"join", "/repo", "src/a.py", "/repo/src/a.py"},
    {"join", "/repo/", "a", "/repo/a"},
    {"join", "/repo", "/etc/x", "/etc/x"},
    {"join", "", "a/b", "a/b"},
    {"join", "a", "../b", "a/../b"},
    {"join_pieces", "a|b|c", "", "a/b/c"},
    // Lexical "..": above the top, clamped drops it and strict has no answer.
    {"normalize_module_path", "/a/./b//c/", "", "a/b/c"},
    {"normalize_module_path_strict", "/a/./b//c/", "", "a/b/c"},
    {"normalize_module_path", "a/../../b", "", "b"},
    {"normalize_module_path_strict", "a/../../b", "", std::nullopt},
    {"normalize_module_path", "../../x", "", "x"},
    {"normalize_module_path_strict", "../x", "", std::nullopt},
    {"normalize_module_path", "", "", ""},
    {"normalize_module_path_strict", "", "", ""},
    {"normalize_module_path", "./", "", ""},
    {"normalize_module_path", "a/b/..", "", "a"},
    {"normalize_module_path_strict", "a/b/../c/./d", "", "a/c/d"},
    {"normalize_module_path_strict", "a/..", "", ""},
    {"join_pieces", "/|a", "", "//a"},
    // Parents.
    {"parent", "a/b/c", "", "a/b"},
    {"parent", "a", "", ""},
    {"parent", "/a", "", "/"},
    {"parent", "a//b/", "", "a"},
    {"parent", "./a", "", "."},
    {"parent", "", "", std::nullopt},
    {"parent", "/", "", std::nullopt},
    {"parent_text", "a/b/c", "", "a/b"},
    {"parent_text", "/a", "", "/"},
    {"parent_text", "/", "", ""},
    {"parent_text", "", "", ""},
    // File names by components.
    {"file_name", "a/b.c", "", "b.c"},
    {"file_name", "a/b/", "", "b"},
    {"file_name", "a/b/.", "", "b"},
    {"file_name", "a/..", "", std::nullopt},
    {"file_name", ".", "", std::nullopt},
    {"file_name", "//", "", std::nullopt},
    {"file_name", "", "", std::nullopt},
    {"file_name", "/", "", std::nullopt},
    {"file_name", "./a", "", "a"},
    {"file_name", "/a//b", "", "b"},
    {"file_name", "a/./", "", "a"},
    // Extensions ("." and lower-cased) and stems (case kept).
    {"extension", "src/App.TSX", "", ".tsx"},
    {"stem", "src/App.TSX", "", "App"},
    {"stem_lower", "src/App.TSX", "", "app"},
    {"stem_lower", "src/\xC3\x84rger.\xFF", "", "\xC3\xA4rger"},
    {"stem_lower", "src/\xFF" "A.txt", "", "\xEF\xBF\xBD" "a"},
    {"stem_lower", "a/..", "", ""},
    {"stem_lower", ".Bashrc", "", ".bashrc"},
    {"extension", "Makefile", "", ""},
    {"stem", "Makefile", "", "Makefile"},
    {"extension", ".bashrc", "", ""},
    {"stem", ".bashrc", "", ".bashrc"},
    {"extension", "a/..", "", ""},
    {"stem", "a/..", "", ""},
    {"extension", "notes.", "", "."},
    {"stem", "notes.", "", "notes"},
    {"extension", "lib/Foo.Bar.rb", "", ".rb"},
    {"stem", "lib/Foo.Bar.rb", "", "Foo.Bar"},
    {"extension", ".env", "", ""},
    {"stem", ".env", "", ".env"},
    {"extension", "prod.env", "", ".env"},
    {"stem", "prod.env", "", "prod"},
    {"extension", "archive.tar.gz", "", ".gz"},
    {"stem", "archive.tar.gz", "", "archive.tar"},
    {"extension", "/", "", ""},
    {"stem", "/", "", ""},
    {"extension", "dir/", "", ""},
    {"stem", "dir/", "", "dir"},
    {"extension", "a/b/.", "", ""},
    {"stem", "a/b/.", "", "b"},
    {"extension", "logo.PNG", "", ".png"},
    {"extension", "foo.", "", "."},
    {"extension", "x/..", "", ""},
    {"extension", "src/.gitignore", "", ""},
    {"extension", "dir.d/file", "", ""},
    {"extension", "a/b.\xC3\x84", "", ".\xC3\xA4"},
    {"extension", "/repo/lib/A.SO", "", ".so"},
    {"extension", "a/b.c/", "", ".c"},
    {"has_extension", "docs/A.RST", ".rst", "yes"},
    {"has_extension", "docs/A.md", ".rst", "yes"},
    {"has_extension", "docs/rst", ".rst", "no"},
    {"has_extension", ".rst", ".rst", "no"},
    // At the last "/" as written: no components, so a trailing "/" leaves an
    // empty name and a repeated "/" stays in the parent.
    {"last_slash/file_name", "a/b.c", "", "b.c"},
    {"last_slash/file_name", "a/b/", "", ""},
    {"file_name", "a/b/", "", "b"},
    {"last_slash/file_name", "b.c", "", "b.c"},
    {"last_slash/extension", "a/b.TAR.Gz", "", "Gz"},
    {"last_slash/extension", "a/.bashrc", "", ""},
    {"last_slash/extension", "a.b/c", "", ""},
    {"last_slash/extension", "notes.", "", ""},
    {"last_slash/stem", "a/b.tar.gz", "", "b.tar"},
    {"last_slash/stem", "a/.bashrc", "", ".bashrc"},
    {"last_slash/parent", "a//b", "", "a/"},
    {"parent", "a//b", "", "a"},
    {"last_slash/parent", "b", "", ""},
    {"last_slash/parent", "/b", "", ""},
    {"without_trailing_slashes", "a/b//", "", "a/b"},
    {"without_trailing_slashes", "/", "", ""},
    {"without_trailing_slashes", "a//b", "", "a//b"},
    {"last_slash/trimmed_file_name", "a/b//", "", "b"},
    {"last_slash/trimmed_file_name", "a/.", "", "."},
    {"file_name", "a/.", "", "a"},
    {"last_slash/trimmed_file_name", "/", "", ""},
};

}  // namespace

// Runs each row through the helper it names, then checks the other direction: a helper added to
// helpers() without a row fails the test, so the table can't silently fall behind.
TEST(Paths, EveryHelperAndPolicy) {
  std::set<std::string> covered;
  for (const Row& r : kRows) {
    const auto it = helpers().find(r.helper);
    // ASSERT rather than EXPECT, because the lines below dereference the iterator, which must not
    // happen when the name was not found.
    ASSERT_NE(it, helpers().end()) << r.helper;
    covered.insert(r.helper);
    // Compares whether there is an answer as well as its text. The helper and both arguments go
    // into the message because all rows fail at this same line, which alone would not tell which
    // row it was.
    EXPECT_EQ(it->second(r.a, r.b), r.want) << r.helper << " (\"" << r.a << "\", \"" << r.b << "\")";
  }
  // Every helper has rows.
  for (const auto& [name, fn] : helpers()) EXPECT_TRUE(covered.count(name)) << name;
}

// The two named policies agree wherever no leading "." is involved: the same
// paths and roots under both give the same answers.
TEST(Paths, PoliciesPartOnlyAtALeadingDot) {
  // No path here begins with ".", and neither do the roots below; the "." inside "a//b/./c/" is
  // dropped under both policies. A path such as "./a" must stay out of this list, as kRows shows
  // the policies giving different answers for it.
  const char* paths[] = {"a/b", "/a/b", "a//b/./c/", "/", "", "a/../b", "x"};
  for (const char* p : paths) {
    // Only agreement is checked here, not the value itself; the expected texts are stated in
    // kRows.
    EXPECT_EQ(normalized_path(p, LeadingDot::Kept), normalized_path(p, LeadingDot::Dropped)) << p;
    // Every root is tried with every path, also where the path doesn't lie below it, such as root
    // "/a" with "x". Both policies must then agree on having no answer.
    for (const char* root : {"a", "/a", "/", "a/b"})
      EXPECT_EQ(path_below_root(root, p, LeadingDot::Kept), path_below_root(root, p, LeadingDot::Dropped))
          << root << " " << p;
  }
}

// Builds a small real directory tree, because whether a link leads out of the root can't be seen
// from the path text. A path that exists and resolves to a place inside the root comes back as it
// was given; the other cases below give nullopt.
TEST(Paths, PathInsideRootFollowsLinks) {
  namespace fs = std::filesystem;
  // The process id keeps test processes running at the same time out of each other's directories.
  fs::path base = fs::temp_directory_path() / ("quorvel-paths-" + std::to_string(::getpid()));
  // Clears what an earlier run with the same process id may have left behind; create_symlink
  // throws if the link already exists.
  fs::remove_all(base);
  fs::create_directories(base / "repo" / "src");
  fs::create_directories(base / "outside");
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
  // file, so it is complete before the calls below look for it.
  std::ofstream(base / "repo" / "src" / "a.py") << "x\n";
  std::ofstream(base / "outside" / "secret.txt") << "s\n";
  // The target comes first and the new link second: "link.txt" lies inside the root and points to
  // the file outside it.
  fs::create_symlink(base / "outside" / "secret.txt", base / "repo" / "link.txt");
  const std::string root = (base / "repo").string();

  // Leaves "src" and enters it again, so the text differs from the resolved path and the next
  // check can tell which of the two is returned.
  const std::string inside = root + "/src/../src/a.py";
  EXPECT_EQ(path_inside_root(root, inside), inside);  // the path as given, not canonical
  EXPECT_EQ(path_inside_root(root, root + "/missing.py"), std::nullopt);
  // By its text this path is below the root, so a comparison of prefixes would accept it; only
  // following the link shows that the file is outside.
  EXPECT_EQ(path_inside_root(root, root + "/link.txt"), std::nullopt);
  // The file exists, but the root doesn't, and without a root that can be resolved nothing counts
  // as inside.
  EXPECT_EQ(path_inside_root(root + "/nope", inside), std::nullopt);
  EXPECT_EQ(path_inside_root(root, (base / "outside" / "secret.txt").string()), std::nullopt);
  // The checks above are EXPECTs, so a failed one still reaches this cleanup. remove_all deletes
  // the link itself and doesn't follow it.
  fs::remove_all(base);
}

// A sorted path set holds each text once, compared as bytes, whatever the
// order given: a sorted run followed by others (merged in), or none sorted.
TEST(Paths, SortedPathSetByBytes) {
  // Three shapes of input for the same set: a sorted run up to "b" with a few stragglers, one of
  // them new at the very front; a complete sorted run followed only by duplicates; and a list in
  // strictly descending order.
  const std::vector<std::vector<std::string>> orders = {
      {"a-b/x", "a/x", "a/y", "b", "a/x", "", "B"},
      {"", "B", "a-b/x", "a/x", "a/y", "b", "a/x", "a-b/x"},
      {"b", "a/y", "a/x", "a-b/x", "B", ""}};
  // Byte order puts "B" (0x42) before "a" (0x61), and "a-b/x" before "a/x" because "-" (0x2D) is
  // less than "/" (0x2F). Comparing component by component would place "a/x" first, so this list
  // pins down which order is used.
  const std::vector<std::string> want = {"", "B", "a-b/x", "a/x", "a/y", "b"};
  for (const auto& order : orders) {
    const SortedPathSet set(order);
    EXPECT_EQ(std::vector<std::string>(set.paths().begin(), set.paths().end()), want);
    for (const std::string& p : want) EXPECT_TRUE(set.contains(p)) << p;
    // Near misses: "a" and "a/" are prefixes of members, "a/x/" extends one, "c" sorts after the
    // last member and "A" falls between "" and "B".
    for (const char* p : {"a", "a/", "a/x/", "c", "A"}) EXPECT_EQ(set.count(p), 0u) << p;
    // Asked from where the last one was found: the same answers in any order.
    for (const std::vector<std::string>& asked : {want, order}) {
      // The position starts at 0 for each list and is then carried from call to call. Asking in
      // the order of want moves forward only, while the given order also jumps back and asks for
      // some texts twice.
      size_t next = 0;
      for (const std::string& p : asked) EXPECT_TRUE(set.contains_from(next, p)) << p;
      // The expected answer is taken from contains, since "" is a member and the other three are
      // not. Going from "c" to "" leads from beyond the last member back to the first.
      for (const char* p : {"a", "c", "", "A"}) EXPECT_EQ(set.contains_from(next, p), set.contains(p)) << p;
    }
    // Members and others asked in order, and then again from the start.
    const std::vector<std::string> mixed = {"", "A", "B", "Ba", "a", "a-b/x", "a/", "a/x", "a/xx", "a/y", "b", "c"};
    // Declared outside the rounds on purpose: the second round begins with the position that "c"
    // left behind and must still find "" at the front.
    size_t next = 0;
    for (int round = 0; round < 2; ++round)
      for (const std::string& p : mixed) EXPECT_EQ(set.contains_from(next, p), set.contains(p)) << p;
  }
  EXPECT_TRUE(SortedPathSet().empty());
  // The extra parentheses keep the macro from splitting the braced list at its commas. A repeated
  // text and a different order make no difference to equality.
  EXPECT_EQ((SortedPathSet{"b", "a", "b"}), SortedPathSet(std::vector<std::string>{"a", "b"}));
}

// The set keeps its own copy of the texts: a copy, a move or an assignment
// still holds them once the texts given and the set copied are gone.
TEST(Paths, SortedPathSetOwnsItsTexts) {
  // Long enough that common std::string implementations keep the characters on the heap and not
  // inside the string object, and given in descending order so that the set has to sort them.
  std::vector<std::string> given = {"pkg/long/enough/not/to/fit/inline/b.py", "pkg/long/enough/not/to/fit/inline/a.py"};
  // Held by pointer so that the set can be destroyed in the middle of the test, and built from
  // views so that the characters still belong to the given strings at this point.
  auto made = std::make_unique<SortedPathSet>(std::vector<std::string_view>(given.begin(), given.end()));
  // Overwrites the characters at the same length. A set that still referred to the given strings
  // would now read "#" in place of its paths.
  for (std::string& g : given) g.assign(g.size(), '#');
  SortedPathSet copied(*made);
  SortedPathSet assigned;
  assigned = *made;
  // The move comes after the copy and the assignment because both of those need the source intact.
  SortedPathSet moved(std::move(*made));
  // Ends the life of the source before anything is checked, so a copy, assignment or move result
  // that still pointed into that object would be caught, most clearly under a memory checker.
  made.reset();
  const std::vector<std::string> want = {"pkg/long/enough/not/to/fit/inline/a.py", "pkg/long/enough/not/to/fit/inline/b.py"};
  for (const SortedPathSet* set : {&copied, &assigned, &moved}) {
    EXPECT_EQ(std::vector<std::string>(set->paths().begin(), set->paths().end()), want);
    // Looks a text up as well as listing them, so the search is also shown to work on the copied,
    // assigned and moved sets.
    EXPECT_TRUE(set->contains(want[1]));
  }
}
