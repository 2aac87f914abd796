#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <set>
#include <thread>

#include "foundation/myApplication.h"
#include "foundation/myContainers.h"
#include "test_support.h"

namespace {

struct FirstWins : TmyObject {
  FirstWins() {
    RegisterType(this, 200, "First");
    RegisterType(this, 201, "Second");
  }
};
struct NeverRegistered : TmyObject {};
struct IdWithoutWord : TmyObject {
  IdWithoutWord() { RegisterType(this, 77, nullptr); }
};

// Checks the red-black rules; returns the black height.
int CheckRedBlack(const TmyBinaryTree::Node* n, uintptr_t low, uintptr_t high) {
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
  int a = CheckRedBlack(n->smaller, low, n->key ? n->key - 1 : 0);
  int b = CheckRedBlack(n->greater, n->key + 1, high);
  EXPECT_EQ(a, b);
  return a + (n->red ? 0 : 1);
}

}  // namespace

TEST(ClassRegistry, FirstRegistrationWinsAndUnknownClasses) {
  FirstWins a;
  const char* word = nullptr;
  EXPECT_EQ(LookupType(&a, &word), 200);
  EXPECT_STREQ(word, "First");
  NeverRegistered n;
  word = "untouched";
  EXPECT_EQ(LookupType(&n, &word), 0);
  EXPECT_STREQ(word, "untouched");
  TmyList list;
  EXPECT_EQ(list.GetTypeId(), 74);
  TmyObject plain;
  EXPECT_EQ(plain.GetTypeId(), 36);
}

TEST(BinaryTree, RedBlackInvariantsAndQueries) {
  TmyBinaryTree tree;
  EXPECT_EQ(tree.Depth(), 0u);
  EXPECT_EQ(tree.FindNode(5), nullptr);
  std::mt19937 rng(3);
  std::set<uintptr_t> keys;
  for (int i = 0; i < 2000; ++i) {
    uintptr_t k = (uintptr_t(rng()) << 20) ^ rng();
    bool fresh = keys.insert(k).second;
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
  EXPECT_LE(tree.Depth(), 2 * 12u);  // 2 log2(n + 1)

  TmyList visited;
  EXPECT_EQ(tree.ForEach(&visited), keys.size());
  uint32_t i = 0;
  for (uintptr_t k : keys) EXPECT_EQ(visited.Item(i++), reinterpret_cast<void*>(k + 1));
  tree.Clear();
  EXPECT_EQ(tree.Count(), 0u);
  EXPECT_EQ(tree.Root(), nullptr);
}

TEST(BinaryTree, DepthAndEmptyChildren) {
  TmyBinaryTree tree;
  tree.Insert(10, nullptr);
  EXPECT_EQ(tree.Depth(), 1u);
  EXPECT_EQ(tree.CountEmpty(), 0u);
  tree.Insert(20, nullptr);
  EXPECT_EQ(tree.Depth(), 2u);
  EXPECT_EQ(tree.CountEmpty(), 1u);
  tree.Insert(30, nullptr);  // rotates: 20 at the root
  EXPECT_EQ(tree.Root()->key, 20u);
  EXPECT_EQ(tree.CountEmpty(), 0u);
}

namespace {

const std::regex kLine(
    R"(^ *(\d+): \[ *(\d+)\]\t< *([^<>]+?):([0-9A-Fa-f]+)(-[ 0-9a-f]{6,})?>\t( *)(.*)\r\n$)");

}  // namespace

TEST(Trace, LineFormatIndentationAndThreads) {
  NeverRegistered silent;  // constructed while tracing was off: never traces
  TracingOn on;
  DebugCapture capture;
  Trace(&silent, 0, "must not appear");
  EXPECT_TRUE(capture.lines.empty());

  TmyBuffer buffer;
  NeverRegistered unknown;
  IdWithoutWord typed;
  Trace(&buffer, 0, "value %d", 5);
  Trace(&unknown, 0, "u");
  Trace(&typed, 0, "t");
  Trace(&buffer, 3, "in");
  Trace(&buffer, -3, "still in");
  Trace(&buffer, 0, "out");
  Trace(&buffer, 1000, "capped");
  Trace(&buffer, 0, "%s", std::string(2000, 'x').c_str());  // deep indentation, long text
  Trace(&buffer, -1000, "last capped");
  Trace(&buffer, -5, "floor");
  Trace(&buffer, 0, "zero");
  ASSERT_EQ(capture.lines.size(), 11u);

  std::smatch m[11];
  for (int i = 0; i < 11; ++i) {
    ASSERT_LE(capture.lines[size_t(i)].size(), 1023u);
    ASSERT_TRUE(std::regex_match(capture.lines[size_t(i)], m[i], kLine)) << capture.lines[size_t(i)];
  }
  for (int i = 1; i < 11; ++i) EXPECT_EQ(std::stoul(m[i][1]), std::stoul(m[i - 1][1]) + 1);
  EXPECT_EQ(m[0][3], "Buffer");
  EXPECT_EQ(m[0][7], "value 5");
  EXPECT_EQ(m[1][3], "unknown");
  EXPECT_EQ(m[2][3], "Type:77");
  size_t indents[] = {0, 0, 0, 3, 3, 0, 500, 500, 500, 0, 0};
  for (int i = 0; i < 11; ++i) EXPECT_EQ(m[i][6].length(), indents[i]) << i;
  EXPECT_EQ(m[7][7].str().substr(0, 10), "xxxxxxxxxx");

  // A second thread: from its line on, every line carries the thread id.
  DWORD workerId = 0;
  std::thread([&] {
    workerId = GetCurrentThreadId();
    Trace(&buffer, 0, "from worker");
  }).join();
  Trace(&buffer, 0, "main again");
  ASSERT_EQ(capture.lines.size(), 13u);
  std::smatch w, n;
  ASSERT_TRUE(std::regex_match(capture.lines[11], w, kLine));
  ASSERT_TRUE(std::regex_match(capture.lines[12], n, kLine));
  char id[16];
  snprintf(id, sizeof id, "-%6lx", workerId);
  EXPECT_EQ(w[5], id);
  snprintf(id, sizeof id, "-%6lx", GetCurrentThreadId());
  EXPECT_EQ(n[5], id);
}
