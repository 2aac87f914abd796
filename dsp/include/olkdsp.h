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

// The export: returns 0 and sets *out, or a Win32 error code: 87 for a null out or a class id
// this build does not hand out, 14 when the object cannot be allocated.
typedef uint32_t (*OlkDspCreateInstanceFn)(uint32_t class_id, void** out);

#include "olkdsp_decoders.h"
