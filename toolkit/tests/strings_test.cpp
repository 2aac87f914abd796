/*
 * Checks the narrow and wide string classes through their public calls. Copies share one
 * reference-counted block, and any write first gives the writer a block of its own, even while
 * other threads copy the same string. The tests also cover capacity rules, searching, editing,
 * quoting, path splitting, comparison and number parsing. They cover bounded access and copying,
 * cut formatting into fixed buffers, and the single block that empty strings share. Each TEST
 * builds its own strings and shares no state with the others.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "foundation/myString.h"

// A copy shares the block: the same CStr pointer and a count of 2. Appending to b gives b its own
// block, which leaves both counts at 1.
TEST(String, CopySharesAndWriteUnshares) {
  TmyString a("hello");
  a.SetTag(7);
  TmyString b(a);
  EXPECT_EQ(a.RefCount(), 2u);
  EXPECT_EQ(a.CStr(), b.CStr());
  b += " world";
  EXPECT_STREQ(a.CStr(), "hello");
  EXPECT_STREQ(b.CStr(), "hello world");
  EXPECT_EQ(a.RefCount(), 1u);
  EXPECT_EQ(b.RefCount(), 1u);
  EXPECT_EQ(a.GetTag(), 7u);
  EXPECT_EQ(b.GetTag(), 0u);  // the tag is not carried into a copy

  TmyString c(a);
  // ReplaceChar answers a new string and leaves the shared source c as it was.
  TmyString d = c.ReplaceChar('l', 'L');
  EXPECT_STREQ(c.CStr(), "hello");
  EXPECT_STREQ(d.CStr(), "heLLo");
}

// Narrow capacity is the larger of 17 and request+1, so 15 gives 17 and 17 gives 18; wide capacity
// is request+1, so 0 gives 1.
TEST(String, CapacityRules) {
  struct Case {
    int request;
    uint32_t narrow, wide;
  } cases[] = {{0, 17, 1}, {15, 17, 16}, {16, 17, 17}, {17, 18, 18}, {100, 101, 101}};
  for (const auto& c : cases) {
    EXPECT_EQ(TmyString(c.request).Capacity(), c.narrow) << c.request;
    EXPECT_EQ(TmyWString(c.request).Capacity(), c.wide) << c.request;
  }
  // The block holds 101 characters with length 0. Appending one character brings the capacity down
  // to 2: the character plus its terminator.
  TmyString s(100);
  s += 'x';  // a sole-owned block is resized to exactly what the append asks
  EXPECT_EQ(s.Capacity(), 2u);
  TmyWString w(100);
  w += L'x';  // a wide block only grows
  EXPECT_EQ(w.Capacity(), 101u);
}

TEST(String, SelfAppendAndConcatenation) {
  TmyString s("ab");
  // The source is the destination itself, so the append must read its text before the block
  // changes.
  s += s;
  EXPECT_STREQ(s.CStr(), "abab");
  // The text s.CStr()+2 is "ab" inside the block of "abab", which gives "ababab".
  s += s.CStr() + 2;  // text inside the string's own block
  EXPECT_STREQ(s.CStr(), "ababab");
  EXPECT_STREQ(("x" + TmyString("y") + "z").CStr(), "xyz");
  EXPECT_STREQ(StringOfChar('-', 3).CStr(), "---");
  EXPECT_EQ(StringOfChar('-', 0).Length(), 0u);
}

// The searches work on "abcabcABC". For "abc" with start 1, Find gives 3, while FindLast,
// searching backward from 1, gives 0. A start of 9 equals the length, so forward searches give -1
// there.
TEST(String, SearchTable) {
  TmyString s("abcabcABC");
  struct Case {
    const char* what;
    uint32_t start;
    int find, findLast, findNoCase, findLastNoCase;
  } cases[] = {
      {"abc", 0, 0, 3, 0, 6},     {"abc", 1, 3, 0, 3, 0},  {"ABC", 0, 6, 6, 0, 6},
      {"abcabcABCx", 0, -1, -1, -1, -1}, {"zz", 0, -1, -1, -1, -1}, {"C", 9, -1, 8, -1, 8},
  };
  for (const auto& c : cases) {
    uint32_t n = uint32_t(strlen(c.what));
    EXPECT_EQ(s.Find(c.what, n, c.start), c.find) << c.what << " " << c.start;
    // Start 0 in the table means "from the end" for the backward searches, given as 0xFFFFFFFF.
    uint32_t lastStart = c.start ? c.start : 0xFFFFFFFFu;
    EXPECT_EQ(s.FindLast(c.what, n, lastStart), c.findLast) << c.what;
    EXPECT_EQ(s.FindNoCase(c.what, n, c.start), c.findNoCase) << c.what;
    EXPECT_EQ(s.FindLastNoCase(c.what, n, lastStart), c.findLastNoCase) << c.what;
  }
  // The search begins at index 3, so the 'c' at index 2 is skipped and the one at index 5 is
  // found.
  EXPECT_EQ(s.IndexOf('c', 3), 5);
  EXPECT_EQ(s.IndexOf('a', 9), -1);  // start at the length
  EXPECT_EQ(s.LastIndexOf('a', 100), 3);
  EXPECT_EQ(s.LastIndexOf('a', 2), 0);
  EXPECT_EQ(TmyString("").LastIndexOf('a'), -1);
}

TEST(String, EditingTable) {
  TmyString s("Hello");
  // Each of these calls answers a new string, so s stays "Hello" throughout. Mid clips its count
  // at the end of the text, and Replace(1,3,…) swaps "ell" for "EY". A Replace start past the end
  // appends.
  EXPECT_STREQ(s.Mid(5, 3).CStr(), "");
  EXPECT_STREQ(s.Mid(3, 100).CStr(), "lo");
  EXPECT_STREQ(s.Replace(1, 3, TmyString("EY")).CStr(), "HEYo");
  EXPECT_STREQ(s.Replace(10, 10, TmyString("!")).CStr(), "Hello!");
  EXPECT_STREQ(s.ToUpper().CStr(), "HELLO");
  EXPECT_STREQ(s.ToLower().CStr(), "hello");

  TmyString t("abc");
  t.InsertChar('X', 1);
  EXPECT_STREQ(t.CStr(), "aXbc");
  // An insert position past the end appends the character.
  t.InsertChar('Y', 99);
  EXPECT_STREQ(t.CStr(), "aXbcY");
  t.DeleteLeft(2);
  EXPECT_STREQ(t.CStr(), "bcY");
  EXPECT_EQ(t.DeleteRight(10), 0u);
  t = "ab";
  // PadRight fills with spaces up to the width and never shortens the text.
  t.PadRight(4);
  EXPECT_STREQ(t.CStr(), "ab  ");
  t.PadRight(1);
  EXPECT_STREQ(t.CStr(), "ab  ");

  // Trim drops tab, space, CR and LF at both ends.
  TmyString u("\t \xE9x y\xE9 \r\n");
  u.Trim();
  EXPECT_STREQ(u.CStr(), "\xE9x y\xE9");  // 0xE9 is text, not a control character
  TmyString blank(" \t ");
  EXPECT_EQ(blank.Trim().Length(), 0u);
}

// Quoted doubles each quote character and wraps the text in quotes. TakeQuoted removes one leading
// quoted token from the string and undoubles it. Without a closing quote it takes the rest;
// without an opening quote it answers empty and changes nothing.
TEST(String, QuotedRoundTrip) {
  EXPECT_STREQ(TmyString("a\"b").Quoted('"').CStr(), "\"a\"\"b\"");
  TmyString s("\"one \"\"two\"\"\",rest");
  TmyString token = s.TakeQuoted('"');
  EXPECT_STREQ(token.CStr(), "one \"two\"");
  EXPECT_STREQ(s.CStr(), ",rest");
  TmyString unterminated("\"open");
  EXPECT_STREQ(unterminated.TakeQuoted('"').CStr(), "open");
  EXPECT_EQ(unterminated.Length(), 0u);
  TmyString plain("plain");
  EXPECT_EQ(plain.TakeQuoted('"').Length(), 0u);
  EXPECT_STREQ(plain.CStr(), "plain");
}

// The extension comes only from the last dot of the file name, so "C:\\dir.x\\file" has none and
// "name.tar.gz" gives "gz". FileDir has no trailing backslash.
TEST(String, PathsTable) {
  struct Case {
    const char* path;
    const char* dir;
    const char* name;
    const char* ext;
    const char* without;
  } cases[] = {
      {"C:\\dir.x\\file", "C:\\dir.x", "file", "", "C:\\dir.x\\file"},
      {"C:\\dir\\file.txt", "C:\\dir", "file.txt", "txt", "C:\\dir\\file"},
      {"name.tar.gz", "", "name.tar.gz", "gz", "name.tar"},
      {"noext", "", "noext", "", "noext"},
  };
  for (const auto& c : cases) {
    TmyString p(c.path);
    EXPECT_STREQ(p.FileDir().CStr(), c.dir) << c.path;
    EXPECT_STREQ(p.FileName().CStr(), c.name) << c.path;
    EXPECT_STREQ(p.FileExt().CStr(), c.ext) << c.path;
    EXPECT_STREQ(p.WithoutExt().CStr(), c.without) << c.path;
  }
}

TEST(String, ComparisonAndParsing) {
  TmyString a("abc");
  EXPECT_TRUE(a == "abc");
  EXPECT_TRUE(a < "abd");
  EXPECT_TRUE(a > TmyString("abb"));
  EXPECT_TRUE(a >= "abc" && a <= "abc");
  EXPECT_LT(a.Compare("b"), 0);
  EXPECT_EQ(TmyString("-1234567890123").ToInt64(false), -1234567890123LL);
  EXPECT_EQ(TmyString("ff").ToInt64(true), 255);
  EXPECT_EQ(TmyString("x").ToInt64(false), 0);
  EXPECT_DOUBLE_EQ(TmyString("2.5").ToDouble(), 2.5);
  EXPECT_EQ(TmyString("junk").ToDouble(), 0.0);
  EXPECT_EQ(TmyWString(L"-42").ToInt64(false), -42);
  EXPECT_EQ(TmyWString(L"7fffffffffffffff").ToInt64(true), INT64_MAX);
  EXPECT_TRUE(TmyString("a5").IsDigitAt(1));
  EXPECT_FALSE(TmyString("a5").IsDigitAt(2));
}

// At() gives writable access. An index past the capacity gets a scratch character, so the write
// there leaves the text unchanged.
TEST(String, AccessAndCopy) {
  TmyString s("abc");
  TmyString shared(s);
  *s.At(0) = 'X';  // writable access unshares
  EXPECT_STREQ(shared.CStr(), "abc");
  EXPECT_STREQ(s.CStr(), "Xbc");
  *s.At(1000) = 'Q';  // past the capacity: the scratch character
  EXPECT_STREQ(s.CStr(), "Xbc");
  char small[2];
  // CopyTo answers the count copied, terminator included when it fits: 2 here, but 4 into the
  // 8-byte buffer.
  EXPECT_EQ(s.CopyTo(small, 2), 2u);
  EXPECT_EQ(small[1], 'b');  // no terminator when it does not fit
  char big[8];
  EXPECT_EQ(s.CopyTo(big, 8), 4u);
  EXPECT_STREQ(big, "Xbc");
  TmyWString w(L"ab");
  EXPECT_EQ(w.CharAt(1), L'b');
  // CharAt past the end answers 0.
  EXPECT_EQ(w.CharAt(100), 0);
}

// A 1024-byte buffer takes at most 1023 characters plus its terminator, and the answer is the cut
// length. AppendBuffer is cut the same way.
TEST(String, FixedBuffersCut) {
  char b[1024];
  std::string big(3000, 'x');
  EXPECT_EQ(FormatBuffer(b, "%s", big.c_str()), 1023);
  EXPECT_EQ(strlen(b), 1023u);
  char c[256];
  EXPECT_EQ(FormatBuffer256(c, "%s", big.c_str()), 255);
  EXPECT_EQ(strlen(c), 255u);
  strcpy(b, "start");
  EXPECT_EQ(AppendBuffer(b, big.c_str()), 1023);
  EXPECT_EQ(strncmp(b, "startxx", 7), 0);
}

// Each thread captures its own copy of base. Every loop copies it and appends, which stresses the
// shared count from four threads. Once all threads are joined and their copies destroyed, only
// base holds the block.
TEST(String, SharedAcrossThreads) {
  TmyString base("shared text");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([base] {
      for (int i = 0; i < 20000; ++i) {
        TmyString copy(base);
        copy += 'x';  // unshares: copies before giving up the share
        if (strcmp(copy.CStr(), "shared textx") != 0) abort();
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(base.RefCount(), 1u);
  EXPECT_STREQ(base.CStr(), "shared text");
}

TEST(String, Format) {
  TmyString s;
  // Format answers the length written; the 500-digit result checks that long output is not cut.
  EXPECT_EQ(s.Format("%d-%s", 42, "x"), 4u);
  EXPECT_STREQ(s.CStr(), "42-x");
  TmyString long1;
  long1.Format("%0500d", 1);
  EXPECT_EQ(long1.Length(), 500u);
}


// Every empty text without spare room is one shared block; changing any of them gives that one
// a block of its own and leaves the others (and the shared block) empty.
TEST(String, EmptyTextsShareOneBlock) {
  TmyString source("abc");
  TmyString a(""), b = source.Mid(3, 0), c = source.Mid(1, 0), d = source.FileExt();
  TmyString e = TmyString("\"\"rest").TakeQuoted('"');
  for (const TmyString* s : {&b, &c, &d, &e}) EXPECT_EQ(s->CStr(), a.CStr());
  // All five begin as shares of the empty block. Each kind of edit must give its string a block of
  // its own, and a must stay empty with tag 0.
  TmyString edits[5] = {a, a, a, a, a};
  edits[0] += 'x';
  edits[1].SetTag(9);
  edits[2].PadRight(2);
  edits[3].Format("%d", 42);
  edits[4].InsertChar('z', 0);
  EXPECT_STREQ(edits[0].CStr(), "x");
  EXPECT_EQ(edits[1].GetTag(), 9u);
  EXPECT_STREQ(edits[2].CStr(), "  ");
  EXPECT_STREQ(edits[3].CStr(), "42");
  EXPECT_STREQ(edits[4].CStr(), "z");
  for (const TmyString& s : edits) EXPECT_NE(s.CStr(), a.CStr());
  EXPECT_STREQ(a.CStr(), "");
  EXPECT_EQ(a.GetTag(), 0u);
  EXPECT_EQ(TmyString("").Length(), 0u);
  TmyWString w1(L""), w2 = TmyWString(L"q").Mid(1, 0);
  EXPECT_EQ(w1.CStr(), w2.CStr());
  w2 += L'q';
  EXPECT_STREQ(w1.CStr(), L"");
  // The capacity constructor still gives room of its own.
  EXPECT_NE(TmyString().CStr(), a.CStr());
}
