/*
 * Packs sample formats into TOlkWaveFormat values, checks them, and converts between 16-bit,
 * 24-bit and 32-bit integer and 32-bit float samples. Each Sample specialization loads and stores
 * one channel value. Each Rule maps a value from one kind to another, and Convert runs the pair
 * over every value of every frame. The kTable array holds one entry for each channel count, source
 * kind and destination kind. FindConverter picks an entry from it, and FindFrameCopy gives the
 * copy routine for raw frames. The rest scale timings, curve points and levels.
 */
#include "core/sample_format.h"

#include <cmath>
#include <cstring>

namespace olkwave {

TOlkWaveFormat MakeFormat(bool isFloat, uint32_t channels, uint32_t bits, uint32_t rate) {
  // Layout: bit 0 float, bits 2-5 channels, bits 6-11 bits per sample, bits 12-41 rate.
  return TOlkWaveFormat(isFloat ? 1 : 0) | (TOlkWaveFormat(channels & 0xF) << 2) |
         (TOlkWaveFormat(bits & 0x3F) << 6) | (TOlkWaveFormat(rate & 0x3FFFFFFF) << 12);
}

bool IsValidFileFormat(TOlkWaveFormat w) {
  const uint32_t bits = FormatBits(w);
  if (bits != 16 && bits != 24 && bits != 32) return false;
  if (FormatType(w) & 2) return false;
  if (FormatRate(w) == 0) return false;
  if (FormatType(w) == 1 && bits != 32) return false;
  const uint32_t channels = FormatChannels(w);
  if (channels != 1 && channels != 2) return false;
  // Nothing may be set above bit 41, the top of the rate field MakeFormat packs.
  return (w >> 42) == 0;
}

bool IsValidWriterSampleFormat(const TOlkWaveSampleFormat& f) {
  if (f.bits != 16 && f.bits != 24 && f.bits != 32) return false;
  return !(f.isFloat == 1 && f.bits < 32);
}

bool IsValidReaderSampleFormat(const TOlkWaveSampleFormat& f) {
  if (f.bits == 16 || f.bits == 24) return f.isFloat == 0;
  if (f.bits == 32) return f.isFloat <= 1;
  return false;
}

static int KindOfBits(uint32_t bits) { return bits == 16 ? kInt16 : bits == 24 ? kInt24 : kInt32; }

int KindOf(TOlkWaveFormat w) { return FormatType(w) == 1 ? kFloat32 : KindOfBits(FormatBits(w)); }
int KindOf(const TOlkWaveSampleFormat& f) { return f.isFloat ? kFloat32 : KindOfBits(f.bits); }
uint32_t KindBytes(int kind) { return kind == kInt16 ? 2 : kind == kInt24 ? 3 : 4; }

uint64_t SamplesToTime100ns(uint32_t rate, uint64_t frames) {
  if (rate == 0) return 0;
  // Splitting into whole seconds and a remainder keeps the product from overflowing. Example:
  // 72000 frames at 48000 Hz give 10000000 + 24000 * 10^7 / 48000 = 15000000.
  return (frames / rate) * 10000000ull + ((frames % rate) * 10000000ull) / rate;
}

uint64_t Time100nsToSamples(uint32_t rate, uint64_t time) {
  return (time / 10000000ull) * rate + ((time % 10000000ull) * rate) / 10000000ull;
}

namespace {

// One channel value: loaded into a working type, converted by the rule of the pair, stored.
template <int K> struct Sample;
template <> struct Sample<kInt16> {
  typedef int32_t T;
  static const size_t bytes = 2;
  static T Load(const uint8_t* p) { int16_t v; memcpy(&v, p, 2); return v; }
  static void Store(uint8_t* p, T v) { int16_t s = int16_t(v); memcpy(p, &s, 2); }
};
template <> struct Sample<kInt24> {
  typedef int32_t T;
  static const size_t bytes = 3;
  static T Load(const uint8_t* p) {
    uint32_t u = uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16);
    // Shifting up by 8, then arithmetically down by 8, sign-extends bit 23: bytes FF FF FF give
    // -1.
    return int32_t(u << 8) >> 8;
  }
  static void Store(uint8_t* p, T v) {
    const uint32_t u = uint32_t(v);
    p[0] = uint8_t(u); p[1] = uint8_t(u >> 8); p[2] = uint8_t(u >> 16);
  }
};
template <> struct Sample<kInt32> {
  typedef int32_t T;
  static const size_t bytes = 4;
  static T Load(const uint8_t* p) { int32_t v; memcpy(&v, p, 4); return v; }
  static void Store(uint8_t* p, T v) { memcpy(p, &v, 4); }
};
template <> struct Sample<kFloat32> {
  typedef float T;
  static const size_t bytes = 4;
  static T Load(const uint8_t* p) { float v; memcpy(&v, p, 4); return v; }
  static void Store(uint8_t* p, T v) { memcpy(p, &v, 4); }
};

// Float to integer at full scale 2147483647, rounded to nearest (ties to even); values outside
// -1 .. +1 saturate rather than overflow.
int32_t FloatToInt32(float v) {
  double x = std::nearbyint(double(v) * 2147483647.0);
  if (x > 2147483647.0) x = 2147483647.0;
  if (x < -2147483648.0) x = -2147483648.0;
  // NaN fails both comparisons above, so it is caught only here and becomes 0.
  if (x != x) x = 0;
  return int32_t(x);
}

template <int S, int D> struct Rule {
  static typename Sample<D>::T Apply(typename Sample<S>::T v);
};
#define OLK_RULE(S, D, expr)                                                       \
  template <> struct Rule<S, D> {                                                  \
    static typename Sample<D>::T Apply(typename Sample<S>::T v) { return expr; }   \
  };
OLK_RULE(kInt16, kInt16, v)
OLK_RULE(kInt24, kInt24, v)
OLK_RULE(kInt32, kInt32, v)
OLK_RULE(kFloat32, kFloat32, v)
OLK_RULE(kInt16, kInt24, int32_t(uint32_t(v) << 8))
OLK_RULE(kInt16, kInt32, int32_t(uint32_t(v) << 16))
OLK_RULE(kInt24, kInt32, int32_t(uint32_t(v) << 8))
OLK_RULE(kInt24, kInt16, v >> 8)
OLK_RULE(kInt32, kInt16, v >> 16)
OLK_RULE(kInt32, kInt24, v >> 8)
OLK_RULE(kInt16, kFloat32, float(v) * (1.0f / 32768.0f))
OLK_RULE(kInt24, kFloat32, float(double(int32_t(uint32_t(v) << 8)) * (1.0 / 2147483648.0)))
OLK_RULE(kInt32, kFloat32, float(double(v) * (1.0 / 2147483648.0)))
OLK_RULE(kFloat32, kInt32, FloatToInt32(v))
OLK_RULE(kFloat32, kInt24, FloatToInt32(v) >> 8)
#undef OLK_RULE
template <> struct Rule<kFloat32, kInt16> {
  static int32_t Apply(float v) {
    double x = std::nearbyint(double(v) * 32767.0);
    // NaN and values above the top go to 0 and 32767. The bottom is -32767, so the range is
    // symmetric.
    if (!(x <= 32767.0)) x = (x != x) ? 0 : 32767.0;
    if (x < -32767.0) x = -32767.0;
    return int32_t(x);
  }
};

// Widening walks from the last value to the first and narrowing from the first, so that the
// conversion may run in place.
template <int S, int D, int C>
void Convert(void* dst, const void* src, size_t frames) {
  const size_t n = frames * C;
  const uint8_t* s = static_cast<const uint8_t*>(src);
  uint8_t* d = static_cast<uint8_t*>(dst);
  if (S == D) {
    memmove(d, s, n * Sample<S>::bytes);
  } else if (Sample<D>::bytes > Sample<S>::bytes) {
    for (size_t i = n; i-- > 0;)
      Sample<D>::Store(d + i * Sample<D>::bytes, Rule<S, D>::Apply(Sample<S>::Load(s + i * Sample<S>::bytes)));
  } else {
    for (size_t i = 0; i < n; ++i)
      Sample<D>::Store(d + i * Sample<D>::bytes, Rule<S, D>::Apply(Sample<S>::Load(s + i * Sample<S>::bytes)));
  }
}

template <int S, int D, int C>
constexpr ConverterEntry Entry() {
  // Frame sizes are per-sample bytes times channels: a stereo 24-bit to float entry has 6 and 8.
  return {&Convert<S, D, C>, uint32_t(Sample<S>::bytes * C), uint32_t(Sample<D>::bytes * C)};
}

template <int S, int C>
constexpr ConverterEntry Row(int d) {
  // d selects the destination kind 0 to 3, the same range FindConverter accepts.
  return d == 0 ? Entry<S, 0, C>() : d == 1 ? Entry<S, 1, C>() : d == 2 ? Entry<S, 2, C>() : Entry<S, 3, C>();
}

#define OLK_ROW(S, C) Row<S, C>(0), Row<S, C>(1), Row<S, C>(2), Row<S, C>(3)
// Indexed by channel count minus one, source kind, destination kind.
const ConverterEntry kTable[2][4][4] = {
    {{OLK_ROW(0, 1)}, {OLK_ROW(1, 1)}, {OLK_ROW(2, 1)}, {OLK_ROW(3, 1)}},
    {{OLK_ROW(0, 2)}, {OLK_ROW(1, 2)}, {OLK_ROW(2, 2)}, {OLK_ROW(3, 2)}},
};
#undef OLK_ROW

template <size_t B>
void CopyFrames(void* dst, const void* src, size_t frames) {
  // Walks from the last frame to the first, like the widening converters.
  memmove(dst, src, frames * B);
}

}  // namespace

const ConverterEntry* FindConverter(uint32_t channels, int srcKind, int dstKind) {
  if (channels < 1 || channels > 2 || srcKind < 0 || srcKind > 3 || dstKind < 0 || dstKind > 3)
    return nullptr;
  return &kTable[channels - 1][srcKind][dstKind];
}

FrameCopy FindFrameCopy(uint32_t frameBytes) {
  // Sizes 2, 3, 4, 6 and 8 are the mono and stereo frames of 2, 3 and 4 byte samples.
  switch (frameBytes) {
    case 2: return &CopyFrames<2>;
    case 3: return &CopyFrames<3>;
    case 4: return &CopyFrames<4>;
    case 6: return &CopyFrames<6>;
    case 8: return &CopyFrames<8>;
    default: return nullptr;
  }
}

int8_t CurvePointToStored(float value) {
  double x = double(value) * 2.0;
  // Half steps, rounded away from zero: 1.3 gives 3.1, stored as 3; -1.3 gives -3.1, stored as -3.
  x = x >= 0 ? x + 0.5 : x - 0.5;
  if (x != x) return 0;
  if (x <= -128.0) return -128;
  if (x >= 127.0) return 127;
  return int8_t(int(x));
}

int16_t LevelToStored(float dB) {
  double x = double(dB) * 10.0;
  if (x != x) return 0;
  if (x <= -32768.0) return -32768;
  if (x >= 32767.0) return 32767;
  // Tenths of a dB, truncated toward zero: -12.34 gives -123.
  return int16_t(int(x));
}

uint32_t InfoItemSize(uint32_t kind) {
  static const uint32_t sizes[7] = {8, 8, 128, 1, 1, 1, 4};
  // Kinds 7 and above have no item size and give 0.
  return kind < 7 ? sizes[kind] : 0;
}

}  // namespace olkwave
