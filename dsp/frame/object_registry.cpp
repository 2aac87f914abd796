#include "frame/object_registry.h"

#include <stdio.h>

#include <map>
#include <mutex>

namespace olkdsp {

namespace {

// Built on first use and never destroyed, so that objects released during static
// destruction, and the report at unload, still find it.
struct LiveObjectRegistry {
  std::mutex lock;
  std::map<uint32_t, uint32_t> counts;
  uint32_t total = 0;
};

LiveObjectRegistry& Registry() {
  static LiveObjectRegistry* registry = new LiveObjectRegistry;
  return *registry;
}

}  // namespace

void RegisterCountedObject(uint32_t class_id) {
  LiveObjectRegistry& r = Registry();
  std::lock_guard<std::mutex> hold(r.lock);
  ++r.total;
  ++r.counts[class_id];
}

void UnregisterCountedObject(uint32_t class_id) {
  LiveObjectRegistry& r = Registry();
  std::lock_guard<std::mutex> hold(r.lock);
  --r.total;
  auto it = r.counts.find(class_id);
  if (it != r.counts.end() && --it->second == 0) r.counts.erase(it);
}

uint32_t LiveObjectTotal() {
  LiveObjectRegistry& r = Registry();
  std::lock_guard<std::mutex> hold(r.lock);
  return r.total;
}

uint32_t LiveObjectCount(uint32_t class_id) {
  LiveObjectRegistry& r = Registry();
  std::lock_guard<std::mutex> hold(r.lock);
  auto it = r.counts.find(class_id);
  return it == r.counts.end() ? 0 : it->second;
}

std::vector<std::string> UnreleasedObjectReport() {
  LiveObjectRegistry& r = Registry();
  std::lock_guard<std::mutex> hold(r.lock);
  std::vector<std::string> lines;
  if (r.counts.empty()) return lines;
  char buffer[1024];
  snprintf(buffer, sizeof buffer, "OLKDSP: %u object(s) was not released\r\n", r.total);
  lines.push_back(buffer);
  lines.push_back("Object class id   Count\r\n");
  for (const auto& entry : r.counts) {
    snprintf(buffer, sizeof buffer, "     0x%08X   %5u\r\n", entry.first, entry.second);
    lines.push_back(buffer);
  }
  lines.push_back("OLKDSP: End\r\n");
  return lines;
}

TOlkDspCountedObject::TOlkDspCountedObject(uint32_t class_id) : counted_class_id_(class_id) {
  RegisterCountedObject(class_id);
}

TOlkDspCountedObject::~TOlkDspCountedObject() { UnregisterCountedObject(counted_class_id_); }

}  // namespace olkdsp
