/*
 * Creates a writer, reader or player for a class id and returns it through the interface its class
 * id names, setting the last error on every path.
 */
#include "olkwave_module.h"

#include <new>

#include "olkwave_wall.h"
#include "player/wave_player.h"
#include "reader/file_reader.h"
#include "writer/wave_file_writer.h"

namespace olkwave {

// A null out-pointer or an unknown id fails with ERROR_INVALID_PARAMETER and leaves *object
// untouched; otherwise *object always receives the result, null on failure.
BOOL CreateObject(DWORD classId, void** object) {
  if (!object || (classId != OLKWAVE_CLSID_WRITER && classId != OLKWAVE_CLSID_READER &&
                  classId != OLKWAVE_CLSID_PLAYER)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // A constructor that runs out of memory fails the creation like the allocation itself.
  void* created = Wall<void*>(nullptr, [&]() -> void* {
    switch (classId) {
      case OLKWAVE_CLSID_WRITER: return static_cast<IOlkWaveFileWriter*>(new (std::nothrow) TOlkWaveFileWriter);
      case OLKWAVE_CLSID_READER: return static_cast<IOlkWaveFileReader*>(new (std::nothrow) TOlkWaveFileReader);
      default: return static_cast<IOlkWavePlayer*>(new (std::nothrow) TOlkWavePlayer);
    }
  });
  *object = created;
  // Null comes either from nothrow new or from Wall after a constructor threw; both are reported
  // as ERROR_OUTOFMEMORY, replacing whatever Wall set.
  if (!created) {
    SetLastError(ERROR_OUTOFMEMORY);
    return FALSE;
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

}  // namespace olkwave
