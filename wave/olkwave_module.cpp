#include "olkwave_module.h"

#include <new>

#include "player/wave_player.h"
#include "reader/file_reader.h"
#include "writer/wave_file_writer.h"

namespace olkwave {

BOOL CreateObject(DWORD classId, void** object) {
  if (!object || (classId != OLKWAVE_CLSID_WRITER && classId != OLKWAVE_CLSID_READER &&
                  classId != OLKWAVE_CLSID_PLAYER)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  void* created = nullptr;
  switch (classId) {
    case OLKWAVE_CLSID_WRITER:
      created = static_cast<IOlkWaveFileWriter*>(new (std::nothrow) TOlkWaveFileWriter);
      break;
    case OLKWAVE_CLSID_READER:
      created = static_cast<IOlkWaveFileReader*>(new (std::nothrow) TOlkWaveFileReader);
      break;
    default:
      created = static_cast<IOlkWavePlayer*>(new (std::nothrow) TOlkWavePlayer);
      break;
  }
  *object = created;
  if (!created) {
    SetLastError(ERROR_OUTOFMEMORY);
    return FALSE;
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

}  // namespace olkwave
