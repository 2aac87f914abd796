/*
 * Tests the registry wrapper against a scratch key under the current user, and the file wrapper
 * against a temporary file. The fixture wipes the scratch key before each test and deletes it
 * afterwards, so each test starts from an empty key even after an interrupted run. The registry
 * tests cover typed reads with defaults and type mismatches, and binary reads into short buffers.
 * They also cover listing values and sub keys, recursive key deletion, and how failures are
 * returned and traced. The file test checks that a read-only open creates nothing, then checks
 * write, size, seek and reading at the end.
 */
#include <gtest/gtest.h>

#include "foundation/myFile.h"
#include "foundation/myRegistry.h"
#include "test_support.h"

namespace {

const char* kTestKey = "Software\\Ostrevan\\ToolkitTests";

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegDeleteTreeA(HKEY_CURRENT_USER, kTestKey);  // whatever an interrupted run left
    ASSERT_TRUE(reg.OpenKey(kTestKey, true, KEY_ALL_ACCESS));
  }
  void TearDown() override {
    reg.Close();
    // A separate object on the root does the deletion because reg's own key is the one being
    // removed.
    TmyRegistry cleanup(HKEY_CURRENT_USER, KEY_ALL_ACCESS);
    cleanup.DeleteKey(kTestKey);
  }
  // Starts at the current-user root; SetUp opens the scratch key into it and creates the key if
  // needed.
  TmyRegistry reg{HKEY_CURRENT_USER, KEY_ALL_ACCESS};
};

}  // namespace

TEST_F(RegistryTest, TypedReadsAndWrites) {
  ASSERT_TRUE(reg.WriteInt("int", -7));
  ASSERT_TRUE(reg.WriteString("short", "five"));
  std::string longText(100, 'L');
  ASSERT_TRUE(reg.WriteString("long", longText.c_str()));
  ASSERT_TRUE(reg.WriteString("empty", ""));
  const unsigned char blob[] = {'a', 'b', 0, 'c', 0xFF};
  ASSERT_TRUE(reg.WriteBinary("blob", blob, sizeof blob, REG_BINARY));
  ASSERT_TRUE(reg.WriteString("five", "5"));

  struct IntCase {
    const char* name;
    int expected;
  } ints[] = {{"int", -7}, {"five", 99}, {"blob", 99}, {"missing", 99}};
  for (const auto& c : ints) EXPECT_EQ(reg.ReadInt(c.name, 99), c.expected) << c.name;

  struct StringCase {
    const char* name;
    std::string expected;
  } strings[] = {{"short", "five"}, {"long", longText}, {"empty", ""}, {"blob", "ab"},
                 {"int", "\xF9\xFF\xFF\xFF"}, {"missing", "default"}};
  for (const auto& c : strings)
    EXPECT_EQ(std::string(reg.ReadString(c.name, "default").CStr()), c.expected) << c.name;

  unsigned char buffer[8];
  DWORD type = 0;
  EXPECT_EQ(reg.ReadBinary("blob", buffer, sizeof buffer, &type), 5u);
  EXPECT_EQ(type, DWORD(REG_BINARY));
  EXPECT_EQ(memcmp(buffer, blob, 5), 0);
  // Reports 0 bytes when the 5-byte blob does not fit in 4.
  EXPECT_EQ(reg.ReadBinary("blob", buffer, 4, nullptr), 0u);  // too small
  EXPECT_EQ(reg.ReadBinary("empty", buffer, sizeof buffer, nullptr), 1u);  // one zero byte

  EXPECT_TRUE(reg.ValueExists("blob"));
  EXPECT_TRUE(reg.DeleteValue("blob"));
  EXPECT_FALSE(reg.ValueExists("blob"));
  EXPECT_FALSE(reg.DeleteValue("blob"));

  TmyStringList names;
  // Enumeration ends with ERROR_NO_MORE_ITEMS; the five names left are int, short, long, empty and
  // five.
  EXPECT_EQ(reg.GetValueNames(&names), LONG(ERROR_NO_MORE_ITEMS));
  EXPECT_EQ(names.Count(), 5u);
}

TEST_F(RegistryTest, KeysOpenCreateDelete) {
  {
    TracingOn on;
    DebugCapture capture;
    TmyRegistry probe(HKEY_CURRENT_USER, KEY_ALL_ACCESS);
    ASSERT_TRUE(probe.OpenKey(kTestKey, false, KEY_ALL_ACCESS));
    HKEY held = probe.GetKey();
    EXPECT_FALSE(probe.OpenKey("missing", false, KEY_ALL_ACCESS));
    EXPECT_EQ(probe.GetKey(), held);  // the held key stays
    // Only the failed open is traced; error 2 is ERROR_FILE_NOT_FOUND.
    ASSERT_EQ(capture.lines.size(), 1u);
    EXPECT_NE(capture.lines[0].find("Key missing not opened, err=2"), std::string::npos);
  }
  for (const char* path : {"a\\b\\c", "a\\d", "e"}) {
    // Creates any missing intermediate keys; the caller owns the returned object and must delete
    // it.
    TmyRegistry* sub = reg.OpenSubKey(path, true, KEY_ALL_ACCESS);
    ASSERT_NE(sub, nullptr) << path;
    sub->WriteInt("v", 1);
    delete sub;
  }
  EXPECT_TRUE(reg.KeyExists("a\\b\\c"));
  EXPECT_EQ(reg.OpenSubKey("nothing", false, KEY_READ), nullptr);
  TmyStringList keys;
  EXPECT_EQ(reg.GetKeyNames(&keys), LONG(ERROR_NO_MORE_ITEMS));
  // Only the direct children a and e are listed, not the nested ones.
  EXPECT_EQ(keys.Count(), 2u);

  EXPECT_EQ(reg.DeleteKey("a"), LONG(ERROR_SUCCESS));  // with all its sub keys
  EXPECT_FALSE(reg.KeyExists("a"));
  EXPECT_TRUE(reg.KeyExists("e"));
  EXPECT_NE(reg.DeleteKey("a"), LONG(ERROR_SUCCESS));  // gone: the error of the deletion

  // A sub key the ANSI calls cannot name (its name has no ANSI spelling) cannot be deleted: the
  // deletion ends and reports the failure instead of retrying that sub key forever.
  HKEY unnamed;
  std::wstring path = L"Software\\Ostrevan\\ToolkitTests\\locked\\\u4e2d\u6587";
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            &unnamed, nullptr),
            LONG(ERROR_SUCCESS));
  RegCloseKey(unnamed);
  EXPECT_NE(reg.DeleteKey("locked"), LONG(ERROR_SUCCESS));
  EXPECT_TRUE(reg.KeyExists("locked"));
  // Cleans up with the wide-character call, since the wrapper could not delete this key.
  RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Ostrevan\\ToolkitTests\\locked");

  // After SetRoot, paths resolve from the root again, so the full scratch path is found.
  EXPECT_TRUE(reg.SetRoot(HKEY_CURRENT_USER, KEY_READ));
  EXPECT_TRUE(reg.KeyExists(kTestKey));
}

TEST(File, OpenReadWriteSeek) {
  char dir[MAX_PATH], path[MAX_PATH];
  GetTempPathA(MAX_PATH, dir);
  GetTempFileNameA(dir, "tfi", 0, path);
  // GetTempFileNameA with 0 creates the file, so the file is removed here to test whether an open
  // creates it.
  DeleteFileA(path);
  {
    TmyFile reader(path, GENERIC_READ, OPEN_ALWAYS, 0, FILE_ATTRIBUTE_NORMAL);
    EXPECT_EQ(reader.GetHandle(), nullptr);  // read-only: never created
    EXPECT_EQ(reader.Write("x", 1), 0u);
    // Write and GetSize on a file that never opened return 0.
    EXPECT_EQ(reader.GetSize(), 0u);
  }
  // Confirms that the read-only OPEN_ALWAYS left no file behind.
  EXPECT_EQ(GetFileAttributesA(path), INVALID_FILE_ATTRIBUTES);
  {
    TmyFile writer(path, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS, 0, FILE_ATTRIBUTE_NORMAL);
    ASSERT_NE(writer.GetHandle(), nullptr);
    EXPECT_EQ(writer.Write("hello world", 11), 11u);
    EXPECT_EQ(writer.GetSize(), 11u);
    EXPECT_EQ(writer.GetPosition(), 11u);
    EXPECT_EQ(writer.Seek(6), 6);
    char b[16] = {};
    // Seek returns the new position, 6, so a 16-byte read returns the remaining 5 bytes.
    EXPECT_EQ(writer.Read(b, sizeof b), 5u);
    EXPECT_STREQ(b, "world");
    EXPECT_EQ(writer.Read(b, sizeof b), 0u);  // end of file
  }
  DeleteFileA(path);
}
