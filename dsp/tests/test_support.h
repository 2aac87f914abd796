// Shared helpers of the olkdsp tests: reference files written by make_reference.py.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <complex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace olkdsp_test {

// Reference files are looked up under the directory named by OLKDSP_REF_DIR, or under a relative
// "reference" directory when it is unset.
inline std::string ReferencePath(const std::string& name) {
  const char* dir = getenv("OLKDSP_REF_DIR");
  return std::string(dir ? dir : "reference") + "/" + name;
}

// A missing file records a non-fatal failure and yields an empty vector, as does a short read;
// trailing bytes that do not fill a whole T are dropped by the division.
template <class T>
std::vector<T> ReadReference(const std::string& name) {
  std::vector<T> data;
  FILE* f = fopen(ReferencePath(name).c_str(), "rb");
  if (!f) {
    ADD_FAILURE() << "missing reference file " << ReferencePath(name);
    return data;
  }
  fseek(f, 0, SEEK_END);
  const long bytes = ftell(f);
  fseek(f, 0, SEEK_SET);
  data.resize(size_t(bytes) / sizeof(T));
  if (fread(data.data(), sizeof(T), data.size(), f) != data.size()) data.clear();
  fclose(f);
  return data;
}

typedef std::complex<double> Complex;

constexpr double kPi = 3.141592653589793;

// Deterministic pseudo-random samples in [-1, 1).
class Noise {
 public:
  explicit Noise(uint32_t seed) : state_(seed * 2654435761u + 1) {}
  float Next() {
    // Linear congruential step, wrapping modulo 2^32 through unsigned overflow.
    state_ = state_ * 1664525u + 1013904223u;
    // The state read as signed 32-bit and divided by 2^31 spreads it over the unit range, e.g.
    // state 0x80000000 gives -1.0.
    return float(int32_t(state_)) / 2147483648.0f;
  }

 private:
  uint32_t state_;
};

}  // namespace olkdsp_test
