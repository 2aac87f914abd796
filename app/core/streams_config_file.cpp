/*
 * Writes a streams table to a file behind a header of magic, version and checksum, and reads one
 * back only when every check passes. The writer puts down a header with a zero checksum, then the
 * table, then seeks back to rewrite the header with the checksum over both. The reader checks the
 * exact size, magic and version, and runs the whole table through the checksum in pieces. Only
 * then does it allocate a record and read the table a second time.
 */
#include "core/streams_config_file.h"

#include <windows.h>

#include <cstring>
#include <vector>

namespace {

#pragma pack(push, 1)
struct FileHeader {
  uint32_t magic;
  uint8_t version[2];
  uint32_t checksum;
};
#pragma pack(pop)
static_assert(sizeof(FileHeader) == kStreamsFileHeaderSize, "header size");

constexpr uint32_t kReadPiece = 10240;

bool WriteAll(HANDLE file, const void* data, uint32_t size) {
  DWORD written = 0;
  return WriteFile(file, data, size, &written, nullptr) && written == size;
}

bool ReadAll(HANDLE file, void* data, uint32_t size) {
  DWORD read = 0;
  return ReadFile(file, data, size, &read, nullptr) && read == size;
}

bool SeekTo(HANDLE file, uint32_t offset) {
  return SetFilePointer(file, static_cast<LONG>(offset), nullptr, FILE_BEGIN) != INVALID_SET_FILE_POINTER;
}

// Closes the file on every path.
struct FileCloser {
  HANDLE file;
  ~FileCloser() {
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  }
};

}  // namespace

bool WriteStreamsConfigFile(const char* path, const StreamsConfigTable* table) {
  HANDLE file = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  FileCloser closer{file};
  FileHeader header{kStreamsFileMagic, {kStreamsFileVersion[0], kStreamsFileVersion[1]}, 0};
  // The checksum covers the header with its checksum field still zero, which is why that field is
  // filled in only after the table is written.
  uint32_t s = StreamsChecksum(0, reinterpret_cast<const uint8_t*>(&header), sizeof(header));
  const uint32_t size = ListMessageSize<StreamConfigRow>(table->count);
  bool ok = WriteAll(file, &header, sizeof(header));
  // Each write runs even after an earlier failure, and ok keeps any failure.
  ok = WriteAll(file, table, size) && ok;
  s = StreamsChecksum(s, reinterpret_cast<const uint8_t*>(table), size);
  header.checksum = s;
  ok = SeekTo(file, 0) && WriteAll(file, &header, sizeof(header)) && ok;
  return ok;
}

StreamsConfigTable* ReadStreamsConfigFile(const char* path, uint32_t count) {
  HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return nullptr;
  FileCloser closer{file};
  const uint32_t tableSize = ListMessageSize<StreamConfigRow>(count);
  LARGE_INTEGER fileSize;
  // For 99 rows the file must be exactly 10 + 25,942 = 25,952 bytes; any other size is refused
  // before anything is read.
  if (!GetFileSizeEx(file, &fileSize) || fileSize.QuadPart != kStreamsFileHeaderSize + tableSize)
    return nullptr;
  FileHeader header;
  if (!ReadAll(file, &header, sizeof(header)) || header.magic != kStreamsFileMagic ||
      header.version[0] != kStreamsFileVersion[0] || header.version[1] != kStreamsFileVersion[1])
    return nullptr;
  const uint32_t stored = header.checksum;
  header.checksum = 0;
  uint32_t s = StreamsChecksum(0, reinterpret_cast<const uint8_t*>(&header), sizeof(header));
  std::vector<uint8_t> piece(kReadPiece);
  for (uint32_t left = tableSize; left > 0;) {
    // Pieces of at most 10,240 bytes: the 25,942-byte table is read as 10,240, 10,240 and 5,462.
    const uint32_t n = left < kReadPiece ? left : kReadPiece;
    if (!ReadAll(file, piece.data(), n)) return nullptr;
    s = StreamsChecksum(s, piece.data(), n);
    left -= n;
  }
  if (s != stored) return nullptr;
  StreamsConfigTable* table = nullptr;
  if (!AllocListMessage(&table, count)) return nullptr;
  // The stored count must also equal the count asked for; otherwise the table is freed.
  if (!SeekTo(file, kStreamsFileHeaderSize) || !ReadAll(file, table, tableSize) ||
      table->count != count) {
    FreeListMessage(&table);
    return nullptr;
  }
  TerminateStreamAddresses(table);
  return table;
}
