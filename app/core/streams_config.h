// The streams configuration: for each of the 99 sonobuoy channels whether a down-converter runs
// on it, whether its audio is streamed, and where to. Stored per receiver in the registry and
// exported to / imported from ".vorlik" files.
#pragma once

#include <cstdint>

#include "core/list_record.h"

constexpr uint32_t kChannelCount = 99;
constexpr uint32_t kStreamAddressSize = 260;

#pragma pack(push, 1)
struct StreamConfigRow {
  uint8_t active;         // a down-converter runs on the channel
  uint8_t streamEnabled;  // the channel's audio is sent as RTP
  char address[kStreamAddressSize];  // "host:port", zero-terminated
};
#pragma pack(pop)
static_assert(sizeof(StreamConfigRow) == 262, "StreamConfigRow is 262 bytes");

using StreamsConfigTable = ListRecord<StreamConfigRow>;
constexpr uint32_t kStreamsTableSize = 4 + kChannelCount * sizeof(StreamConfigRow);  // 25,942
static_assert(kStreamsTableSize == 25942, "table size");

// Streams file: header {u32 magic, u8 major, u8 minor, u32 checksum}, then the table.
constexpr uint32_t kStreamsFileMagic = 0x5F03EA85;
constexpr uint32_t kStreamsFileHeaderSize = 10;
constexpr uint8_t kStreamsFileVersion[2] = {1, 1};

// Running checksum over the file's bytes (the header with its checksum field zero, then the
// table), started from a seed: s = rotl(s + (0xFFFFFFFF - b), 1) XOR mask, modulo 2^32. Every
// step is a bijection of s, so a change of any one byte always changes the result (adding
// s XOR mask to s would shift the early bytes out of the sum after 32 steps).
constexpr uint32_t kStreamsChecksumMask = 0x5A3C96E1;
uint32_t StreamsChecksum(uint32_t seed, const uint8_t* data, uint32_t length);

// A new table of kChannelCount rows: row 0 active, the others inactive; stream enabled where
// streaming is on and the row active; destinations 239.1.1.174:5001 .. :5099.
StreamsConfigTable* NewDefaultStreamsTable(bool streamingOn);
// Makes every destination text end inside its field.
void TerminateStreamAddresses(StreamsConfigTable* table);
