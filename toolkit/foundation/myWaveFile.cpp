/*
 * Builds and checks the fixed 48-byte PCM header and attaches it to two kinds of file. The reading
 * constructors read and validate the header, and they close the file when it is not one of these
 * headers. The writing constructors put a fresh header on disk. Every later write adds its byte
 * count to riffSize and dataSize through Count, and the destructor writes the header with those
 * totals at the start of the file. TmyWaveFilePCM does this in whole blocks of the direct file,
 * while TmyWaveFilePCM2 seeks to offset 0 and writes again.
 */
#include "foundation/myWaveFile.h"

#include <cstring>

void TmyWaveHeader::Init(uint32_t rate, uint16_t channelCount, uint16_t bits) {
  memcpy(riff, "RIFF", 4);
  // 40 is the 48 header bytes minus the 8 of "RIFF" and this size field, since no data has been
  // written yet. 20 covers formatTag through filler.
  riffSize = 40;
  memcpy(wave, "WAVE", 4);
  memcpy(fmt, "fmt ", 4);
  fmtSize = 20;
  formatTag = 1;
  extraSize = 0;
  filler[0] = 0xDE;
  filler[1] = 0xAD;
  memcpy(data, "data", 4);
  dataSize = 0;
  SetFormat(rate, channelCount, bits);
}

void TmyWaveHeader::SetFormat(uint32_t rate, uint16_t channelCount, uint16_t bits) {
  samplesPerSecond = rate;
  channels = channelCount;
  bitsPerSample = bits;
  // Two 16-bit channels give a 4-byte frame, so 44100 Hz gives 176400 bytes per second.
  blockAlign = uint16_t(channelCount * bits / 8);
  bytesPerSecond = rate * blockAlign;
}

bool TmyWaveHeader::IsValid() const {
  return !memcmp(riff, "RIFF", 4) && !memcmp(wave, "WAVE", 4) && !memcmp(fmt, "fmt ", 4) &&
         fmtSize == 20 && formatTag == 1 && !memcmp(data, "data", 4) &&
         channels * bitsPerSample / 8 != 0;
}

uint32_t TmyWaveHeader::SampleCount() const {
  uint32_t frame = uint32_t(channels) * bitsPerSample / 8;
  // A dataSize of 4000 with 4-byte frames gives 1000 samples.
  return frame ? dataSize / frame : 0;
}

// ---- TmyWaveFilePCM ----------------------------------------------------------------------------

TmyWaveFilePCM::TmyWaveFilePCM(const TmyString& path, uint32_t asyncCapacity)
    : TmyFileDirect(path, true, false, asyncCapacity) {
  RegisterType(this, '2', "WaveFile");
  // When the base could not open the file, header_ stays null and IsOpen reports false.
  if (!handle_) return;
  header_ = new TmyWaveHeader{};
  if (Read(header_, sizeof *header_) != sizeof *header_ || !header_->IsValid()) {
    Trace(this, 0, "WaveFile: %s has no PCM wave header", path.CStr());
    Close();
  }
}

TmyWaveFilePCM::TmyWaveFilePCM(const TmyString& path, uint32_t rate, uint16_t channels,
                               uint16_t bits, uint32_t asyncCapacity)
    : TmyFileDirect(path, false, true, asyncCapacity) {
  RegisterType(this, '2', "WaveFile");
  if (!handle_) return;
  header_ = new TmyWaveHeader{};
  header_->Init(rate, channels, bits);
  // The destructor writes a final header only while writing_ is set and header_ exists; Close
  // clears both.
  writing_ = true;
  // The header is on disk at once; its 48 bytes also start the tail, where samples follow it.
  if (!WriteHeaderBlock() || TmyFileDirect::WriteAsync(sizeof *header_, header_) < 0 ||
      (IsPending() && WaitForAsync(INFINITE) <= 0)) {
    Trace(this, 0, "WaveFile: header of %s not written", path.CStr());
    Close();
  }
}

void TmyWaveFilePCM::Close() {
  delete header_;
  header_ = nullptr;
  writing_ = false;
  CloseHandle(handle_);
  handle_ = nullptr;
}

// Block 0 read back, the current header put over its start and written again.
bool TmyWaveFilePCM::WriteHeaderBlock() {
  // Any outstanding asynchronous transfer is waited for before this method starts its own.
  if (IsPending() && WaitForAsync(INFINITE) < 0) return false;
  uint32_t block = GetBlockSize();
  uint8_t* buffer = TransferData(0);
  memset(buffer, 0, block);
  DWORD got = 0;
  // At base 0 nothing is read back, and the block goes out as the header followed by zeros.
  // Otherwise block 0 is read first so that the bytes after the header survive.
  if (GetBase() > 0) {
    if (StartTransfer(false, buffer, block, 0) < 0 || CompleteTransfer(INFINITE, &got) <= 0 ||
        got < block)
      return false;
  }
  memcpy(buffer, header_, sizeof *header_);
  return StartTransfer(true, buffer, block, 0) >= 0 && CompleteTransfer(INFINITE, &got) > 0 &&
         got == block;
}

TmyWaveFilePCM::~TmyWaveFilePCM() {
  if (header_ && writing_) {
    // The final header goes in last: into the tail when the file is still shorter than a block
    // (else the tail would carry the header of the creation), then over block 0, then the file
    // is cut to its logical size.
    bool ok;
    if (GetBase() == 0 && GetTailSize() >= sizeof *header_) {
      memcpy(TailData(), header_, sizeof *header_);
      ok = WriteTail();
    } else {
      ok = WriteTail() && WriteHeaderBlock();
    }
    if (!ok) Trace(this, 0, "WaveFile: final header not written, err=%d", int(GetLastError()));
  }
  delete header_;
}

int TmyWaveFilePCM::WriteAsync(uint32_t n, const void* data) {
  // The bytes are counted into the header before they are handed to the direct file.
  if (header_) header_->Count(n);
  return TmyFileDirect::WriteAsync(n, data);
}

int TmyWaveFilePCM::WriteBlocks(uint32_t n, const void* data) {
  if (header_) header_->Count(n);
  return TmyFileDirect::WriteBlocks(n, data);
}

// ---- TmyWaveFilePCM2 ---------------------------------------------------------------------------

TmyWaveFilePCM2::TmyWaveFilePCM2(const TmyString& path)
    : TmyFile(path, GENERIC_READ, OPEN_ALWAYS, FILE_SHARE_READ | FILE_SHARE_WRITE,
              FILE_ATTRIBUTE_NORMAL) {
  RegisterType(this, '3', "WaveFile2");
  if (!handle_) return;
  header_ = new TmyWaveHeader{};
  // OPEN_ALWAYS creates a missing path as an empty file, which then fails this read and closes the
  // handle.
  if (TmyFile::Read(header_, sizeof *header_) != sizeof *header_ || !header_->IsValid()) {
    Trace(this, 0, "WaveFile2: %s has no PCM wave header", path.CStr());
    delete header_;
    header_ = nullptr;
    CloseHandle(handle_);
    handle_ = nullptr;
  }
}

TmyWaveFilePCM2::TmyWaveFilePCM2(const TmyString& path, uint32_t rate, uint16_t channels,
                                 uint16_t bits)
    : TmyFile(path, GENERIC_WRITE, CREATE_ALWAYS, FILE_SHARE_READ, FILE_ATTRIBUTE_NORMAL) {
  RegisterType(this, '3', "WaveFile2");
  if (!handle_) return;
  header_ = new TmyWaveHeader{};
  header_->Init(rate, channels, bits);
  writing_ = true;
  // This first header carries sizes 40 and 0. The destructor rewrites it with the counted totals.
  TmyFile::Write(header_, sizeof *header_);
}

TmyWaveFilePCM2::~TmyWaveFilePCM2() {
  if (header_ && writing_) {
    // Returning to offset 0 puts the counted header over the first one.
    Seek(0);
    TmyFile::Write(header_, sizeof *header_);
  }
  delete header_;
}

uint32_t TmyWaveFilePCM2::Write(const void* data, uint32_t count) {
  // Counting happens before the buffered write, as in the direct file.
  if (header_) header_->Count(count);
  return TmyFile::Write(data, count);
}
