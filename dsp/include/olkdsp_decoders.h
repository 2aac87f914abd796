// olkdsp: squelch-tone and code decoders, block signal detector, tone level estimator and
// throughput meter (classes 0x40000-0x40003 and 0xF0000). Included by olkdsp.h.
#pragma once

#include <stdint.h>

#include "olkdsp.h"

struct IOlkDspCtcssDecoder;
struct IOlkDspDcsDecoder;

// Tones are in units of 0.1 Hz (670 = 67.0 Hz); 0 means no tone.
struct IOlkDspCtcssCallback {
  virtual void ToneDetected(IOlkDspCtcssDecoder* decoder, int32_t tone) = 0;
  virtual void ToneLost(IOlkDspCtcssDecoder* decoder, int32_t tone) = 0;
};

// The six process operations take real or interleaved complex samples (of complex input only
// the real part is used); n counts samples, a complex pair once. Setters answer 1 or 0 and set
// the object's own last error (0, 87 or 14).
struct IOlkDspCtcssDecoder : IOlkDspBase {
  virtual OlkBool SetSampleRate(double rate) = 0;
  virtual double GetSampleRate() = 0;
  virtual OlkBool SetBlockSize(uint32_t samples) = 0;
  virtual uint32_t GetBlockSize() = 0;
  virtual void ProcessFloat(const float* in, uint32_t n) = 0;
  virtual void ProcessComplexFloat(const float* in, uint32_t n) = 0;
  virtual void ProcessInt(const int32_t* in, uint32_t n) = 0;
  virtual void ProcessComplexInt(const int32_t* in, uint32_t n) = 0;
  virtual void ProcessShort(const int16_t* in, uint32_t n) = 0;
  virtual void ProcessComplexShort(const int16_t* in, uint32_t n) = 0;
  virtual int32_t GetTone() = 0;
  virtual void Reset() = 0;
  virtual void SetCallback(IOlkDspCtcssCallback* callback) = 0;
  virtual uint32_t GetError() = 0;
};

// Codes are the nine-bit code values (octal 023 = 19), negated for inverted polarity. The
// array is the decoder's and valid only during the call; null with count 0 when none is left.
struct IOlkDspDcsCallback {
  virtual void CodesChanged(IOlkDspDcsDecoder* decoder, const int32_t* codes,
                            uint32_t count) = 0;
};

struct IOlkDspDcsDecoder : IOlkDspBase {
  virtual OlkBool SetSampleRate(double rate) = 0;
  virtual double GetSampleRate() = 0;
  virtual OlkBool SetBlockSize(uint32_t samples) = 0;
  virtual uint32_t GetBlockSize() = 0;
  virtual void ProcessFloat(const float* in, uint32_t n) = 0;
  virtual void ProcessComplexFloat(const float* in, uint32_t n) = 0;
  virtual void ProcessInt(const int32_t* in, uint32_t n) = 0;
  virtual void ProcessComplexInt(const int32_t* in, uint32_t n) = 0;
  virtual void ProcessShort(const int16_t* in, uint32_t n) = 0;
  virtual void ProcessComplexShort(const int16_t* in, uint32_t n) = 0;
  // Copies the active codes, oldest first, when codes is not null; returns their count.
  virtual uint32_t GetActiveCodes(int32_t* codes) = 0;
  virtual void Reset() = 0;
  virtual void SetCallback(IOlkDspDcsCallback* callback) = 0;
  virtual uint32_t GetError() = 0;
};

// Status of the last block: 0 no signal, 1 active (score >= 20), 2 steady, 3 other.
// Note the order of the process operations, which differs from the decoders.
struct IOlkDspSignalDetector : IOlkDspBase {
  virtual OlkBool SetSampleRate(double rate) = 0;
  virtual double GetSampleRate() = 0;
  virtual void ProcessFloat(const float* in, uint32_t n) = 0;
  virtual void ProcessComplexFloat(const float* in, uint32_t n) = 0;
  virtual void ProcessShort(const int16_t* in, uint32_t n) = 0;
  virtual void ProcessComplexShort(const int16_t* in, uint32_t n) = 0;
  virtual void ProcessInt(const int32_t* in, uint32_t n) = 0;
  virtual void ProcessComplexInt(const int32_t* in, uint32_t n) = 0;
  virtual uint32_t GetStatus() = 0;
  virtual double GetScore() = 0;
  virtual uint32_t GetError() = 0;
  virtual void Reset() = 0;
};

// Level: dB of total power over the power outside 15 bins around the tone; distortion: the
// harmonics' share of the power at the tone and its harmonics, in percent. Both smoothed.
struct IOlkDspLevelEstimator : IOlkDspBase {
  virtual OlkBool SetSampleRate(double rate) = 0;
  virtual double GetSampleRate() = 0;
  virtual uint32_t GetBlockLength() = 0;
  virtual OlkBool SetFrequency(double hz) = 0;
  virtual double GetFrequency() = 0;
  virtual void ProcessFloat(const float* in, uint32_t n) = 0;
  virtual void ProcessComplexFloat(const float* in, uint32_t n) = 0;
  virtual void ProcessInt(const int32_t* in, uint32_t n) = 0;
  virtual void ProcessComplexInt(const int32_t* in, uint32_t n) = 0;
  virtual void ProcessShort(const int16_t* in, uint32_t n) = 0;
  virtual void ProcessComplexShort(const int16_t* in, uint32_t n) = 0;
  virtual double GetLevel() = 0;
  virtual double GetDistortion() = 0;
  virtual uint32_t GetError() = 0;
  virtual void Reset() = 0;
};

// Units per second over the last 256 updates. Not listed in the unreleased-object report.
struct IOlkDspThroughputMeter : IOlkDspBase {
  virtual double GetRate() = 0;
  virtual void Reset() = 0;
  virtual void Update(uint32_t units) = 0;
};
