// olkdsp.dll as the application loads it: by file name, CreateInstance by name, the FFT and FIR
// calls the application makes, and the unreleased-object report written at unload.
#include <windows.h>

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "olkdsp.h"

namespace {

constexpr double kPi = 3.141592653589793;

std::string DllPath() {
  const char* path = getenv("OLKDSP_DLL");
  return path ? path : "olkdsp.dll";
}

// Each test loads the library afresh, so that every test sees its own attach and detach.
class OlkDspDll : public ::testing::Test {
 protected:
  void SetUp() override {
    module_ = LoadLibraryA(DllPath().c_str());
    ASSERT_NE(nullptr, module_) << DllPath() << " error " << GetLastError();
    create_ = reinterpret_cast<OlkDspCreateInstanceFn>(
        reinterpret_cast<void*>(GetProcAddress(module_, "CreateInstance")));
    ASSERT_NE(nullptr, create_);
  }
  void TearDown() override {
    if (module_) FreeLibrary(module_);
  }
  template <class T>
  T* Create(uint32_t id) {
    void* object = nullptr;
    EXPECT_EQ(0u, create_(id, &object));
    return static_cast<T*>(object);
  }

  HMODULE module_ = nullptr;
  OlkDspCreateInstanceFn create_ = nullptr;
};

TEST_F(OlkDspDll, ExportAndFactoryRules) {
  EXPECT_EQ(reinterpret_cast<void*>(create_),
            reinterpret_cast<void*>(GetProcAddress(module_, MAKEINTRESOURCEA(1))));
  void* object = reinterpret_cast<void*>(1);
  EXPECT_EQ(87u, create_(2, nullptr));
  EXPECT_EQ(87u, create_(3, &object));
  EXPECT_EQ(nullptr, object);
  for (uint32_t id : {0x20000u, 0x20009u, 0x30000u, 0x30001u}) {
    object = reinterpret_cast<void*>(1);
    EXPECT_EQ(87u, create_(id, &object)) << std::hex << id;
    EXPECT_EQ(nullptr, object);
  }
  IOlkDspFft* fft = Create<IOlkDspFft>(2);
  ASSERT_NE(nullptr, fft);
  EXPECT_EQ(2u, fft->GetClassId());
  EXPECT_EQ(2u, fft->AddRef());
  EXPECT_EQ(1u, fft->Release());
  EXPECT_EQ(0u, fft->Release());
}

TEST_F(OlkDspDll, TheApplicationsSpectra) {
  IOlkDspFft* adc = Create<IOlkDspFft>(2);
  IOlkDspFft* audio = Create<IOlkDspFft>(2);
  ASSERT_TRUE(adc && audio);
  adc->SetWindowType(4);
  adc->SetDbFloor(-160);
  audio->SetWindowType(4);
  audio->SetDbFloor(-150);
  SetLastError(0);
  EXPECT_FALSE(adc->SetSize(100));
  EXPECT_EQ(87u, GetLastError());
  for (uint32_t n : {65536u, 131072u}) {
    ASSERT_TRUE(adc->SetSize(n));
    ASSERT_EQ(n, adc->GetSize());
    std::vector<int16_t> snapshot(n);
    for (uint32_t i = 0; i < n; ++i)
      snapshot[i] = int16_t(lrint(16384 * sin(2 * kPi * 1000.0 * i / n)));
    std::vector<float> db(n / 2);
    ASSERT_TRUE(adc->TransformRealShortToDb(db.data(), snapshot.data()));
    EXPECT_NEAR(-6.02, db[1000], 0.02);
    EXPECT_LT(db[3000], -120.0f);  // quantisation noise only, far from the tone
  }
  ASSERT_TRUE(audio->SetSize(2048));
  std::vector<float> tone(2048), db(1024);
  for (int i = 0; i < 2048; ++i) tone[i] = float(0.1 * cos(2 * kPi * 100.0 * i / 2048));
  ASSERT_TRUE(audio->TransformRealFloatToDb(db.data(), tone.data()));
  EXPECT_NEAR(-20.0, db[100], 0.02);
  EXPECT_GE(db[600], -150.0f);
  EXPECT_EQ(0u, adc->Release());
  EXPECT_EQ(0u, audio->Release());
}

TEST_F(OlkDspDll, TheApplicationsStreamResampler) {
  // 48000 Hz to 44100 Hz: the sender's ratio 147 / 160 and 48 x 160 taps.
  IOlkDspFir* fir = Create<IOlkDspFir>(0x10000);
  ASSERT_NE(nullptr, fir);
  ASSERT_TRUE(fir->SetWindowType(10));
  ASSERT_TRUE(fir->SetFilterType(1));
  ASSERT_TRUE(fir->SetSampleRate(48000.0));
  ASSERT_TRUE(fir->SetRatio(147, 160));
  ASSERT_TRUE(fir->SetTaps(48000 * 147 * 48 / 44100));
  fir->SetEdge1(44100 * 0.4166666666666667);
  std::vector<float> in(4800), out(4800);
  for (int i = 0; i < 4800; ++i) in[i] = float(0.5 * sin(2 * kPi * 1000.0 * i / 48000));
  int32_t total = 0;
  for (int block = 0; block < 10; ++block)
    total += fir->ProcessFloat(out.data() + total, in.data() + 480 * block, 480);
  EXPECT_EQ(4410, total);
  float peak = 0;
  for (int i = 2000; i < total; ++i) peak = std::max(peak, fabsf(out[i]));
  EXPECT_NEAR(0.5, peak, 0.01);
  EXPECT_EQ(0u, fir->Release());
}

std::vector<std::string>* g_debug_lines = nullptr;

LONG CALLBACK CatchDebugOutput(EXCEPTION_POINTERS* info) {
  const EXCEPTION_RECORD* r = info->ExceptionRecord;
  if (r->ExceptionCode == DBG_PRINTEXCEPTION_C && r->NumberParameters >= 2 && g_debug_lines) {
    const char* text = reinterpret_cast<const char*>(r->ExceptionInformation[1]);
    if (strncmp(text, "OLKDSP", 6) == 0 || strncmp(text, "Object", 6) == 0 ||
        strncmp(text, "     0x", 7) == 0)
      g_debug_lines->push_back(text);
  }
  return EXCEPTION_CONTINUE_SEARCH;
}

std::vector<std::string> LinesAtUnload(HMODULE& module) {
  std::vector<std::string> lines;
  g_debug_lines = &lines;
  void* handler = AddVectoredExceptionHandler(1, CatchDebugOutput);
  FreeLibrary(module);
  module = nullptr;
  RemoveVectoredExceptionHandler(handler);
  g_debug_lines = nullptr;
  return lines;
}

TEST_F(OlkDspDll, UnloadReportsOnlyUnreleasedObjects) {
  IOlkDspFir* fir = Create<IOlkDspFir>(0x10000);
  fir->Release();
  EXPECT_TRUE(LinesAtUnload(module_).empty());

  SetUp();
  Create<IOlkDspFft>(2);  // leaked on purpose
  Create<IOlkDspFft>(2);  // leaked on purpose
  Create<IOlkDspFir>(0x10000)->Release();
  Create<IOlkDspFirShort>(0x10003);  // leaked on purpose
  const std::vector<std::string> expected = {
      "OLKDSP: 3 object(s) was not released\r\n", "Object class id   Count\r\n",
      "     0x00000002       2\r\n", "     0x00010003       1\r\n", "OLKDSP: End\r\n"};
  EXPECT_EQ(expected, LinesAtUnload(module_));
}

// The decoders, detector, estimator and meter through the export; the meter times real calls and
// is never listed at unload, unlike a leaked decoder.
TEST_F(OlkDspDll, DecodersDetectorEstimatorAndMeter) {
  const uint32_t ids[] = {0x40000, 0x40001, 0x40002, 0x40003, 0xF0000};
  for (uint32_t id : ids) {
    IOlkDspBase* object = Create<IOlkDspBase>(id);
    ASSERT_NE(nullptr, object) << std::hex << id;
    EXPECT_EQ(id, object->GetClassId());
    EXPECT_EQ(0u, object->Release());
  }
  IOlkDspCtcssDecoder* ctcss = Create<IOlkDspCtcssDecoder>(0x40000);
  ASSERT_NE(nullptr, ctcss);
  std::vector<int16_t> tone(16000 * 3);
  for (size_t i = 0; i < tone.size(); ++i)
    tone[i] = int16_t(lrint(8000 * sin(2 * kPi * 151.4 * double(i) / 16000)));
  ctcss->ProcessShort(tone.data(), uint32_t(tone.size()));
  EXPECT_EQ(1514, ctcss->GetTone());

  IOlkDspThroughputMeter* meter = Create<IOlkDspThroughputMeter>(0xF0000);
  ASSERT_NE(nullptr, meter);
  meter->Update(1);
  Sleep(20);
  meter->Update(1000);
  EXPECT_GT(meter->GetRate(), 1000.0);     // 1000 units in 20 ms or a little more
  EXPECT_LT(meter->GetRate(), 60000.0);

  // The decoder's embedded band filter and spectrum are counted under their own classes.
  const std::vector<std::string> expected = {
      "OLKDSP: 3 object(s) was not released\r\n", "Object class id   Count\r\n",
      "     0x00000001       1\r\n", "     0x00010000       1\r\n",
      "     0x00040000       1\r\n", "OLKDSP: End\r\n"};
  EXPECT_EQ(expected, LinesAtUnload(module_));  // both leaked on purpose
}

}  // namespace
