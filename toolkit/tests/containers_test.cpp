/*
 * Checks the sizing and limit rules of TmyBuffer and TmyList, and that TmyTypeList owns and
 * deletes its objects. It checks the bounds of TmySet, and QuickSortIndexed working through
 * caller-given compare and swap callbacks on a plain vector. It ends with the small FillDwords and
 * TmyDwordList helpers. Each test builds its own containers, so no state passes between tests.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "foundation/myContainers.h"

namespace {

// 64-bit items: 8 bytes each.
constexpr uint32_t kItem = TmyList::kItemSize;

// Turns a small integer into a pointer, so list items can be compared by value without real
// objects behind them.
void* P(uintptr_t v) { return reinterpret_cast<void*>(v); }

}  // namespace

// Capacity grows by doubling from a minimum of 4: SetSize(9) goes 4, 8, 16. Reserve can shrink
// capacity, but not below the size. TmyBuffer(8, 12) has a minimum of 8 and a maximum of 12, so
// SetSize(100) stops at 12, and a shrinking Reserve stops at 8. Free is capacity minus size.
TEST(Buffer, ReserveAndSetSizeRules) {
  TmyBuffer b;
  EXPECT_EQ(b.SetSize(1), 1u);
  EXPECT_EQ(b.Capacity(), 4u);  // 0 doubles to the minimum of 4
  b.SetSize(9);
  EXPECT_EQ(b.Capacity(), 16u);  // 4, 8, 16
  EXPECT_EQ(b.Reserve(2), 9u);  // never below the size
  EXPECT_EQ(b.Capacity(), 9u);

  TmyBuffer limited(8, 12);
  EXPECT_EQ(limited.SetSize(100), 12u);
  EXPECT_EQ(limited.Capacity(), 12u);
  limited.SetSize(0);
  EXPECT_EQ(limited.Reserve(1), 8u);  // the initial capacity is the minimum
  EXPECT_EQ(limited.Free(), 8u);
}

// Remove(1, 2) drops "bc" and moves the tail "def" down. A count that runs past the end is cut at
// the end.
TEST(Buffer, RemoveMovesTail) {
  TmyBuffer b;
  b.SetSize(6);
  memcpy(b.Data(), "abcdef", 6);
  b.Remove(1, 2);
  EXPECT_EQ(b.Size(), 4u);
  EXPECT_EQ(memcmp(b.Data(), "adef", 4), 0);
  b.Remove(2, 100);  // past the end: cut at the position
  EXPECT_EQ(b.Size(), 2u);
}

// Capacity is counted in bytes of kItem-sized items and doubles 1, 2, 4. Insert at an index shifts
// the later items up. An index past the count appends and returns the new index.
TEST(List, GrowthInsertionAndLimits) {
  TmyList list;
  uint32_t expected[] = {1 * kItem, 2 * kItem, 4 * kItem};
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(list.Insert(P(i + 1), TmyList::kAppend), int(i));
    EXPECT_EQ(list.Capacity(), expected[i]);
  }
  EXPECT_EQ(list.Insert(P(9), 1), 1);
  EXPECT_EQ(list.Insert(P(10), 1000), 4);  // past the count appends
  uintptr_t want[] = {1, 9, 2, 3, 10};
  ASSERT_EQ(list.Count(), 5u);
  for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(list.Item(i), P(want[i]));

  // Delete returns the removed pointer, or null for an index out of range.
  EXPECT_EQ(list.Delete(1), P(9));
  EXPECT_EQ(list.Delete(99), nullptr);
  EXPECT_EQ(list.ItemOrNull(99), nullptr);
  list.Insert(P(2), TmyList::kAppend);
  // The list is now 1, 2, 3, 10, 2, so finding index 4 rather than 1 shows IndexOf returns the
  // last equal item.
  EXPECT_EQ(list.IndexOf(P(2)), 4);  // the last equal item
  EXPECT_EQ(list.IndexOf(P(77)), -1);
  list.Exchange(0, 4);
  EXPECT_EQ(list.Item(0), P(2));

  // A maximum of 2 items: the third Insert fails with -1 and the count stays at 2.
  TmyList limited(0, 2);
  EXPECT_EQ(limited.Insert(P(1)), 0);
  EXPECT_EQ(limited.Insert(P(2)), 1);
  EXPECT_EQ(limited.Insert(P(3)), -1);
  EXPECT_EQ(limited.Count(), 2u);
}

namespace {

// Logs its id when destroyed, so the test sees which objects the list deleted and in what order.
struct Tracked {
  explicit Tracked(std::vector<int>* log, int id) : log(log), id(id) {}
  ~Tracked() { log->push_back(id); }
  std::vector<int>* log;
  int id;
};

}  // namespace

// RemoveItem hands the object back without deleting it (the test deletes id 0 itself). SetCount(1)
// deletes ids 3 then 2, and the list's destructor deletes the remaining id 1.
TEST(TypeList, OwnsItsObjects) {
  std::vector<int> deleted;
  {
    TmyTypeList<Tracked> list;
    for (int i = 0; i < 4; ++i) list.Add(new Tracked(&deleted, i));
    Tracked* kept = list.RemoveItem(0);
    EXPECT_EQ(kept->id, 0);
    delete kept;
    EXPECT_EQ(list.RemoveItem(99), nullptr);
    list.DeleteItem(99);  // past the end: nothing
    list.SetCount(1);     // deletes the dropped ones, last first
    EXPECT_EQ(deleted, (std::vector<int>{0, 3, 2}));
  }
  EXPECT_EQ(deleted, (std::vector<int>{0, 3, 2, 1}));
}

// Numbers outside the set's range are ignored by Include. In TmySet(100, 300), FirstFree gives -1
// once every member is set, even though the last storage word has spare bits.
TEST(Set, MembersAndRanges) {
  TmySet five(5u);
  five.Include(6);
  EXPECT_EQ(five.Contains(6), 0u);
  five.Include(5);
  EXPECT_NE(five.Contains(5), 0u);

  TmySet s(100, 300);
  EXPECT_TRUE(s.IsEmpty());
  EXPECT_EQ(s.FirstSet(), -1);
  EXPECT_EQ(s.FirstFree(), 100);
  s.Include(250);
  s.Include(99);  // outside
  EXPECT_EQ(s.FirstSet(), 250);
  for (uint32_t n = 100; n <= 300; ++n) s.Include(n);
  EXPECT_EQ(s.FirstFree(), -1);  // the last word has spare bits, but all members are set
  s.Exclude(299);
  EXPECT_EQ(s.FirstFree(), 299);

  // The flag chooses between copying the members and taking only the same range, empty.
  TmySet copy(s, true), empty(s, false);
  EXPECT_TRUE(copy == s);
  EXPECT_TRUE(empty != s);
  EXPECT_TRUE(empty.IsEmpty());
  empty = s;
  EXPECT_TRUE(empty == s);

  TmySet reversed(10, 3);  // a high below low is raised to low
  EXPECT_EQ(reversed.High(), 10u);
  // A high bound above 1048576 throws an int; 1048576 itself is accepted.
  EXPECT_THROW(TmySet(0, 1048577), int);
  EXPECT_NO_THROW(TmySet(0, 1048576));
}

namespace {

// Besides comparing, it flags any index outside the vector, so a sort that strays past its bounds
// fails the test.
bool LessInt(void* c, int i, int j) {
  auto& v = *static_cast<std::vector<int>*>(c);
  if (i < 0 || j < 0 || i >= int(v.size()) || j >= int(v.size())) ADD_FAILURE() << i << "," << j;
  return v[size_t(i)] < v[size_t(j)];
}
void SwapInt(void* c, int i, int j) {
  auto& v = *static_cast<std::vector<int>*>(c);
  std::swap(v[size_t(i)], v[size_t(j)]);
}

}  // namespace

TEST(QuickSortIndexed, SortsEveryShape) {
  std::mt19937 rng(5);
  std::vector<std::vector<int>> inputs = {
      {1}, {1, 2}, {2, 1}, {1, 2, 3, 4, 5, 6, 7}, {7, 6, 5, 4, 3, 2, 1}, {4, 4, 4, 4, 4},
      {2, 1, 2, 1, 2, 1}, {3, 1, 2}};
  for (int n : {10, 33, 200}) {
    std::vector<int> r(size_t(n), 0);
    for (auto& x : r) x = int(rng() % 20);
    inputs.push_back(r);
  }
  for (const auto& input : inputs)
    for (bool descending : {false, true}) {
      std::vector<int> v = input, want = input;
      std::sort(want.begin(), want.end());
      if (descending) std::reverse(want.begin(), want.end());
      // The arguments are the last index, then the first, then the order.
      QuickSortIndexed(&v, LessInt, SwapInt, int(v.size()) - 1, 0, descending);
      EXPECT_EQ(v, want) << "size " << input.size() << " descending " << descending;
    }
  std::vector<int> one = {5, 1};
  QuickSortIndexed(&one, LessInt, SwapInt, 1, 1, false);  // first = last: unchanged
  EXPECT_EQ(one, (std::vector<int>{5, 1}));
  std::vector<int> none;
  QuickSortIndexed(&none, LessInt, SwapInt, -1, 0, false);  // empty: nothing is touched
}

// Writes the value into the first 4 elements only and returns the value; a[4] stays 0.
TEST(FillDwords, FillsAndReturnsValue) {
  uint32_t a[5] = {};
  EXPECT_EQ(FillDwords(a, 0xABCD, 4), 0xABCDu);
  EXPECT_EQ(a[3], 0xABCDu);
  EXPECT_EQ(a[4], 0u);
}

// The second Add argument inserts at index 0, ahead of the first value. Get past the end returns
// 0xFFFFFFFF.
TEST(DwordList, AddAndGet) {
  TmyDwordList list;
  list.Add(0xFFFFFFFEu);
  list.Add(7, 0);
  EXPECT_EQ(list.Get(0), 7u);
  EXPECT_EQ(list.Get(1), 0xFFFFFFFEu);
  EXPECT_EQ(list.Get(2), 0xFFFFFFFFu);
}
