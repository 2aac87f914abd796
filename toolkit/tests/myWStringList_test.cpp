/*
 * Tests TmyWStringList: loading and saving UTF-16 files, the memory cost of many empty lines, text
 * cut to a buffer size, sorting with prefix search and sorted insertion, and comma text in both
 * directions. Items copies a list's strings into a vector so whole lists compare in one assertion,
 * Make fills a heap list from literals, and Utf16 builds the exact file bytes a case expects.
 */
#include "foundation/myWStringList.h"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

#include "memory_probe.h"
#include "unused_support.h"

namespace {

std::vector<std::wstring> Items(const TmyWStringList& l) {
  std::vector<std::wstring> v;
  // Each item is read through CStr, so an empty item must still give a terminated string.
  for (uint32_t i = 0; i < l.Count(); ++i) v.emplace_back(l.Item(i)->CStr());
  return v;
}

TmyWStringList* Make(std::initializer_list<const wchar_t*> items) {
  auto* l = new TmyWStringList;
  for (const wchar_t* s : items) l->Add(s);
  return l;
}

std::vector<uint8_t> Utf16(const std::wstring& s) {
  std::vector<uint8_t> b;
  // Little-endian, low byte first, keeping only the low 16 bits of each character: L'\x4E2D' gives
  // 0x2D then 0x4E.
  for (wchar_t c : s) {
    b.push_back(uint8_t(c));
    b.push_back(uint8_t(c >> 8));
  }
  return b;
}

}  // namespace

// UTF-16 files byte for byte: every line end kind on loading, CR LF after every string on saving,
// a byte-order mark kept as a character, an odd last byte left out.
TEST(WStringList, LoadsAndSavesUtf16Files) {
  struct Case { const char* name; std::wstring text; std::vector<std::wstring> items; std::wstring saved; };
  const Case cases[] = {
      {"w_ends", L"a\r\n\rb\nc", {L"a", L"", L"b", L"c"}, L"a\r\n\r\nb\r\nc\r\n"},
      {"w_x", L"x\r\n", {L"x"}, L"x\r\n"},
      {"w_bom", L"\xFEFF\x0444\x00E9\r\n\x4E2D", {L"\xFEFF\x0444\x00E9", L"\x4E2D"},
       L"\xFEFF\x0444\x00E9\r\n\x4E2D\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = OutPath(std::string(c.name) + ".txt");
    // The extra 0x41 makes the length odd; the expected items show that the last byte never
    // reaches a string.
    std::vector<uint8_t> bytes = Utf16(c.text);
    bytes.push_back(0x41);  // an odd byte is not used
    WriteWhole(path, bytes);
    TmyWStringList l;
    ASSERT_TRUE(l.LoadFromFile(TmyWString(path.c_str(), CP_ACP, -1)));
    EXPECT_EQ(Items(l), c.items);
    const std::string out = OutPath(std::string(c.name) + ".out.txt");
    // The first save writes CR LF after the last string too, so "a\r\n\rb\nc" comes back with
    // every end as CR LF.
    ASSERT_TRUE(l.SaveToFile(TmyWString(out.c_str(), CP_ACP, -1), false));
    EXPECT_TRUE(ReadWhole(out) == Utf16(c.saved));
    // With true the save appends to the file written just above, so the file holds the saved text
    // twice.
    ASSERT_TRUE(l.SaveToFile(TmyWString(out.c_str(), CP_ACP, -1), true));
    EXPECT_TRUE(ReadWhole(out) == Utf16(c.saved + c.saved));
  }
  // A failed load still empties the list: "kept" is gone although nothing was read.
  TmyWStringList l;
  l.Add(L"kept");
  WriteWhole(OutPath("w_empty.txt"), {});
  EXPECT_FALSE(l.LoadFromFile(TmyWString(OutPath("w_empty.txt").c_str(), CP_ACP, -1)));
  EXPECT_EQ(l.Count(), 0u);
  EXPECT_FALSE(l.LoadFromFile(L"Z:\\no\\such\\file.txt"));
}

// Empty lines share one string: two million CR LF pairs cost the list's pointers, not a block
// a line, and changing one of them leaves the others empty.
TEST(WStringList, EmptyLinesCostAPointerEach) {
  // 2,097,152 lines, so the bound below is 32 MiB plus 4 MiB slack, about 17.8 bytes a line.
  const uint32_t lines = 2 * 1024 * 1024;
  std::wstring text;
  // Two characters per CR LF plus "end".
  text.reserve(lines * 2 + 4);
  for (uint32_t i = 0; i < lines; ++i) text += L"\r\n";
  text += L"end";
  const uint64_t before = ProcessCommitBytes();
  TmyWStringList l;
  l.SetText(text.data(), uint32_t(text.size()));
  const uint64_t grown = ProcessCommitBytes() - before;
  // On failure the message gives the growth per line.
  EXPECT_LT(grown, uint64_t(lines) * 16 + 4 * 1024 * 1024) << grown / lines << " bytes a line";
  // The last text has no line end yet still makes an item, hence lines + 1.
  ASSERT_EQ(l.Count(), lines + 1);
  EXPECT_STREQ(l.Item(lines)->CStr(), L"end");
  // Nothing can write through an item: the empty ones are all one object.
  EXPECT_TRUE(std::is_const<std::remove_pointer<decltype(l.Item(0))>::type>::value);
  // An index past the end returns the same object as an empty line.
  EXPECT_EQ(l.Item(0), l.Item(lines + 5));
  EXPECT_TRUE(l.SetItem(3, L"three"));
  EXPECT_STREQ(l.Item(3)->CStr(), L"three");
  // Only the changed line holds text; its neighbours and the last empty line stay "".
  for (uint32_t i : {0u, 2u, 4u, lines - 1}) EXPECT_STREQ(l.Item(i)->CStr(), L"") << i;
  l.Delete(3);
  l.Delete(0);
  // Two deletions from lines + 1 items.
  EXPECT_EQ(l.Count(), lines - 1);
}

TEST(WStringList, TextIsCutAtTheSize) {
  std::unique_ptr<TmyWStringList> l(Make({L"ab", L"c"}));
  struct Case { uint32_t size; std::wstring text; };
  // The size counts characters including CR and LF: 3 stops after the CR, 100 takes the whole
  // 7-character text, 0 writes nothing.
  const Case cases[] = {{3, L"ab\r"}, {4, L"ab\r\n"}, {5, L"ab\r\nc"}, {100, L"ab\r\nc\r\n"}, {0, L""}};
  for (const Case& c : cases) {
    wchar_t buffer[100];
    uint32_t n = l->GetText(buffer, c.size);
    EXPECT_EQ(std::wstring(buffer, n), c.text);
    // A null buffer returns the count that would have been written for that size.
    EXPECT_EQ(l->GetText(nullptr, c.size), n);
  }
}

TEST(WStringList, SortedSearchAndInsertion) {
  std::unique_ptr<TmyWStringList> l(Make({L"pear", L"abc", L"a", L"zz", L"m", L"abc"}));
  l->Sort();
  // A string sorts before a longer string it begins, so "a" precedes "abc".
  EXPECT_EQ(Items(*l), (std::vector<std::wstring>{L"a", L"abc", L"abc", L"m", L"pear", L"zz"}));
  // Works on the sorted list, where equal strings are neighbours.
  l->RemoveDuplicates();
  EXPECT_EQ(Items(*l), (std::vector<std::wstring>{L"a", L"abc", L"m", L"pear", L"zz"}));
  EXPECT_EQ(l->Find(L"ab", -1), -1);  // whole strings only
  // With a length of 2 only the first two characters are compared, so "a" at index 0, being
  // shorter, does not match.
  EXPECT_EQ(l->Find(L"ab", 2), 1);    // a prefix
  EXPECT_EQ(l->Find(L"zz", -1), 4);
  // "m" sits at index 2, before the range that starts at 3.
  EXPECT_EQ(l->Find(L"m", -1, 3, 4), -1);  // outside the range

  std::unique_ptr<TmyWStringList> s(Make({L"a", L"c"}));
  // AddSorted returns the index it inserted at; the equal "a" goes to 0, and "d" lands at 4 after
  // the list has grown to four.
  EXPECT_EQ(s->AddSorted(L"b"), 1);
  EXPECT_EQ(s->AddSorted(L"a"), 0);
  EXPECT_EQ(s->AddSorted(L"d"), 4);
  EXPECT_EQ(Items(*s), (std::vector<std::wstring>{L"a", L"a", L"b", L"c", L"d"}));

  EXPECT_EQ(std::wstring(s->Item(99)->CStr()), L"");
  // Out-of-range writes fail and out-of-range deletes do nothing.
  EXPECT_FALSE(s->SetItem(99, L"x"));
  s->Delete(99);
  EXPECT_EQ(s->Count(), 5u);
}

TEST(WStringList, CommaText) {
  struct Case { std::wstring text; std::vector<std::wstring> items; std::wstring back; };
  // Leading blanks are skipped, but blanks inside and at the end of an unquoted item are kept; a
  // trailing comma before blanks adds an empty item; "" inside quotes stands for one quote.
  const Case cases[] = {
      {L" \"x\", \"y,z\" , ", {L"x", L"y,z", L""}, L"\"x\",\"y,z\",\"\""},
      {L"plain text,  b c ,\"q\"\"t\"", {L"plain text", L"b c ", L"q\"t"},
       L"\"plain text\",\"b c \",\"q\"\"t\""},
      {L"", {}, L""},
      {L"\"\"", {L""}, L"\"\""},
  };
  for (const Case& c : cases) {
    TmyWStringList l;
    // The prior item must be replaced, not kept.
    l.Add(L"old");
    l.SetCommaText(c.text.c_str());
    EXPECT_EQ(Items(l), c.items) << c.text.size();
    // Written back, every item is quoted and each quote doubled.
    EXPECT_EQ(std::wstring(l.GetCommaText().CStr()), c.back);
  }
}
