#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <type_traits>
#include <vector>

#include "foundation/myStringList.h"
#include "memory_probe.h"

namespace {

struct Observer {
  int fired = 0;
  void Changed(TmyStringList*) { ++fired; }
};

std::vector<std::string> Items(const TmyStringList& l) {
  std::vector<std::string> v;
  for (uint32_t i = 0; i < l.Count(); ++i) v.push_back(l.Item(i)->CStr());
  return v;
}

using V = std::vector<std::string>;

}  // namespace

TEST(StringList, SetTextLineEnds) {
  struct Case {
    const char* text;
    V lines;
  } cases[] = {
      {"a\r\nb", {"a", "b"}},      {"a\r\nb\r\n", {"a", "b"}}, {"a\n\rb", {"a", "", "b"}},
      {"a\rb\nc", {"a", "b", "c"}}, {"\r\n\r\n", {"", ""}},     {"", {}},
  };
  for (const auto& c : cases) {
    TmyStringList l;
    Observer o;
    l.OnChange.Bind<Observer, &Observer::Changed>(&o);
    l.SetText(c.text, uint32_t(strlen(c.text)));
    EXPECT_EQ(Items(l), c.lines) << c.text;
    EXPECT_EQ(o.fired, 1);
  }
}

TEST(StringList, GetTextCutsAtSize) {
  TmyStringList l;
  l.Add("abc");
  l.Add("de");
  char b[32];
  struct Case {
    uint32_t size;
    const char* text;
  } cases[] = {{100, "abc\r\nde\r\n"}, {3, "abc"}, {4, "abc\r"}, {5, "abc\r\n"}, {6, "abc\r\nd"}, {2, "ab"}};
  for (const auto& c : cases) {
    memset(b, '#', sizeof b);
    uint32_t n = l.GetText(b, c.size);
    EXPECT_EQ(std::string(b, n), c.text) << c.size;
    EXPECT_EQ(l.GetText(nullptr, c.size), n);
    EXPECT_EQ(b[n], '#');  // nothing beyond
  }
}

TEST(StringList, CommaTextTable) {
  struct Case {
    const char* text;
    V items;
  } cases[] = {
      {"a,b,c", {"a", "b", "c"}},
      {"  a , b", {"a ", "b"}},  // blanks before a comma stay, after it they go
      {"\"x,y\",\"q\"\"q\"", {"x,y", "q\"q"}},
      {"a,", {"a", ""}},
      {"   ", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    TmyStringList l;
    l.SetCommaText(c.text);
    EXPECT_EQ(Items(l), c.items) << c.text;
  }
  TmyStringList l;
  EXPECT_STREQ(l.GetCommaText().CStr(), "");
  l.Add("");
  EXPECT_STREQ(l.GetCommaText().CStr(), "\"\"");
  l.Add("a\"b");
  l.Add("c,d");
  EXPECT_STREQ(l.GetCommaText().CStr(), "\"\",\"a\"\"b\",\"c,d\"");
  TmyStringList back;
  back.SetCommaText(l.GetCommaText());
  EXPECT_EQ(Items(back), Items(l));
}

TEST(StringList, SortedOperations) {
  TmyStringList l;
  Observer o;
  l.OnChange.Bind<Observer, &Observer::Changed>(&o);
  EXPECT_EQ(l.AddSorted("m"), 0);
  EXPECT_EQ(l.AddSorted("z"), 1);
  EXPECT_EQ(l.AddSorted("a"), 0);
  EXPECT_EQ(l.AddSorted("m"), 1);
  EXPECT_EQ(Items(l), (V{"a", "m", "m", "z"}));
  EXPECT_EQ(l.Find("z", -1), 3);
  EXPECT_EQ(l.Find("zz", -1), -1);
  EXPECT_EQ(l.Find("zzz", 1), 3);  // a given length matches by prefix
  EXPECT_EQ(l.Find("", -1), -1);
  EXPECT_EQ(TmyStringList().Find("a", -1), -1);

  o.fired = 0;
  TmyStringList dup;
  dup.OnChange.Bind<Observer, &Observer::Changed>(&o);
  dup.SetText("x\ny\ny\ny\n", 8);
  o.fired = 0;
  dup.RemoveDuplicates();
  EXPECT_EQ(Items(dup), (V{"x", "y"}));
  EXPECT_EQ(o.fired, 3);  // two deletions and one final event

  TmyStringList s;
  s.SetText("d\nb\na\nc\nb", 9);
  s.Sort();
  EXPECT_EQ(Items(s), (V{"a", "b", "b", "c", "d"}));
}

TEST(StringList, ItemsEventsAndLimits) {
  Observer o;
  {
    TmyStringList l(0, 2);
    l.OnChange.Bind<Observer, &Observer::Changed>(&o);
    EXPECT_EQ(l.Add("one"), 0);
    EXPECT_EQ(l.Add("two"), 1);
    EXPECT_EQ(l.Add("three"), -1);  // full: nothing inserted, no event
    EXPECT_EQ(o.fired, 2);
    EXPECT_EQ(l.Item(5)->Length(), 0u);
    EXPECT_TRUE(l.SetItem(1, "TWO"));
    EXPECT_FALSE(l.SetItem(2, "x"));
    EXPECT_STREQ(l.Item(1)->CStr(), "TWO");
    l.Delete(0);
    EXPECT_EQ(o.fired, 3);
    l.OnChange.Clear();
    l.Add("x");
    EXPECT_EQ(o.fired, 3);
    l.OnChange.Bind<Observer, &Observer::Changed>(&o);
  }
  EXPECT_EQ(o.fired, 3);  // destruction fires nothing
}

TEST(StringList, FileRoundTrip) {
  char dir[MAX_PATH], path[MAX_PATH];
  GetTempPathA(MAX_PATH, dir);
  GetTempFileNameA(dir, "tsl", 0, path);
  TmyStringList l;
  l.SetText("first\r\nsecond\r\n\r\nlast", 22);
  ASSERT_TRUE(l.SaveToFile(path, false));
  ASSERT_TRUE(l.SaveToFile(path, true));
  TmyStringList back;
  ASSERT_TRUE(back.LoadFromFile(path));
  EXPECT_EQ(Items(back), (V{"first", "second", "", "last", "first", "second", "", "last"}));
  HANDLE h = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  CloseHandle(h);
  EXPECT_FALSE(back.LoadFromFile(path));  // an empty file cannot be mapped
  EXPECT_EQ(back.Count(), 0u);
  DeleteFileA(path);
  EXPECT_FALSE(back.LoadFromFile(path));
  EXPECT_FALSE(l.SaveToFile("Z:\\no\\such\\dir\\f.txt", false));
}

// Text lengths are 32-bit: a file of 4 GB or more is refused, not read as the few bytes its
// size has beyond a multiple of 4 GB.
TEST(StringList, FileOfFourGigabytesIsRefused) {
  char dir[MAX_PATH], path[MAX_PATH];
  GetTempPathA(MAX_PATH, dir);
  GetTempFileNameA(dir, "tsl", 0, path);
  HANDLE h = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD done = 0;
  WriteFile(h, "ab\r\ncd", 6, &done, nullptr);
  LARGE_INTEGER end;
  end.QuadPart = 0x100000006ll;  // sparse: only the first bytes take room
  ASSERT_TRUE(SetFilePointerEx(h, end, nullptr, FILE_BEGIN));
  ASSERT_TRUE(SetEndOfFile(h));
  CloseHandle(h);
  TmyStringList l;
  l.Add("old");
  EXPECT_FALSE(l.LoadFromFile(path));
  EXPECT_EQ(l.Count(), 0u);
  DeleteFileA(path);
}

// Empty lines share one string: a file of line ends costs a pointer a line, not a block a line.
// A shared empty item changed through SetItem becomes a string of its own, the others stay empty.
TEST(StringList, EmptyLinesCostAPointerEach) {
  char dir[MAX_PATH], path[MAX_PATH];
  GetTempPathA(MAX_PATH, dir);
  GetTempFileNameA(dir, "tsl", 0, path);
  const uint32_t lines = 4 * 1024 * 1024;
  {
    std::string text(lines, '\n');
    text += "last";
    HANDLE h = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD done = 0;
    ASSERT_TRUE(WriteFile(h, text.data(), DWORD(text.size()), &done, nullptr));
    CloseHandle(h);
  }
  const uint64_t before = ProcessCommitBytes();
  const ULONGLONG start = GetTickCount64();
  {
    TmyStringList l;
    ASSERT_TRUE(l.LoadFromFile(path));
    const uint64_t grown = ProcessCommitBytes() - before;
    EXPECT_LT(SecondsSince(start), 5.0);
    // The list's own pointers, doubled as it grows: 16 bytes a line at most.
    EXPECT_LT(grown, uint64_t(lines) * 16 + 4 * 1024 * 1024) << grown / lines << " bytes a line";
    ASSERT_EQ(l.Count(), lines + 1);
    EXPECT_STREQ(l.Item(lines)->CStr(), "last");
    // Nothing can write through an item: the empty ones are all one object.
    EXPECT_TRUE(std::is_const<std::remove_pointer<decltype(l.Item(0))>::type>::value);
    EXPECT_EQ(l.Item(0), l.Item(lines - 1));
    EXPECT_EQ(l.Item(0), l.Item(lines + 5));
    EXPECT_TRUE(l.SetItem(7, "seven"));
    EXPECT_STREQ(l.Item(7)->CStr(), "seven");
    for (uint32_t i : {0u, 6u, 8u, lines - 1}) {
      EXPECT_STREQ(l.Item(i)->CStr(), "") << i;
      EXPECT_EQ(l.Item(i)->Length(), 0u);
    }
    l.Delete(7);
    l.SetCount(3);
  }
  TmyString tagged("");
  tagged.SetTag(3);  // a tagged empty string keeps its tag in the list
  TmyStringList l;
  l.Add(tagged);
  l.Add("");
  EXPECT_EQ(l.Item(0)->GetTag(), 3u);
  EXPECT_EQ(l.Item(1)->GetTag(), 0u);
  DeleteFileA(path);
}

// Splitting is linear: a line of 800,000 items (quoted ones with doubled quotes among them)
// splits in well under a second, each item intact.
TEST(StringList, LongCommaTextSplitsInLinearTime) {
  const uint32_t items = 800000;
  std::string text;
  text.reserve(items * 6);
  for (uint32_t i = 0; i < items; ++i) text += i % 4 == 3 ? "\"q\"\"\"," : (i % 4 == 1 ? "," : "a,");
  text += "\"end";
  TmyStringList l;
  const ULONGLONG start = GetTickCount64();
  l.SetCommaText(TmyString(text.c_str()));
  EXPECT_LT(SecondsSince(start), 10.0);  // quadratic splitting took 47 s
  ASSERT_EQ(l.Count(), items + 1);
  for (uint32_t i : {0u, 1u, 2u, 3u, items - 2, items - 1})
    EXPECT_STREQ(l.Item(i)->CStr(), i % 4 == 3 ? "q\"" : (i % 4 == 1 ? "" : "a")) << i;
  EXPECT_STREQ(l.Item(items)->CStr(), "end");
}
