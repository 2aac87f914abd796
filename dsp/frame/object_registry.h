// Live-object accounting: every counted object registers its class id while it lives, so that
// objects never released can be listed when the library unloads.
#pragma once

#include <stdint.h>

namespace olkdsp {

// The counted part of every object (except the throughput meter). Constructing it registers
// the class id; destroying it unregisters. Release destroys an object through this part.
class TOlkDspCountedObject {
 public:
  explicit TOlkDspCountedObject(uint32_t class_id);
  virtual ~TOlkDspCountedObject();
  TOlkDspCountedObject(const TOlkDspCountedObject&) = delete;
  TOlkDspCountedObject& operator=(const TOlkDspCountedObject&) = delete;

  uint32_t CountedClassId() const { return counted_class_id_; }

 private:
  uint32_t counted_class_id_;
};

void RegisterCountedObject(uint32_t class_id);
void UnregisterCountedObject(uint32_t class_id);

uint32_t LiveObjectTotal();
uint32_t LiveObjectCount(uint32_t class_id);

// The unload report, handed to `emit` one line at a time (each ends in "\r\n"); nothing when
// nothing is alive. Allocates nothing (it runs while the library unloads).
void ReportUnreleasedObjects(void (*emit)(const char* line, void* context), void* context);

}  // namespace olkdsp
