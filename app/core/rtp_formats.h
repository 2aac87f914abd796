// The RTP audio formats the stream senders offer: one process-wide table, created on first use.
#pragma once

#include <cstdint>

#include "core/list_record.h"

#pragma pack(push, 1)
struct RtpAudioFormat {
  uint8_t payloadType;
  char name[40];  // zero-padded text
};
#pragma pack(pop)
static_assert(sizeof(RtpAudioFormat) == 41, "RtpAudioFormat is 41 bytes");

using RtpAudioFormatTable = ListRecord<RtpAudioFormat>;

// The table, created with its fixed entries when it does not exist (whatever free says); an
// existing table is freed (and null returned) when free is set.
RtpAudioFormatTable* GetRtpAudioFormats(bool free);
// The entry with this payload type, or null.
const RtpAudioFormat* FindRtpAudioFormat(uint8_t payloadType);
