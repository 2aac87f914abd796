// What the format readers share: converter choice, the frame of every read, part reports and
// the single-segment answers.
#include "reader/file_reader.h"

#include <cstring>

#include "io/file_io.h"

namespace olkwave {

// A count of 0 is a failure of FullPath, and a count at or past kMaxPath means the full path would
// not fit in `full`.
DWORD FullReaderPath(const wchar_t* path, wchar_t (&full)[kMaxPath]) {
  const DWORD n = Io().FullPath(path, kMaxPath, full);
  if (n == 0) return GetLastError();
  if (n >= kMaxPath) return ERROR_INVALID_PARAMETER;
  return 0;
}

ReaderPartFile::~ReaderPartFile() {
  if (file != INVALID_HANDLE_VALUE) Io().Close(file);
}

DWORD ReaderPartFile::Open(const std::wstring& name) {
  path = name;
  // The handle is overlapped and unbuffered, so reads through it go through the format readers'
  // aligned read buffers rather than plain synchronous reads.
  file = Io().Create(name.c_str(), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED | FILE_FLAG_NO_BUFFERING);
  return file == INVALID_HANDLE_VALUE ? GetLastError() : 0;
}

bool TFileReader::SelectConverter(TOlkWaveFormat file, const TOlkWaveSampleFormat& client) {
  const ConverterEntry* e = FindConverter(FormatChannels(file), KindOf(file), KindOf(client));
  if (!e) return false;
  converter_ = e->convert;
  fileFrameBytes_ = e->srcFrameBytes;
  clientFrameBytes_ = e->dstFrameBytes;
  return true;
}

bool TFileReader::BeginRead(uint8_t* out, DWORD frames, uint64_t total, DWORD* done, DWORD* flags,
                            uint64_t* want) {
  const bool loop = owner_->Loop();
  *done = 0;
  *flags = 0;
  if (position_ >= total) {
    // An empty segment ends the read even when looping, so that the wrap below never loops on
    // nothing.
    if (!loop || total == 0) {
      if (out) memset(out, 0, size_t(frames) * clientFrameBytes_);
      SetLastError(ERROR_SUCCESS);
      return false;
    }
    position_ = 0;
  }
  // A position other than where the last read ended (a seek or the wrap above) makes the buffered
  // data stale.
  if (position_ != lastEnd_) CancelReads();
  *want = loop ? frames : (frames < total - position_ ? frames : total - position_);
  return true;
}

BOOL TFileReader::EndRead(uint8_t* out, DWORD frames, uint64_t delivered, DWORD error, bool more, DWORD* done) {
  // Recorded after the read has moved position_, so the next BeginRead sees an unbroken run and
  // keeps the buffers.
  lastEnd_ = position_;
  if (error) {
    *stickyError_ = error;
    CancelReads();
    owner_->RaiseEvent(OLKWAVE_REV_ERROR, error, 0, 1);
  }
  *done = DWORD(delivered);
  // For example 1000 frames asked and 400 delivered: frames 400 to 999 of the output are zeroed.
  if (out && delivered < frames)
    memset(out + delivered * clientFrameBytes_, 0, size_t(frames - delivered) * clientFrameBytes_);
  if (error) {
    SetLastError(error);
    return FALSE;
  }
  SetLastError(ERROR_SUCCESS);
  return more ? TRUE : FALSE;
}

void TFileReader::ReportPart(int part, const std::wstring& path) {
  // reportedPart_ starts at -1, so the first part read is always reported.
  if (part == reportedPart_) return;
  reportedPart_ = part;
  owner_->RaiseEvent(OLKWAVE_REV_PART, UINT_PTR(path.c_str()), 0, 1);
}

BOOL TSingleSegmentReader::GetSegmentInfo(DWORD index, TOlkWaveSegmentInfo* info) {
  if (index != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *info = segment_;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL TSingleSegmentReader::GetSegmentCount(DWORD* count) {
  *count = 1;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL TSingleSegmentReader::SetPosition(UINT64 frame) {
  // Clamped to the last frame: with 100 frames, 250 becomes 99, and an empty segment gives 0.
  position_ = segment_.frames == 0 ? 0 : frame < segment_.frames ? frame : segment_.frames - 1;
  return TRUE;
}

}  // namespace olkwave
