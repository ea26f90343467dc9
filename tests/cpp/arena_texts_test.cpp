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
  std::pmr::monotonic_buffer_resource arena;
  auto& table = arena_table<std::pmr::unordered_map<std::string_view, std::pmr::vector<int>>>(arena);
  for (int i = 0; i < 1000; ++i) table[keep_text(arena, "key" + std::to_string(i % 300))].push_back(i);
  EXPECT_EQ(table.get_allocator().resource(), &arena);
  EXPECT_EQ(table.size(), 300u);
  // The lists made inside the table take the arena too.
  EXPECT_EQ(table.at("key7").get_allocator().resource(), &arena);
  EXPECT_EQ(table.at("key7"), (std::pmr::vector<int>{7, 307, 607, 907}));
  EXPECT_TRUE(keep_text(arena, "").empty());
}
