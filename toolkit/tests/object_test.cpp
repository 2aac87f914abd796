/*
 * Tests the class registry, which maps an object's class to a numeric id and a word, and the trace
 * output built on it. The registry test checks that a second registration for a class is ignored
 * and that a lookup for an unregistered class returns 0 and leaves the word untouched. The trace
 * tests capture debugger output while tracing is on. They match every line against one pattern and
 * check its numbering, class label, indentation limits and the thread-id column. The last test
 * checks the indented dump of a two-node binary tree.
 */
#include <gtest/gtest.h>

#include <regex>
#include <thread>
#include <vector>

#include "foundation/myApplication.h"
#include "foundation/myContainers.h"
#include "test_support.h"

namespace {

// Registers one class twice with different ids; the test expects only the first pair, 200 and
// First, to stick.
struct FirstWins : TmyObject {
  FirstWins() {
    RegisterType(this, 200, "First");
    RegisterType(this, 201, "Second");
  }
};
struct NeverRegistered : TmyObject {};
struct IdWithoutWord : TmyObject {
  // Registers an id with no word, so the trace label falls back to the form Type:77.
  IdWithoutWord() { RegisterType(this, 77, nullptr); }
};

}  // namespace

TEST(ClassRegistry, FirstRegistrationWinsAndUnknownClasses) {
  FirstWins a;
  const char* word = nullptr;
  EXPECT_EQ(LookupType(&a, &word), 200);
  EXPECT_STREQ(word, "First");
  NeverRegistered n;
  // Set before the lookup so the test can see that a failed lookup does not write the word.
  word = "untouched";
  EXPECT_EQ(LookupType(&n, &word), 0);
  EXPECT_STREQ(word, "untouched");
  TmyList list;
  // Built-in classes carry fixed ids: 74 for the list and 36 for the bare base object.
  EXPECT_EQ(list.GetTypeId(), 74);
  TmyObject plain;
  EXPECT_EQ(plain.GetTypeId(), 36);
}

namespace {

// Groups: 1 sequence number, 2 bracketed number, 3 class label, 4 hex value, 5 optional thread id,
// 6 indentation spaces, 7 text; each line ends in CRLF.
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
    // The 2000-character text must still give a line of at most 1023 characters.
    ASSERT_LE(capture.lines[size_t(i)].size(), 1023u);
    ASSERT_TRUE(std::regex_match(capture.lines[size_t(i)], m[i], kLine)) << capture.lines[size_t(i)];
  }
  for (int i = 1; i < 11; ++i) EXPECT_EQ(std::stoul(m[i][1]), std::stoul(m[i - 1][1]) + 1);
  EXPECT_EQ(m[0][3], "Buffer");
  EXPECT_EQ(m[0][7], "value 5");
  EXPECT_EQ(m[1][3], "unknown");
  EXPECT_EQ(m[2][3], "Type:77");
  // A positive depth indents its own line, and a negative one takes effect after its line. For
  // example, +3 gives "in" 3 spaces, -3 still prints at 3, and "out" is at 0. +1000 is capped at
  // 500, and -5 from 0 stays at 0.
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
  // The thread column is a dash followed by the id in hex, padded to six characters.
  snprintf(id, sizeof id, "-%6lx", workerId);
  EXPECT_EQ(w[5], id);
  snprintf(id, sizeof id, "-%6lx", GetCurrentThreadId());
  EXPECT_EQ(n[5], id);
}

TEST(Trace, TreeDump) {
  TracingOn on;
  TmyBinaryTree tree;
  tree.Insert(10, nullptr);
  tree.Insert(20, nullptr);
  DebugCapture capture;
  tree.Dump();
  std::vector<std::string> texts;
  std::smatch m;
  for (const auto& l : capture.lines) {
    ASSERT_TRUE(std::regex_match(l, m, kLine)) << l;
    // Joins the indentation and the text, because the dump encodes tree depth as leading spaces.
    texts.push_back(m[6].str() + m[7].str());
  }
  // Prints the right side first, at five spaces per level. Each empty child prints ten R or L
  // characters one level deeper than its parent.
  std::vector<std::string> want = {std::string(10, ' ') + "- RRRRRRRRRR", std::string(5, ' ') + "- 20 RED",
                                   std::string(10, ' ') + "- LLLLLLLLLL", "- 10 ",
                                   std::string(5, ' ') + "- LLLLLLLLLL"};
  EXPECT_EQ(texts, want);
}
