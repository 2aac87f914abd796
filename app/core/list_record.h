// List records: a u32 count followed by count fixed-size elements, always with room for one
// element and always zero-filled when allocated. The streams table, the RTP format table and
// the channel-frequency list share this shape.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>

#pragma pack(push, 1)
template <class Element>
struct ListRecord {
  uint32_t count;
  Element items[1];  // count elements follow the count
};
#pragma pack(pop)

template <class Element>
constexpr uint32_t ListMessageSize(uint32_t count) {
  return 4 + (count > 0 ? count : 1) * static_cast<uint32_t>(sizeof(Element));
}

// Allocates a zero-filled record with room for count elements; the count field is left 0 for
// the caller to set. Returns the size in bytes, 0 (and a null pointer) when out of memory.
template <class Element>
uint32_t AllocListMessage(ListRecord<Element>** out, uint32_t count) {
  const uint32_t size = ListMessageSize<Element>(count);
  *out = static_cast<ListRecord<Element>*>(std::calloc(1, size));
  return *out ? size : 0;
}

template <class Element>
void FreeListMessage(ListRecord<Element>** record) {
  std::free(*record);
  *record = nullptr;
}
