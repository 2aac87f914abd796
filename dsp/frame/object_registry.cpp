#include "frame/object_registry.h"

#include <stdio.h>

#include <string.h>

#include <mutex>

#include "util/lasting.h"

namespace olkdsp {

namespace {

// Every class id the library hands out or embeds has its slot; a fixed table, so that counting
// an object never allocates (and so never fails or throws inside a constructor).
constexpr uint32_t kMaxClasses = 64;

struct ClassCount {
  uint32_t class_id;
  uint32_t count;
};

// Built on first use and never destroyed, so that objects released during static
// destruction, and the report at unload, still find it.
struct LiveObjectRegistry {
  std::mutex lock;
  ClassCount counts[kMaxClasses] = {};  // in class-id order, the first `used` in use
  uint32_t used = 0;
  uint32_t total = 0;
};

LiveObjectRegistry& Registry() { return Lasting<LiveObjectRegistry>(); }

// The slot of class_id, or the place it would take (its index in order).
uint32_t SlotOf(const LiveObjectRegistry& r, uint32_t class_id) {
  uint32_t i = 0;
  while (i < r.used && r.counts[i].class_id < class_id) ++i;
  return i;
}

}  // namespace

void RegisterCountedObject(uint32_t class_id) {
  LiveObjectRegistry& r = Registry();
  std::lock_guard<std::mutex> hold(r.lock);
  ++r.total;
  const uint32_t i = SlotOf(r, class_id);
  if (i < r.used && r.counts[i].class_id == class_id) {
    ++r.counts[i].count;
  } else if (r.used < kMaxClasses) {
    memmove(&r.counts[i + 1], &r.counts[i], sizeof(ClassCount) * (r.used - i));
    r.counts[i] = {class_id, 1};
    ++r.used;
  }
}

void UnregisterCountedObject(uint32_t class_id) {
  LiveObjectRegistry& r = Registry();
  std::lock_guard<std::mutex> hold(r.lock);
  --r.total;
  const uint32_t i = SlotOf(r, class_id);
  if (i < r.used && r.counts[i].class_id == class_id && --r.counts[i].count == 0) {
    memmove(&r.counts[i], &r.counts[i + 1], sizeof(ClassCount) * (r.used - i - 1));
    --r.used;
  }
}

uint32_t LiveObjectTotal() {
  LiveObjectRegistry& r = Registry();
  std::lock_guard<std::mutex> hold(r.lock);
  return r.total;
}

uint32_t LiveObjectCount(uint32_t class_id) {
  LiveObjectRegistry& r = Registry();
  std::lock_guard<std::mutex> hold(r.lock);
  const uint32_t i = SlotOf(r, class_id);
  return i < r.used && r.counts[i].class_id == class_id ? r.counts[i].count : 0;
}

void ReportUnreleasedObjects(void (*emit)(const char* line, void* context), void* context) {
  LiveObjectRegistry& r = Registry();
  std::lock_guard<std::mutex> hold(r.lock);
  if (r.used == 0) return;
  char buffer[64];
  snprintf(buffer, sizeof buffer, "OLKDSP: %u object(s) was not released\r\n", r.total);
  emit(buffer, context);
  emit("Object class id   Count\r\n", context);
  for (uint32_t i = 0; i < r.used; ++i) {
    snprintf(buffer, sizeof buffer, "     0x%08X   %5u\r\n", r.counts[i].class_id,
             r.counts[i].count);
    emit(buffer, context);
  }
  emit("OLKDSP: End\r\n", context);
}

TOlkDspCountedObject::TOlkDspCountedObject(uint32_t class_id) : counted_class_id_(class_id) {
  RegisterCountedObject(class_id);
}

TOlkDspCountedObject::~TOlkDspCountedObject() { UnregisterCountedObject(counted_class_id_); }

}  // namespace olkdsp
