/*
 * Tests TmyBinaryTree against the red-black rules, with std::set as the reference for insertion
 * results, lookups, count, in-order walking and clearing, and checks one small rotation.
 */
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "foundation/myContainers.h"
#include "foundation/myObject.h"

namespace {

// Checks the red-black rules; returns the black height.
int CheckRedBlack(const TmyBinaryTree::Node* n, uintptr_t low, uintptr_t high) {
  // Empty children count as black leaves, so a null subtree has black height 1.
  if (!n) return 1;
  EXPECT_TRUE(n->key >= low && n->key <= high);
  if (n->red) {
    EXPECT_FALSE(n->smaller && n->smaller->red);
    EXPECT_FALSE(n->greater && n->greater->red);
  }
  if (n->smaller) {
    EXPECT_EQ(n->smaller->parent, n);
  }
  if (n->greater) {
    EXPECT_EQ(n->greater->parent, n);
  }
  // The key bounds narrow per side; a key of 0 keeps the lower side from wrapping below zero.
  int a = CheckRedBlack(n->smaller, low, n->key ? n->key - 1 : 0);
  int b = CheckRedBlack(n->greater, n->key + 1, high);
  // Both sides must carry the same number of black nodes.
  EXPECT_EQ(a, b);
  return a + (n->red ? 0 : 1);
}

}  // namespace

TEST(BinaryTree, RedBlackInvariantsAndQueries) {
  TmyBinaryTree tree;
  EXPECT_EQ(tree.Depth(), 0u);
  EXPECT_EQ(tree.FindNode(5), nullptr);
  std::mt19937 rng(3);
  std::set<uintptr_t> keys;
  for (int i = 0; i < 2000; ++i) {
    uintptr_t k = (uintptr_t(rng()) << 20) ^ rng();
    bool fresh = keys.insert(k).second;
    // Insert returns 1 for a new key and 0 for one already present, checked against the set.
    EXPECT_EQ(tree.Insert(k, reinterpret_cast<void*>(k + 1)), fresh ? 1 : 0);
  }
  for (uintptr_t k = 1; k <= 300; ++k) keys.insert(k), tree.Insert(k, reinterpret_cast<void*>(k + 1));
  EXPECT_EQ(tree.Insert(5, nullptr), 0);  // present: the old data stays
  EXPECT_EQ(tree.Find(5), reinterpret_cast<void*>(6));
  EXPECT_EQ(tree.Find(0), nullptr);
  EXPECT_EQ(tree.Count(), keys.size());
  ASSERT_NE(tree.Root(), nullptr);
  EXPECT_FALSE(tree.Root()->red);
  CheckRedBlack(tree.Root(), 0, UINTPTR_MAX);
  // With at most 2300 keys, 2 log2(2301) is about 22.3, under 24.
  EXPECT_LE(tree.Depth(), 2 * 12u);  // 2 log2(n + 1)

  TmyList visited;
  EXPECT_EQ(tree.ForEach(&visited), keys.size());
  uint32_t i = 0;
  // ForEach appends data in ascending key order, the same order std::set iterates.
  for (uintptr_t k : keys) EXPECT_EQ(visited.Item(i++), reinterpret_cast<void*>(k + 1));
  tree.Clear();
  EXPECT_EQ(tree.Count(), 0u);
  EXPECT_EQ(tree.Root(), nullptr);
}

TEST(BinaryTree, DepthAndEmptyChildren) {
  TmyBinaryTree tree;
  tree.Insert(10, nullptr);
  EXPECT_EQ(tree.Depth(), 1u);
  // By these checks CountEmpty counts nodes with exactly one child: none for a lone node, one once
  // 20 hangs under 10.
  EXPECT_EQ(tree.CountEmpty(), 0u);
  tree.Insert(20, nullptr);
  EXPECT_EQ(tree.Depth(), 2u);
  EXPECT_EQ(tree.CountEmpty(), 1u);
  tree.Insert(30, nullptr);  // rotates: 20 at the root
  EXPECT_EQ(tree.Root()->key, 20u);
  EXPECT_EQ(tree.CountEmpty(), 0u);
}
