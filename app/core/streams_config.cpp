/*
 * Computes the streams checksum, and builds and repairs streams tables. NewDefaultStreamsTable
 * returns a table the caller owns and frees with FreeListMessage, or null when allocation fails.
 * TerminateStreamAddresses relies on table->count, so the count must not exceed the allocated
 * rows.
 */
#include "core/streams_config.h"

#include <cstdio>

uint32_t StreamsChecksum(uint32_t seed, const uint8_t* data, uint32_t length) {
  uint32_t s = seed;
  for (uint32_t i = 0; i < length; ++i) {
    s += 0xFFFFFFFFu - data[i];
    s = ((s << 1) | (s >> 31)) ^ kStreamsChecksumMask;
  }
  return s;
}

StreamsConfigTable* NewDefaultStreamsTable(bool streamingOn) {
  StreamsConfigTable* table = nullptr;
  if (!AllocListMessage(&table, kChannelCount)) return nullptr;
  table->count = kChannelCount;
  for (uint32_t i = 0; i < kChannelCount; ++i) {
    StreamConfigRow& row = table->items[i];
    row.active = i == 0;
    row.streamEnabled = streamingOn && row.active;
    std::snprintf(row.address, sizeof(row.address), "239.1.1.174:50%02u", i + 1);
  }
  return table;
}

void TerminateStreamAddresses(StreamsConfigTable* table) {
  for (uint32_t i = 0; i < table->count; ++i) table->items[i].address[kStreamAddressSize - 1] = 0;
}
