// Streams-configuration files: export, import and every check that refuses a damaged file.
// The exported file "streams_export.vorlik" is also read by check_streams_file.py.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "core/streams_config_file.h"

namespace {

// A missing file yields an empty image.
std::vector<uint8_t> ReadBytes(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void WriteBytes(const char* path, const std::vector<uint8_t>& bytes) {
  // Truncation matters for the "one byte short" case, which must not leave the previous longer
  // image's last byte behind.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// The table the checker script expects.
StreamsConfigTable* ExampleTable() {
  StreamsConfigTable* t = NewDefaultStreamsTable(true);
  t->items[31].active = 1;
  t->items[31].streamEnabled = 1;
  std::strcpy(t->items[31].address, "10.0.0.32:7000");
  // The row stays valid and must survive the round trip unchanged.
  t->items[98].address[0] = 0;  // an empty destination is a valid row
  return t;
}

// Recomputes the checksum of a file image after a deliberate change.
void Reseal(std::vector<uint8_t>& bytes) {
  // The checksum covers the whole image with its own four bytes zeroed, so a reseal zeroes bytes 6
  // to 9 first, then stores the new sum there.
  std::memset(&bytes[6], 0, 4);
  const uint32_t s = StreamsChecksum(0, bytes.data(), uint32_t(bytes.size()));
  std::memcpy(&bytes[6], &s, 4);
}

TEST(StreamsFile, ExportWritesTheLayoutAndImportsUnchanged) {
  StreamsConfigTable* table = ExampleTable();
  ASSERT_TRUE(WriteStreamsConfigFile("streams_export.vorlik", table));
  // 14 header bytes plus 99 rows of 262 bytes: 14 + 25938 = 25952.
  EXPECT_EQ(ReadBytes("streams_export.vorlik").size(), 25952u);
  StreamsConfigTable* back = ReadStreamsConfigFile("streams_export.vorlik", 99);
  ASSERT_NE(back, nullptr);
  // The table must come back identical byte for byte over kStreamsTableSize.
  EXPECT_EQ(std::memcmp(back, table, kStreamsTableSize), 0);
  FreeListMessage(&back);
  FreeListMessage(&table);
  // A folder that does not exist must make the write fail.
  EXPECT_FALSE(WriteStreamsConfigFile("no\\such\\folder\\x.vorlik", ExampleTable()));
}

TEST(StreamsFile, DamagedFilesAreRefused) {
  StreamsConfigTable* table = ExampleTable();
  ASSERT_TRUE(WriteStreamsConfigFile("streams_good.vorlik", table));
  FreeListMessage(&table);
  const std::vector<uint8_t> good = ReadBytes("streams_good.vorlik");
  struct Case {
    const char* what;
    void (*damage)(std::vector<uint8_t>&);
  } cases[] = {
      {"magic byte", [](std::vector<uint8_t>& b) { b[0] ^= 1; }},
      {"version {1, 0}", [](std::vector<uint8_t>& b) { b[5] = 0; }},
      {"checksum field", [](std::vector<uint8_t>& b) { b[7] ^= 0x40; }},
      {"first table byte", [](std::vector<uint8_t>& b) { b[10] ^= 1; }},
      {"an early row byte", [](std::vector<uint8_t>& b) { b[300] ^= 0x80; }},
      {"last byte", [](std::vector<uint8_t>& b) { b.back() ^= 1; }},
      {"one byte short", [](std::vector<uint8_t>& b) { b.pop_back(); }},
      {"one byte long", [](std::vector<uint8_t>& b) { b.push_back(0); }},
      {"count 98, resealed", [](std::vector<uint8_t>& b) { b[10] = 98; Reseal(b); }},
      {"version {1, 0}, resealed", [](std::vector<uint8_t>& b) { b[5] = 0; Reseal(b); }},
  };
  // Each case starts from a fresh copy of the good image, so the damages never add up.
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes = good;
    c.damage(bytes);
    WriteBytes("streams_damaged.vorlik", bytes);
    // The expected row count is 99, so the "count 98" case fails even with a valid checksum.
    StreamsConfigTable* read = ReadStreamsConfigFile("streams_damaged.vorlik", 99);
    EXPECT_EQ(read, nullptr) << c.what;
    FreeListMessage(&read);
  }
  EXPECT_EQ(ReadStreamsConfigFile("missing.vorlik", 99), nullptr);
  // A resealed change the checks cannot see still imports (the control case of the table).
  std::vector<uint8_t> bytes = good;
  // Offset 1324 = 14 + 262 × 5 is the byte the test uses as row 5's active flag; it is changed and
  // resealed, and must then import.
  bytes[14 + 262 * 5] = 1;  // row 5 active
  Reseal(bytes);
  WriteBytes("streams_damaged.vorlik", bytes);
  StreamsConfigTable* read = ReadStreamsConfigFile("streams_damaged.vorlik", 99);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->items[5].active, 1);
  FreeListMessage(&read);
}

TEST(StreamsFile, ImportedAddressesEndInsideTheirFields) {
  StreamsConfigTable* table = ExampleTable();
  // The address is filled to the last byte with no terminator; the import must still end the
  // string inside the field.
  std::memset(table->items[2].address, 'a', kStreamAddressSize);
  ASSERT_TRUE(WriteStreamsConfigFile("streams_long.vorlik", table));
  FreeListMessage(&table);
  StreamsConfigTable* read = ReadStreamsConfigFile("streams_long.vorlik", 99);
  ASSERT_NE(read, nullptr);
  // The terminator lands in the field's last byte, so the length is one less than the field size.
  EXPECT_EQ(std::strlen(read->items[2].address), kStreamAddressSize - 1);
  FreeListMessage(&read);
}

}  // namespace
