// Sets and maps by fragment keep their nodes in a pool of their own: they
// must behave as the standard containers do (same entries, same iteration
// order, which the documents can depend on), place every node in the pool,
// reuse erased nodes, and never share a pool between two containers (the
// sanitized build checks that no node outlives its pool).
#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "types/fragment_id.h"

using namespace quorvel;

namespace {

using StdSet = std::unordered_set<FragmentId, FragmentIdHash>;

std::vector<FragmentId> ids(size_t n, size_t files) {
  std::vector<SharedText> paths;
  for (size_t f = 0; f < files; ++f) paths.push_back(make_shared_text("src/f" + std::to_string(f) + ".py"));
  std::vector<FragmentId> out;
  for (size_t i = 0; i < n; ++i)
    out.emplace_back(paths[i % files], static_cast<uint32_t>(i / files + 1), static_cast<uint32_t>(i / files + 3));
  return out;
}

template <class Set>
std::vector<std::string> in_order(const Set& set) {
  std::vector<std::string> out;
  for (const FragmentId& id : set) out.push_back(std::string(id.path_str()) + ":" + std::to_string(id.start_line));
  return out;
}

size_t placed(const FragmentIdNodeSet& s) { return s.get_allocator().pool() ? s.get_allocator().pool()->placed() : 0; }

}  // namespace

TEST(NodePool, SetsIterateAsTheStandardSetWithEveryNodePooled) {
  const std::vector<FragmentId> all = ids(5000, 37);
  FragmentIdNodeSet pooled;
  StdSet plain;
  for (const FragmentId& id : all) {
    pooled.insert(id);
    plain.insert(id);
  }
  EXPECT_EQ(placed(pooled), all.size());
  // Erase every third entry and insert them again: the erased nodes come
  // back, and the order still follows the standard set's.
  for (size_t i = 0; i < all.size(); i += 3) {
    pooled.erase(all[i]);
    plain.erase(all[i]);
  }
  for (size_t i = all.size(); i-- > 0;)
    if (i % 3 == 0) {
      pooled.insert(all[i]);
      plain.insert(all[i]);
    }
  EXPECT_EQ(placed(pooled), all.size());
  EXPECT_EQ(in_order(pooled), in_order(plain));
}

TEST(NodePool, CopiesMovesAndSwapsKeepPoolsApart) {
  const std::vector<FragmentId> all = ids(300, 7);
  FragmentIdNodeSet a(all.begin(), all.end());
  const FragmentIdNodeSet copy(a);  // its own pool
  EXPECT_NE(copy.get_allocator().pool(), a.get_allocator().pool());
  EXPECT_EQ(copy, a);

  FragmentIdNodeSet assigned{all[0]};
  assigned = a;  // keeps its own pool, takes a's entries
  EXPECT_NE(assigned.get_allocator().pool(), a.get_allocator().pool());
  EXPECT_EQ(assigned, a);

  const auto pool = a.get_allocator().pool();
  FragmentIdNodeSet moved(std::move(a));  // takes the pool along
  EXPECT_EQ(moved.get_allocator().pool(), pool);
  a.insert(all[0]);  // the emptied set starts a pool of its own
  EXPECT_NE(a.get_allocator().pool(), pool);

  FragmentIdNodeSet target{all[1], all[2]};
  target = std::move(moved);
  EXPECT_EQ(target.get_allocator().pool(), pool);
  EXPECT_EQ(target, copy);

  std::swap(target, a);
  EXPECT_EQ(a, copy);
  EXPECT_EQ(target, FragmentIdNodeSet{all[0]});

  // Maps with values that own memory: entries survive each move and copy.
  FragmentIdMap<std::vector<std::string>> m;
  for (const FragmentId& id : all) m[id].assign(3, std::string(id.path_str()));
  FragmentIdMap<std::vector<std::string>> m2 = m;
  FragmentIdMap<std::vector<std::string>> m3 = std::move(m);
  m3.erase(all[5]);
  m2 = m3;
  EXPECT_EQ(m2.size(), all.size() - 1);
  EXPECT_EQ(m2.at(all[6]), std::vector<std::string>(3, std::string(all[6].path_str())));
}
