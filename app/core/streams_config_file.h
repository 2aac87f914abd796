// Streams-configuration files (".vorlik"): the table behind a checked 10-byte header.
#pragma once

#include "core/streams_config.h"

// Writes the file anew; true only when every write succeeded.
bool WriteStreamsConfigFile(const char* path, const StreamsConfigTable* table);
// Reads and checks a file holding a table of count rows (size, magic, version, checksum, count);
// the table (to be freed with FreeListMessage) or null when any check fails.
StreamsConfigTable* ReadStreamsConfigFile(const char* path, uint32_t count);
