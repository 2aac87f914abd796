// Live-object accounting: every counted object registers its class id while it lives, so that
// objects never released can be listed when the library unloads.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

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

// The unload report, one line per entry (each ends in "\r\n"); empty when nothing is alive.
std::vector<std::string> UnreleasedObjectReport();

}  // namespace olkdsp
