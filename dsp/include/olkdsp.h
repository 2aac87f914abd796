// olkdsp: public interfaces of the signal-processing library.
//
// The library exports one function, CreateInstance, which hands out objects by class id.
// Every interface is a table of operations that take the object as their first argument
// (a C++ abstract class with only virtual operations has exactly that layout); the order
// of the operations is part of the interface. Objects are released, never deleted.
#pragma once

#include <stdint.h>

typedef int32_t OlkBool;  // 32-bit BOOL: 1 success, 0 failure

enum : uint32_t {
  OLKDSP_CLASS_FFT_FLOAT = 1,
  OLKDSP_CLASS_FFT_DOUBLE = 2,
  OLKDSP_CLASS_FIR_FLOAT = 0x10000,
  OLKDSP_CLASS_FIR_COMPLEX = 0x10001,
  OLKDSP_CLASS_FIR_SHORT = 0x10002,
  OLKDSP_CLASS_FIR_COMPLEX_SHORT = 0x10003,
  OLKDSP_CLASS_DEMOD_AM = 0x20000,
  OLKDSP_CLASS_DEMOD_CARRIER_TRACK = 0x20001,
  OLKDSP_CLASS_DEMOD_CW = 0x20002,
  OLKDSP_CLASS_DEMOD_SIDEBAND_DIFF = 0x20003,
  OLKDSP_CLASS_DEMOD_SIDEBAND_SUM = 0x20004,
  OLKDSP_CLASS_DEMOD_TWO_CHANNEL = 0x20005,
  OLKDSP_CLASS_DEMOD_CARRIER_TRACK2 = 0x20006,
  OLKDSP_CLASS_DEMOD_DIRECT = 0x20007,
  OLKDSP_CLASS_DEMOD_SUBCARRIER = 0x20008,
  OLKDSP_CLASS_DRM_BRIDGE = 0x20009,
  OLKDSP_CLASS_AGC = 0x30000,
  OLKDSP_CLASS_OSCILLATOR = 0x30001,
  OLKDSP_CLASS_CTCSS_DECODER = 0x40000,
  OLKDSP_CLASS_DCS_DECODER = 0x40001,
  OLKDSP_CLASS_SIGNAL_DETECTOR = 0x40002,
  OLKDSP_CLASS_LEVEL_ESTIMATOR = 0x40003,
  OLKDSP_CLASS_THROUGHPUT_METER = 0xF0000,
};

struct IOlkDspBase {
  virtual uint32_t GetClassId() = 0;
  virtual uint32_t AddRef() = 0;
  virtual uint32_t Release() = 0;
};

// Windowed FFT of N points (power of two, >= 16). Real transforms give N/2 bins, complex ones N
// (power and dB centred on zero frequency). Setters set the thread's last error.
struct IOlkDspFft : IOlkDspBase {
  virtual OlkBool TransformRealShortToComplex(float* out, const int16_t* in) = 0;
  virtual OlkBool TransformRealShortToPower(float* out, const int16_t* in) = 0;
  virtual OlkBool TransformRealShortToDb(float* out, const int16_t* in) = 0;
  virtual OlkBool TransformRealShortToDbShort(int16_t* out, const int16_t* in) = 0;
  virtual OlkBool TransformComplexShortToComplex(float* out, const int16_t* in) = 0;
  virtual OlkBool TransformComplexShortToPower(float* out, const int16_t* in) = 0;
  virtual OlkBool TransformComplexShortToDb(float* out, const int16_t* in) = 0;
  virtual OlkBool TransformComplexShortToDbShort(int16_t* out, const int16_t* in) = 0;
  virtual OlkBool TransformRealIntToComplex(float* out, const int32_t* in) = 0;
  virtual OlkBool TransformRealIntToPower(float* out, const int32_t* in) = 0;
  virtual OlkBool TransformRealIntToDb(float* out, const int32_t* in) = 0;
  virtual OlkBool TransformRealIntToDbShort(int16_t* out, const int32_t* in) = 0;
  virtual OlkBool TransformComplexIntToComplex(float* out, const int32_t* in) = 0;
  virtual OlkBool TransformComplexIntToPower(float* out, const int32_t* in) = 0;
  virtual OlkBool TransformComplexIntToDb(float* out, const int32_t* in) = 0;
  virtual OlkBool TransformComplexIntToDbShort(int16_t* out, const int32_t* in) = 0;
  virtual OlkBool TransformRealFloatToComplex(float* out, const float* in) = 0;
  virtual OlkBool TransformRealFloatToPower(float* out, const float* in) = 0;
  virtual OlkBool TransformRealFloatToDb(float* out, const float* in) = 0;
  virtual OlkBool TransformRealFloatToDbShort(int16_t* out, const float* in) = 0;
  virtual OlkBool TransformComplexFloatToComplex(float* out, const float* in) = 0;
  virtual OlkBool TransformComplexFloatToPower(float* out, const float* in) = 0;
  virtual OlkBool TransformComplexFloatToDb(float* out, const float* in) = 0;
  virtual OlkBool TransformComplexFloatToDbShort(int16_t* out, const float* in) = 0;
  virtual OlkBool TransformRealDoubleToComplex(float* out, const double* in) = 0;
  virtual OlkBool TransformRealDoubleToPower(float* out, const double* in) = 0;
  virtual OlkBool TransformRealDoubleToDb(float* out, const double* in) = 0;
  virtual OlkBool TransformRealDoubleToDbShort(int16_t* out, const double* in) = 0;
  virtual OlkBool TransformComplexDoubleToComplex(float* out, const double* in) = 0;
  virtual OlkBool TransformComplexDoubleToPower(float* out, const double* in) = 0;
  virtual OlkBool TransformComplexDoubleToDb(float* out, const double* in) = 0;
  virtual OlkBool TransformComplexDoubleToDbShort(int16_t* out, const double* in) = 0;
  virtual void PowerToDbShort(int16_t* out, const float* in, OlkBool half) = 0;
  virtual void PowerToDb(float* out, const float* in, OlkBool half) = 0;
  virtual OlkBool SetWindowAlpha(double alpha) = 0;
  virtual double GetWindowAlpha() = 0;
  virtual OlkBool SetWindowSigma(double sigma) = 0;
  virtual double GetWindowSigma() = 0;
  virtual OlkBool SetDbFloor(int32_t db) = 0;
  virtual int32_t GetDbFloor() = 0;
  virtual uint32_t GetSize() = 0;
  virtual OlkBool SetSize(uint32_t n) = 0;
  virtual uint32_t GetWindowType() = 0;
  virtual OlkBool SetWindowType(uint32_t type) = 0;
  virtual uint32_t SetMirror(OlkBool mirror) = 0;
  virtual uint32_t GetMirror() = 0;
};

// FIR filter, decimator and rational resampler. The 16-bit classes (0x10002, 0x10003) offer
// this table; the float classes (0x10000, 0x10001) offer IOlkDspFir, which extends it.
// The complex classes take and give interleaved (re, im) pairs; n counts pairs.
struct IOlkDspFirShort : IOlkDspBase {
  virtual OlkBool SetSampleRate(double rate) = 0;
  virtual double GetSampleRate() = 0;
  virtual OlkBool SetRatio(uint32_t l, uint32_t m) = 0;
  virtual void GetRatio(uint32_t* l, uint32_t* m) = 0;
  virtual double GetOutputRate() = 0;
  virtual double GetMaxFrequency() = 0;
  virtual double GetFilterRate() = 0;
  virtual OlkBool SetTaps(uint32_t taps) = 0;
  virtual uint32_t GetTaps() = 0;
  virtual OlkBool SetFilterType(uint32_t type) = 0;
  virtual uint32_t GetFilterType() = 0;
  virtual void SetEdge1(double hz) = 0;
  virtual double GetEdge1() = 0;
  virtual void SetEdge2(double hz) = 0;
  virtual double GetEdge2() = 0;
  virtual void SetSlope(double db_per_octave) = 0;
  virtual double GetSlope() = 0;
  virtual void SetGain(double gain) = 0;
  virtual double GetGain() = 0;
  virtual uint32_t GetWindowType() = 0;
  virtual OlkBool SetWindowType(uint32_t type) = 0;
  virtual OlkBool SetWindowAlpha(double alpha) = 0;
  virtual double GetWindowAlpha() = 0;
  virtual OlkBool SetWindowSigma(double sigma) = 0;
  virtual double GetWindowSigma() = 0;
  virtual void SetEdgeCorrection(OlkBool on) = 0;
  virtual OlkBool GetEdgeCorrection() = 0;
  virtual void Reset() = 0;
  virtual void SetResponse(const double* values) = 0;
  virtual void GetResponse(double* values) = 0;
  virtual uint32_t GetError() = 0;
  virtual int32_t ProcessShort(int16_t* out, const int16_t* in, int32_t n) = 0;
};

struct IOlkDspFir : IOlkDspFirShort {
  virtual int32_t ProcessShortToFloat(float* out, const int16_t* in, int32_t n) = 0;
  virtual int32_t ProcessInt(int32_t* out, const int32_t* in, int32_t n) = 0;
  virtual int32_t ProcessIntToFloat(float* out, const int32_t* in, int32_t n) = 0;
  virtual int32_t ProcessFloat(float* out, const float* in, int32_t n) = 0;
  virtual int32_t ProcessFloatToShort(int16_t* out, const float* in, int32_t n) = 0;
  virtual int32_t ProcessFloatToInt(int32_t* out, const float* in, int32_t n) = 0;
};

// Automatic gain control (class 0x30000). Levels in dB, times in seconds; the process
// operations take (destination, source, count) with a complex pair counting once.
struct IOlkDspAgc : IOlkDspBase {
  virtual OlkBool SetSampleRate(double rate) = 0;
  virtual double GetSampleRate() = 0;
  virtual OlkBool SetEnabled(int32_t on) = 0;
  virtual int32_t IsEnabled() = 0;
  virtual void Reset() = 0;
  virtual OlkBool SetParameters(double reference_db, double attack_s, double decay_s) = 0;
  virtual void GetParameters(double* reference_db, double* attack_s, double* decay_s) = 0;
  virtual OlkBool SetFixedGain(double db) = 0;
  virtual double GetFixedGain() = 0;
  virtual OlkBool SetMinGain(double db) = 0;
  virtual double GetMinGain() = 0;
  virtual OlkBool SetMaxGain(double db) = 0;
  virtual double GetMaxGain() = 0;
  virtual double GetGain() = 0;
  virtual void ProcessFloat(float* out, const float* in, uint32_t n) = 0;
  virtual void ProcessComplexFloat(float* out, const float* in, uint32_t n) = 0;
  virtual void ProcessComplexFloatMagnitude(float* out, const float* in, uint32_t n) = 0;
  virtual void ProcessInt(int32_t* out, const int32_t* in, uint32_t n) = 0;
  virtual void ProcessComplexInt(int32_t* out, const int32_t* in, uint32_t n) = 0;
  virtual void ProcessComplexIntMagnitude(int32_t* out, const int32_t* in, uint32_t n) = 0;
  virtual void ProcessShort(int16_t* out, const int16_t* in, uint32_t n) = 0;
  virtual void ProcessComplexShort(int16_t* out, const int16_t* in, uint32_t n) = 0;
  virtual void ProcessComplexShortMagnitude(int16_t* out, const int16_t* in, uint32_t n) = 0;
};

// Table oscillator (class 0x30001): multiplies real input by exp(-j 2 pi f t), giving complex
// output shifted down by the frequency. GetError: 0, 87 or 14 (no table could be built).
struct IOlkDspOscillator : IOlkDspBase {
  virtual OlkBool SetSampleRate(uint32_t rate) = 0;
  virtual uint32_t GetSampleRate() = 0;
  virtual OlkBool SetFrequency(uint32_t hz) = 0;
  virtual uint32_t GetFrequency() = 0;
  virtual void MixFloat(float* out, const float* in, uint32_t n) = 0;
  virtual void MixInt(float* out, const int32_t* in, uint32_t n) = 0;
  virtual void MixShort(float* out, const int16_t* in, uint32_t n) = 0;
  virtual uint32_t GetError() = 0;
};

// Demodulators (classes 0x20000 - 0x20008).
enum : uint32_t {
  // Flags word (SetFlags).
  OLKDSP_DEMOD_THREADS = 1u << 0,
  OLKDSP_DEMOD_CALLER_DELIVERS = 1u << 1,
  OLKDSP_DEMOD_OUTPUT = 1u << 4,
  OLKDSP_DEMOD_TAP_INPUT = 1u << 5,
  OLKDSP_DEMOD_TAP_RESAMPLED = 1u << 6,
  OLKDSP_DEMOD_TAP_CHANNEL = 1u << 7,
  OLKDSP_DEMOD_TAP_AGC = 1u << 8,
  OLKDSP_DEMOD_DISCRIMINATOR = 1u << 16,
  OLKDSP_DEMOD_NOISE_METER = 1u << 17,
  OLKDSP_DEMOD_SIGNAL_LEVEL = 1u << 18,
  OLKDSP_DEMOD_LOCKING = 1u << 19,
  // Decimation word: bit 31 set means the low 31 bits are a target internal rate.
  OLKDSP_DEMOD_TARGET_RATE = 0x80000000u,
  // Status ids of every demodulator.
  OLKDSP_STATUS_MEAN_FREQUENCY = 1,
  OLKDSP_STATUS_NOISE_LEVEL = 2,
  OLKDSP_STATUS_WORD = 3,
  OLKDSP_STATUS_DEPTH = 4,
  OLKDSP_STATUS_LOCK = 5,
  OLKDSP_STATUS_SIGNAL_LEVEL = 7,
};

// Change codes sent to OnChange.
enum OlkDspDemodChange : uint32_t {
  OLKDSP_CHANGE_INPUT_RATE = 1,
  OLKDSP_CHANGE_INTERNAL_RATE = 2,
  OLKDSP_CHANGE_OUTPUT_RATE = 3,
  OLKDSP_CHANGE_DECIMATION = 4,
  OLKDSP_CHANGE_BANDWIDTH = 5,
  OLKDSP_CHANGE_BANDWIDTH_LIMITS = 6,
  OLKDSP_CHANGE_INPUT_OFFSET = 7,
  OLKDSP_CHANGE_INPUT_OFFSET_LIMITS = 8,
  OLKDSP_CHANGE_PASSBAND_OFFSET = 9,
  OLKDSP_CHANGE_PASSBAND_OFFSET_LIMITS = 10,
  OLKDSP_CHANGE_NOTCH_ENABLED = 14,
  OLKDSP_CHANGE_NOTCH_FREQUENCY = 15,
  OLKDSP_CHANGE_NOTCH_FREQUENCY_LIMITS = 16,
  OLKDSP_CHANGE_NOTCH_WIDTH = 17,
  OLKDSP_CHANGE_NOTCH_WIDTH_LIMITS = 18,
  OLKDSP_CHANGE_OUTPUT_FORMAT = 19,
  OLKDSP_CHANGE_BEAT = 20,
  OLKDSP_CHANGE_TWO_CHANNEL_MODE = 21,
  OLKDSP_CHANGE_CARRIER_MODE = 22,
  OLKDSP_CHANGE_FORCED_MONO = 23,
  OLKDSP_CHANGE_DEEMPHASIS = 24,
  OLKDSP_CHANGE_SHIFT = 25,
  OLKDSP_CHANGE_SHIFT_LIMITS = 26,
};

// A block at a tap: stage 1 is the output (format and frame size follow), stages 2-5 complex
// float taps inside the chain. Valid only during the call.
struct OlkDspTapRecord {
  void* data;
  uint32_t count;
  uint32_t format;           // stage 1 only
  uint32_t bytes_per_frame;  // stage 1 only
};

struct IOlkDspDemodulator;
struct OlkDspDemodBlock;  // one block in flight (internal)

struct IOlkDspDemodulatorCallback {
  virtual void OnData(IOlkDspDemodulator* demod, uint32_t stage, const OlkDspTapRecord* tap) = 0;
  virtual void OnChange(IOlkDspDemodulator* demod, uint32_t code) = 0;
};

// The 87 operations of every demodulator; 70-87 are hooks the common chain calls on its class.
struct IOlkDspDemodulator : IOlkDspBase {
  virtual void FeedComplexFloat(const float* data, uint32_t frames) = 0;
  virtual void FeedComplexShort(const int16_t* data, uint32_t frames) = 0;
  virtual void FeedComplexInt(const int32_t* data, uint32_t frames) = 0;
  virtual void Reset() = 0;
  virtual OlkBool SetInputRate(uint32_t hz) = 0;
  virtual uint32_t GetInputRate() = 0;
  virtual double GetInternalRate() = 0;
  virtual double GetOutputRate() = 0;
  virtual OlkBool SetOutputFormat(uint32_t format) = 0;
  virtual uint32_t GetOutputFormat() = 0;
  virtual OlkBool SetDecimation(uint32_t word) = 0;
  virtual uint32_t GetDecimation() = 0;
  virtual OlkBool SetBlockSize(uint32_t frames) = 0;
  virtual uint32_t GetBlockSize() = 0;
  virtual OlkBool SetAgcEnabled(int32_t on) = 0;
  virtual int32_t IsAgcEnabled() = 0;
  virtual OlkBool SetAgcParameters(double reference_db, double attack_s, double decay_s) = 0;
  virtual void GetAgcParameters(double* reference_db, double* attack_s, double* decay_s) = 0;
  virtual OlkBool SetAgcFixedGain(double db) = 0;
  virtual double GetAgcFixedGain() = 0;
  virtual OlkBool SetAgcMinGain(double db) = 0;
  virtual double GetAgcMinGain() = 0;
  virtual OlkBool SetAgcMaxGain(double db) = 0;
  virtual double GetAgcMaxGain() = 0;
  virtual double GetAgcGain() = 0;
  virtual OlkBool SetNotchEnabled(int32_t on) = 0;
  virtual int32_t IsNotchEnabled() = 0;
  virtual OlkBool SetNotchFrequency(int32_t hz) = 0;
  virtual int32_t GetNotchFrequency() = 0;
  virtual OlkBool SetNotchWidth(uint32_t hz) = 0;
  virtual uint32_t GetNotchWidth() = 0;
  virtual int32_t GetNotchFrequencyMin() = 0;
  virtual int32_t GetNotchFrequencyMax() = 0;
  virtual uint32_t GetNotchWidthMin() = 0;
  virtual uint32_t GetNotchWidthMax() = 0;
  virtual int32_t GetBandwidthMin() = 0;
  virtual int32_t GetBandwidthMax() = 0;
  virtual OlkBool SetBandwidth(uint32_t hz) = 0;
  virtual uint32_t GetBandwidth() = 0;
  virtual int32_t GetInputOffsetMin() = 0;
  virtual int32_t GetInputOffsetMax() = 0;
  virtual OlkBool SetInputOffset(int32_t hz) = 0;
  virtual int32_t GetInputOffset() = 0;
  virtual int32_t GetShiftMin() = 0;
  virtual int32_t GetShiftMax() = 0;
  virtual OlkBool SetShift(int32_t hz) = 0;
  virtual int32_t GetShift() = 0;
  virtual OlkBool SetPassbandOffset(int32_t hz) = 0;
  virtual int32_t GetPassbandOffset() = 0;
  virtual int32_t GetPassbandOffsetMin() = 0;
  virtual int32_t GetPassbandOffsetMax() = 0;
  virtual OlkBool SetParameter(uint32_t id, const void* data, uint32_t size) = 0;
  virtual uint32_t GetParameter(uint32_t id, void* out, uint32_t size) = 0;
  virtual uint32_t GetStatus(uint32_t id, void* out, uint32_t size) = 0;
  virtual OlkBool SetFilterTaps(uint32_t filter, uint32_t taps) = 0;
  virtual OlkBool GetFilterTaps(uint32_t filter, uint32_t* out) = 0;
  virtual OlkBool SetFilterWindow(uint32_t filter, uint32_t window) = 0;
  virtual OlkBool GetFilterWindow(uint32_t filter, uint32_t* out) = 0;
  virtual void SetCallback(IOlkDspDemodulatorCallback* callback) = 0;
  virtual IOlkDspDemodulatorCallback* GetCallback() = 0;
  virtual uint32_t SetFlags(uint32_t flags) = 0;
  virtual uint32_t GetFlags() = 0;
  virtual void WaitIdle() = 0;
  virtual OlkBool IsIdle() = 0;
  virtual OlkBool CopyStateFrom(IOlkDspDemodulator* other) = 0;
  virtual OlkBool CopyPendingInputFrom(IOlkDspDemodulator* other) = 0;
  // Hooks of the common chain.
  virtual void Destroy() = 0;
  virtual void Demodulate(OlkDspDemodBlock* block) = 0;
  virtual void UpdateBandwidthRange() = 0;
  virtual void UpdateShiftRange() = 0;
  virtual void ApplyPassbandOffset() = 0;
  virtual void UpdatePassbandOffsetRange() = 0;
  virtual void OnInputRateChanged() = 0;
  virtual void OnInternalRateChanged() = 0;
  virtual void OnOutputRateChanged() = 0;
  virtual void OnBandwidthChanged() = 0;
  virtual void OnShiftChanged() = 0;
  virtual void OnPassbandOffsetChanged() = 0;
  virtual void OnOutputFormatChanged() = 0;
  virtual void OnChannelsChanged() = 0;
  virtual void UpdateOutputRate() = 0;
  virtual void ConfigureNoiseFilter() = 0;
  virtual void MeasureNoise(OlkDspDemodBlock* block) = 0;
  virtual void GetPassband(int32_t* low, int32_t* high) = 0;
  // The last error word (0, 87, 14 or a system code) of the last operation.
  virtual uint32_t GetError() = 0;
};

// The export: returns 0 and sets *out, or a Win32 error code: 87 for a null out or a class id
// this build does not hand out, 14 when the object cannot be allocated.
typedef uint32_t (*OlkDspCreateInstanceFn)(uint32_t class_id, void** out);

#include "olkdsp_decoders.h"
