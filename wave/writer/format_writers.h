// The format writers besides WAV (each in its own file), for the factory.
#pragma once

#include "writer/file_writer.h"

namespace olkwave {

TFileWriter* CreateOkfWriter(WriterOwner* owner);
TFileWriter* CreateOzbWriter(WriterOwner* owner);

}  // namespace olkwave
