/*
 * Sets up the shared part of every format writer: SetFormat picks the sample converter and frame
 * copy, and Open turns the caller's path into the recording's final name. Open refuses when
 * SetFormat found no converter or frame copy, so SetFormat has to run first.
 * BuildRecordingFileName splits the full path into folder, base, extension and recording number,
 * which PartPath later reuses for numbered part files. SetSticky and FailData keep only the first
 * data-path error in the owner's error word.
 */
#include "writer/file_writer.h"

#include <cstring>

#include "core/recording_names.h"
#include "io/file_io.h"

namespace olkwave {

// The error word belongs to the owner, so this writer's errors land where the owner keeps its own.
TFileWriter::TFileWriter(WriterOwner* owner) : owner_(owner), stickyError_(owner->StickyError()) {}

void TFileWriter::SetFormat(BYTE kind, DWORD parameter, DWORD infoMask, TOlkWaveFormat format,
                            const TOlkWaveSampleFormat* sampleFormat) {
  (void)kind; (void)parameter; (void)infoMask;
  format_ = format;
  // The lookup is keyed by channel count, the client's sample kind and the file's sample kind.
  // When nothing matches, both frame sizes stay 0.
  const ConverterEntry* e = FindConverter(FormatChannels(format), KindOf(*sampleFormat), KindOf(format));
  converter_ = e ? e->convert : nullptr;
  clientFrameBytes_ = e ? e->srcFrameBytes : 0;
  fileFrameBytes_ = e ? e->dstFrameBytes : 0;
  copy_ = FindFrameCopy(fileFrameBytes_);
}

DWORD TFileWriter::Open(wchar_t* path, DWORD flags, const SYSTEMTIME* localTime) {
  flags_ = flags;
  // -1 means no part number, as for the first file of a recording.
  part_ = -1;
  const DWORD error = BuildRecordingFileName(owner_, path, &flags_, localTime, &folder_, &base_,
                                             &extension_, &recording_);
  if (error) return error;
  // Without a converter and a frame copy for the format nothing could be written.
  return copy_ && converter_ ? 0 : ERROR_INVALID_PARAMETER;
}

bool TFileWriter::SetSticky(DWORD error) {
  // Comparing against 0 stores the error only while the word is still empty, and returns true only
  // for the call that stored it.
  return InterlockedCompareExchange(reinterpret_cast<volatile LONG*>(stickyError_), LONG(error), 0) == 0;
}

void TFileWriter::FailData(DWORD error) {
  if (SetSticky(error)) owner_->RaiseEvent(OLKWAVE_WEV_ERROR, error, 0, 1);
}

std::wstring TFileWriter::PartPath(int32_t part) const {
  return FormatRecordingFileName(extension_, base_, recording_, part);
}

bool PathExists(const std::wstring& path) { return PathExists(path.c_str()); }

DWORD BuildRecordingFileName(WriterOwner* owner, wchar_t* path, DWORD* flags, const SYSTEMTIME* localTime,
                             std::wstring* folder, std::wstring* base, std::wstring* extension,
                             int32_t* recording) {
  wchar_t full[kMaxPath];
  const DWORD n = Io().FullPath(path, kMaxPath, full);
  if (n == 0) return GetLastError();
  if (n >= kMaxPath) return ERROR_INVALID_PARAMETER;  // would not fit the name buffers
  RecordingName name;
  if (!ParseRecordingFileName(full, &name)) return ERROR_INVALID_PARAMETER;
  if (!name.base.empty()) {
    uint64_t hz = 0;
    const bool haveFrequency = owner->NameFrequency(&hz);
    const LocalTime when = {localTime->wYear, localTime->wMonth, localTime->wDay,
                            localTime->wHour, localTime->wMinute, localTime->wSecond};
    name.base = EditRecordingBase(name.base, haveFrequency, hz, *flags, when);
  }
  std::wstring fullPath = full;
  *folder = fullPath.substr(0, FileNameStart(fullPath));
  *base = name.base;
  *extension = name.extension;
  *recording = name.recording;

  // The first file of a recording never carries a part number. Names that would not fit the
  // caller's buffer (or the parts that follow, "-^NNN") are refused rather than cut.
  std::wstring final = FormatRecordingFileName(*extension, *base, *recording, -1);
  // With the 260-character buffer, names of up to 253 characters pass.
  auto fits = [&](const std::wstring& s) { return s.size() + 6 < kMaxPath; };
  if (!fits(final)) return ERROR_INVALID_PARAMETER;
  if (*flags & OLKWAVE_OPEN_INCREMENT) {
    while (PathExists(final)) {
      if (*recording == INT32_MAX) return ERROR_INVALID_PARAMETER;
      *recording = *recording < 0 ? 1 : *recording + 1;
      final = FormatRecordingFileName(*extension, *base, *recording, -1);
      if (!fits(final)) return ERROR_INVALID_PARAMETER;
    }
  }
  // The fits checks guarantee the name and its terminator fit the caller's buffer.
  memcpy(path, final.c_str(), (final.size() + 1) * sizeof(wchar_t));
  if (*flags & OLKWAVE_OPEN_ASK) {
    if (PathExists(final)) {
      BOOL answer = FALSE;
      owner->RaiseEvent(OLKWAVE_WEV_ASK_OVERWRITE, UINT_PTR(&answer), UINT_PTR(path), 0);
      if (!answer) return ERROR_CANCELLED;
    }
    *flags = (*flags & ~DWORD(OLKWAVE_OPEN_ASK)) | OLKWAVE_OPEN_OVERWRITE;
  }
  return 0;
}

}  // namespace olkwave
