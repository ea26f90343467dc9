// Sets of texts kept in an arena: the texts are the set's own copies, they
// stay where they are through moves of the set, and the table's blocks come
// from the arena (the sanitized build sees a text read after its arena went,
// or an arena never freed).
#include <gtest/gtest.h>

#include <algorithm>
#include <memory_resource>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "types/arena_texts.h"

using namespace quorvel;

TEST(ArenaTextSet, KeepsItsOwnCopiesThroughMoves) {
  ArenaTextSet set;
  std::vector<std::string_view> kept;
  {
    // Texts longer than a short string's buffer, and short ones, all made
    // and freed here.
    std::vector<std::string> texts = {"src/a_rather_long_directory/module_one.py", "b", "", "é/ü.py",
                                      "src/a_rather_long_directory/module_one.py"};
    std::vector<bool> fresh;
    for (const std::string& t : texts) fresh.push_back(set.insert(t));
    EXPECT_EQ(fresh, (std::vector<bool>{true, true, true, true, false}));
    for (std::string_view t : set) {
      for (const std::string& source : texts) EXPECT_NE(t.data(), source.data());
      kept.push_back(t);
    }
  }
  EXPECT_EQ(set.size(), 4u);
  ArenaTextSet moved(std::move(set));
  ArenaTextSet assigned;
  assigned.insert("other");
  assigned = std::move(moved);
  // The views taken before the moves still read their texts, byte order.
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<std::string_view>{"", "b", "src/a_rather_long_directory/module_one.py", "é/ü.py"}));
  EXPECT_EQ(assigned.sorted([] { return false; }), kept);
  EXPECT_EQ(assigned.sorted([] { return true; }), std::nullopt);
  EXPECT_TRUE(assigned.contains(""));
  EXPECT_TRUE(assigned.contains(std::string("src/a_rather_long_directory/") + "module_one.py"));
  EXPECT_FALSE(assigned.contains("other"));
  EXPECT_EQ(assigned.count("b"), 1u);
}

TEST(ArenaPathMap, KeepsItsOwnKeysThroughCopiesAndMoves) {
  ArenaPathMap<double> map;
  {
    std::string key = "src/a_rather_long_directory/module_one.py";
    map[key] = 0.5;
    EXPECT_TRUE(map.emplace("b", 2.0));
    EXPECT_FALSE(map.emplace(key, 9.0));  // there already: its value stays
    EXPECT_NE(map.begin()->first.data(), key.data());
    key.assign(key.size(), 'x');  // the caller's text changes; the map's key does not
  }
  const ArenaPathMap<double> copy = map;
  ArenaPathMap<double> moved(std::move(map));
  EXPECT_EQ(moved, copy);
  EXPECT_EQ(moved.size(), 2u);
  EXPECT_EQ(moved.at("src/a_rather_long_directory/module_one.py"), 0.5);
  EXPECT_EQ(copy.find("b")->second, 2.0);
  EXPECT_EQ(copy.count("c"), 0u);
  EXPECT_THROW((void)copy.at("c"), std::out_of_range);
  const ArenaPathMap<uint8_t> listed = {{"a.py", 1}, {"b.py", 3}};
  EXPECT_EQ(listed.at("b.py"), 3);
}

TEST(ArenaTextSet, TablesPlacedInAnArenaTakeTheirBlocksFromIt) {
  Arena arena;
  auto& table = arena_table<std::pmr::unordered_map<std::string_view, std::pmr::vector<int>>>(arena);
  for (int i = 0; i < 1000; ++i) table[keep_text(arena, "key" + std::to_string(i % 300))].push_back(i);
  EXPECT_EQ(table.get_allocator().resource(), &arena);
  EXPECT_EQ(table.size(), 300u);
  // The lists made inside the table take the arena too.
  EXPECT_EQ(table.at("key7").get_allocator().resource(), &arena);
  EXPECT_EQ(table.at("key7"), (std::pmr::vector<int>{7, 307, 607, 907}));
  EXPECT_TRUE(keep_text(arena, "").empty());
}

// What may live in an arena is checked when it is placed there: a value
// that owns memory outside the arena would never be freed.
static_assert(ArenaItem<TextSet>);
static_assert(ArenaItem<PathViewSet>);
static_assert(ArenaItem<std::pmr::unordered_map<std::string_view, std::pmr::vector<const std::string*>>>);
static_assert(ArenaItem<std::pmr::vector<std::pair<const int*, std::pmr::vector<std::string_view>>>>);
static_assert(ArenaItem<std::pmr::string>);
static_assert(!ArenaItem<std::string>);
static_assert(!ArenaItem<std::unordered_set<std::string_view>>);
static_assert(!ArenaItem<std::pmr::vector<std::string>>);
static_assert(!ArenaItem<std::pmr::unordered_map<std::string_view, std::vector<int>>>);
static_assert(!ArenaItem<std::pmr::vector<std::pair<std::string, int>>>);
struct ListsItsMembers {
  using arena_members = ArenaMembers<std::string_view, std::pmr::vector<int>>;
  std::string_view name;
  std::pmr::vector<int> lines;
};
static_assert(ArenaItem<std::pmr::vector<ListsItsMembers>>);
template <class... M>
concept MembersMayBeListed = requires { typename ArenaMembers<M...>; };
static_assert(MembersMayBeListed<std::string_view, TextSet>);
static_assert(!MembersMayBeListed<std::string_view, std::string>);

namespace {

// A stop that says stop from its `at`-th ask on (never when `at` is 0),
// counting its asks.
struct CountedStop {
  size_t at = 0;
  size_t asks = 0;
  bool should_stop() { return at != 0 && ++asks >= at; }
};

}  // namespace

// The changed paths' keys go into an arena set until the stop says so: the
// answer says whether the set is whole, and a cut set holds exactly the keys
// of the paths before the stop. The keys are checked against a plain set.
TEST(ArenaTextSet, ChangedPathsAreKeptWholeOrTheCutIsSaid) {
  const std::vector<std::string> paths = {"./a/b.py", "a/b.py", "c.go", "./d/e.rs", "c.go", "f"};
  const auto key = [](const std::string& p) { return std::string_view(p).starts_with("./") ? p.substr(2) : p; };
  const auto owned = [](const auto& set) {
    std::unordered_set<std::string> out;
    for (std::string_view k : set) out.emplace(k);
    return out;
  };
  for (size_t at = 0; at <= paths.size() + 1; ++at) {
    SCOPED_TRACE(at);
    const size_t taken = at == 0 || at > paths.size() ? paths.size() : at - 1;
    std::unordered_set<std::string> expected;
    for (size_t i = 0; i < taken; ++i) expected.insert(key(paths[i]));
    const bool whole = taken == paths.size();

    CountedStop by_object{at};
    Arena arena;
    TextSet& set = arena_table<TextSet>(arena);
    EXPECT_EQ(keep_paths_unless_stopped(arena, set, paths, key, by_object), whole);
    EXPECT_EQ(owned(set), expected);

    std::vector<size_t> steps;
    ArenaTextSet own;
    const auto by_step = [&](size_t step) {
      steps.push_back(step);
      return at != 0 && step + 1 >= at;
    };
    EXPECT_EQ(keep_paths_unless_stopped(own, paths, key, by_step), whole);
    EXPECT_EQ(owned(own), expected);
    for (size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(steps[i], i);  // the question is given each step
  }
}
