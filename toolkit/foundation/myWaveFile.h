// PCM wave files with a fixed 48-byte RIFF/WAVE header (a 20-byte fmt chunk: the 18-byte PCM
// record and two filler bytes). TmyWaveFilePCM writes through the direct asynchronous file,
// TmyWaveFilePCM2 through the plain buffered one. Both count the sample bytes into the header
// and put the final header at the start of the file when they are destroyed.
#pragma once

#include <cstdint>

#include "foundation/myFile.h"
#include "foundation/myFileDirect.h"

#pragma pack(push, 1)
struct TmyWaveHeader {
  char riff[4];
  uint32_t riffSize;
  char wave[4];
  char fmt[4];
  uint32_t fmtSize;
  uint16_t formatTag;
  uint16_t channels;
  uint32_t samplesPerSecond;
  uint32_t bytesPerSecond;
  uint16_t blockAlign;
  uint16_t bitsPerSample;
  uint16_t extraSize;
  uint8_t filler[2];
  char data[4];
  uint32_t dataSize;

  // A fresh header (sizes 40 and 0) for the format.
  void Init(uint32_t samplesPerSecond, uint16_t channels, uint16_t bitsPerSample);
  void SetFormat(uint32_t samplesPerSecond, uint16_t channels, uint16_t bitsPerSample);
  void Count(uint32_t n) {
    riffSize += n;
    dataSize += n;
  }
  // A header read from a file is used only when it is one of ours: identifiers, PCM, and a
  // format whose block align is not zero (the sample count divides by it).
  bool IsValid() const;
  uint32_t SampleCount() const;
};
#pragma pack(pop)
static_assert(sizeof(TmyWaveHeader) == 48, "the header is 48 bytes on disk");

// The header record each wave file owns (null when the file is not open), whether it is being
// written, and the accessors over it that both files offer.
class TmyWaveHeaderHolder {
 public:
  bool IsOpen() const { return header_ != nullptr; }
  uint32_t GetDataSize() const { return header_ ? header_->dataSize : 0; }
  void SetFormat(uint32_t samplesPerSecond, uint16_t channels, uint16_t bitsPerSample) {
    if (header_) header_->SetFormat(samplesPerSecond, channels, bitsPerSample);
  }
  uint32_t GetDataOffset() const { return header_ ? header_->fmtSize + 28 : 48; }
  uint32_t GetSampleRate() const { return header_ ? header_->samplesPerSecond : 0; }
  uint16_t GetBitsPerSample() const { return header_ ? header_->bitsPerSample : 0; }
  uint16_t GetChannels() const { return header_ ? header_->channels : 0; }
  uint32_t GetSampleCount() const { return header_ ? header_->SampleCount() : 0; }

 protected:
  TmyWaveHeader* header_ = nullptr;
  bool writing_ = false;
};

class TmyWaveFilePCM : public TmyFileDirect, public TmyWaveHeaderHolder {
 public:
  // Reading: opens read-only and reads the header; an invalid header closes the file.
  TmyWaveFilePCM(const TmyString& path, uint32_t asyncCapacity);
  // Writing: creates (truncating) and writes the header.
  TmyWaveFilePCM(const TmyString& path, uint32_t samplesPerSecond, uint16_t channels,
                 uint16_t bitsPerSample, uint32_t asyncCapacity);
  ~TmyWaveFilePCM() override;

  int WriteAsync(uint32_t n, const void* data) override;
  int WriteBlocks(uint32_t n, const void* data) override;

  const TmyWaveHeader* GetHeader() const { return header_; }

 private:
  void Close();
  bool WriteHeaderBlock();
};

class TmyWaveFilePCM2 : public TmyFile, public TmyWaveHeaderHolder {
 public:
  explicit TmyWaveFilePCM2(const TmyString& path);
  TmyWaveFilePCM2(const TmyString& path, uint32_t samplesPerSecond, uint16_t channels,
                  uint16_t bitsPerSample);
  ~TmyWaveFilePCM2() override;

  uint32_t Write(const void* data, uint32_t count) override;
};
