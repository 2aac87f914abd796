/*
 * Builds, on first request, one process-wide table holding the two G.711 RTP formats, and looks
 * entries up by payload type. FindRtpAudioFormat goes through GetRtpAudioFormats, so a lookup also
 * creates the table. The pointers it returns stay valid only until GetRtpAudioFormats(true) frees
 * the table.
 */
#include "core/rtp_formats.h"

namespace {

RtpAudioFormatTable* g_table = nullptr;

struct FormatEntry {
  uint8_t payloadType;
  const char* name;
};
constexpr FormatEntry kFormats[] = {{0, "G.711 PCMU"}, {8, "G.711 PCMA"}};
constexpr uint32_t kFormatCount = sizeof(kFormats) / sizeof(kFormats[0]);

}  // namespace

RtpAudioFormatTable* GetRtpAudioFormats(bool free) {
  if (!g_table) {
    if (!AllocListMessage(&g_table, kFormatCount)) return nullptr;
    g_table->count = kFormatCount;
    for (uint32_t i = 0; i < kFormatCount; ++i) {
      g_table->items[i].payloadType = kFormats[i].payloadType;
      std::strncpy(g_table->items[i].name, kFormats[i].name, sizeof(g_table->items[i].name));
    }
    return g_table;
  }
  if (free) {
    FreeListMessage(&g_table);
    return nullptr;
  }
  return g_table;
}

const RtpAudioFormat* FindRtpAudioFormat(uint8_t payloadType) {
  const RtpAudioFormatTable* table = GetRtpAudioFormats(false);
  if (!table) return nullptr;
  for (uint32_t i = 0; i < table->count; ++i)
    if (table->items[i].payloadType == payloadType) return &table->items[i];
  return nullptr;
}
