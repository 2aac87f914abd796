// The system's image encoders (through GDI+, loaded for each call) and the filter text of the
// bitmap's "Save file" dialog.
#pragma once

#include <cstdint>

class TmyStringList;

// Appends the MIME type of every image encoder; 1, or 0 when GDI+ is missing.
int ListImageEncoders(TmyStringList* list);
// "bmp files", "*.bmp", then a pair "<t> files", "*.<t>" per encoder whose MIME type holds none of
// bmp, gif and tiff (t: the type without "image/"), each text zero-ended, one more zero at the
// end. Pairs that would not fit the size are left out. Returns the bytes used.
uint32_t BuildImageFilter(const TmyStringList& mimeTypes, char* buffer, uint32_t size);
